// The hand-over to a verified installer: Windows starts the Inno Setup
// package; macOS swaps the application bundle through a small shell script.

#include <system_error>

#include "base/shell_quote.hpp"
#include "update/updater.hpp"

namespace norv {

namespace {

namespace fs = std::filesystem;

constexpr const char* DEVELOPMENT_RUN = "Geliştirme çalıştırmasında güncelleme kurulmaz";
constexpr const char* NOT_WRITABLE =
    "Uygulamalar klasörüne yazma izniniz yok. Açılan pencereden Norvane'yu Uygulamalar klasörüne sürükleyin.";
constexpr const char* NO_APPLICATION = "Kurulum dosyasında uygulama bulunamadı";
// Ends in an open bracket: macos_prepare appends the failed step and the closing bracket, so a
// failed copy reads "Kurulum hazırlanamadı (ditto)".
constexpr const char* PREPARE_FAILED = "Kurulum hazırlanamadı (";
constexpr const char* SIGNATURE_FAILED = "Yeni sürümün imzası doğrulanamadı";
constexpr const char* OWN_SIGNATURE_UNREADABLE = "Çalışan uygulamanın imzası okunamadı";

// Copies the bytes of u8string() one by one, because std::u8string does not convert to the
// std::string that argument lists and the script are built from.
std::string utf8(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The size test has to come first: for a text shorter than the tail the subtraction would wrap
// around. The comparison is case-sensitive, so "X.APP" does not match ".app".
bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Fills only what the caller left unset, so replaced services survive. It must run before the rest
// of install: macos_prepare dereferences `processes` and calls the folder makers without testing
// them.
void fill_defaults(InstallServices& s) {
  if (!s.processes) s.processes = platform::system_process_runner();
  if (s.pid == 0) s.pid = platform::current_process_id();
  if (s.executable.empty()) s.executable = executable_dir();
  if (!s.may_write) s.may_write = [](const fs::path& p) { return platform::may_write(p); };
  if (!s.make_mount_dir) s.make_mount_dir = [] { return platform::make_private_temp_dir("norv-update-"); };
  if (!s.make_private_dir) s.make_private_dir = [](const fs::path& folder, const std::string& prefix) {
    return platform::make_private_dir(folder, prefix);
  };
}

// Quotes each argument separately, so the shell splits the line back into the same argv. The
// signature requirement depends on this, as it holds spaces, brackets and double quotes.
std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    text += shell_quote(arg);
  }
  return text;
}

// "rm -rf" on a path, its outcome ignored (also a failure to start it).
void remove_quietly(platform::ProcessRunner& processes, const fs::path& path) {
  try {
    (void)processes.run({"rm", "-rf", utf8(path)});
  } catch (const std::exception&) {
    // Reached only when running rm threw; an rm that ran and returned a failing status is not
    // retried.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

}  // namespace

std::vector<std::string> windows_install_command(const std::string& installer) {
  return {installer, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"};
}

// Walks up from the resolved path: "/Applications/Norvane.app/Contents/MacOS" gives
// "/Applications/Norvane.app". When the path cannot be resolved, the walk uses it as given.
std::optional<fs::path> macos_bundle_path(const fs::path& executable) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(executable, ec);
  if (ec) resolved = executable;
  for (fs::path p = resolved; !p.empty(); p = p.parent_path()) {
    if (ends_with(utf8(p.filename()), ".app")) return p;
    // The parent of a root is the root itself, so without this break the loop would never end for
    // a program outside a bundle.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

bool can_replace(const fs::path& bundle, const std::function<bool(const fs::path&)>& may_write) {
  return may_write(bundle) && may_write(bundle.parent_path());
}

// "Norvane.app" gives ".Norvane-update-"; the leading dot keeps the folder out of Finder's normal
// view.
std::string macos_staging_prefix(const fs::path& bundle) {
  std::string name = utf8(bundle.filename());
  std::string stem = ends_with(name, ".app") ? name.substr(0, name.size() - 4) : name;
  return "." + stem + "-update-";
}

// The first line starting with the key decides: "TeamIdentifier=ABCDE12345" gives "ABCDE12345",
// while "TeamIdentifier=not set" fails the length test and gives nothing, without looking at later
// lines.
std::optional<std::string> macos_team_in(std::string_view codesign_output) {
  constexpr std::string_view key = "TeamIdentifier=";
  std::size_t start = 0;
  while (start <= codesign_output.size()) {
    std::size_t end = codesign_output.find('\n', start);
    if (end == std::string_view::npos) end = codesign_output.size();
    std::string_view line = codesign_output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(key)) {
      std::string_view team = line.substr(key.size());
      // It goes into a requirement and a shell script: only the form Apple gives.
      bool valid = team.size() == 10;
      for (char c : team) valid = valid && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
      if (!valid) return std::nullopt;
      return std::string(team);
    }
    // After the last line `end` equals the size, so `start` becomes size + 1 and the loop ends;
    // empty input takes one pass over an empty line.
    start = end + 1;
  }
  return std::nullopt;
}

std::string macos_team_id(const fs::path& bundle, platform::ProcessRunner& processes) {
  auto shown = processes.run({"codesign", "--display", "--verbose=2", utf8(bundle)});
  auto team = shown.status == 0 ? macos_team_in(shown.output) : std::nullopt;
  if (!team) throw UpdateError(OWN_SIGNATURE_UNREADABLE);
  return *team;
}

// The team is placed between the double quotes unescaped, which relies on the form macos_team_in
// enforces.
std::string macos_requirement(std::string_view team) {
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(team) + "\"";
}

// The "=" after -R marks the rest as the requirement's text; without it codesign would take the
// argument as the path of a requirement file.
std::vector<std::string> macos_verify_command(const fs::path& app, std::string_view team) {
  return {"codesign", "--verify", "--deep", "--strict", "-R=" + macos_requirement(team), utf8(app)};
}

fs::path macos_prepare(const fs::path& image, const fs::path& bundle, const std::string& team,
                       const InstallServices& services) {
  platform::ProcessRunner& run = *services.processes;
  // Private to this user and on the bundle's volume: nobody else can change
  // the copy between its checks, and the swap is a rename.
  fs::path folder;
  try {
    folder = services.make_private_dir(bundle.parent_path(), macos_staging_prefix(bundle));
  } catch (const std::exception&) {
    throw UpdateError(std::string(PREPARE_FAILED) + "klasör)");
  }
  // Named after the installed bundle, whatever the application in the image is called, so the swap
  // keeps the installed name.
  const fs::path staged = folder / bundle.filename();
  const fs::path mount = services.make_mount_dir();
  // The mount folder goes once it is empty again; a still mounted image keeps it.
  struct MountFolder {
    fs::path path;
    ~MountFolder() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } mount_folder{mount};
  // Any failure from here on takes the staging folder away.
  struct Staging {
    platform::ProcessRunner& run;
    fs::path path;
    // Set only after the signature check has passed; from then on the caller has to remove the
    // folder.
    bool keep = false;
    ~Staging() {
      if (!keep) remove_quietly(run, path);
    }
  } staging{run, folder};

  auto attached = run.run({"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", utf8(mount), utf8(image)});
  if (attached.status != 0) throw UpdateError(std::string(PREPARE_FAILED) + "hdiutil)");
  {
    // Created only after a successful attach. The inner scope ends before the signature check, so
    // the image is detached whether the copy succeeded or threw, and the check reads the staged
    // copy alone.
    struct Detach {
      platform::ProcessRunner& run;
      fs::path mount;
      ~Detach() {
        try {
          (void)run.run({"hdiutil", "detach", "-force", utf8(mount)});
        } catch (const std::exception&) {
          // Nothing more can be done: the image stays mounted until the next start.
        }
      }
    } detach{run, mount};

    std::optional<fs::path> app;
    std::error_code ec;
    // The error_code forms do not throw: a folder that cannot be read ends the loop and is
    // reported as NO_APPLICATION. The first matching entry wins.
    for (fs::directory_iterator it(mount, ec), end; !ec && it != end; it.increment(ec)) {
      if (ends_with(utf8(it->path().filename()), ".app")) {
        app = it->path();
        break;
      }
    }
    if (!app) throw UpdateError(NO_APPLICATION);
    auto copied = run.run({"ditto", utf8(*app), utf8(staged)});
    if (copied.status != 0) throw UpdateError(std::string(PREPARE_FAILED) + "ditto)");
  }
  auto verified = run.run(macos_verify_command(staged, team));
  if (verified.status != 0) throw UpdateError(SIGNATURE_FAILED);
  staging.keep = true;
  return staged;
}

std::string macos_swap_script(int pid, const fs::path& staged, const fs::path& bundle, std::string_view team) {
  const std::string p = std::to_string(pid);
  const std::string b = shell_quote(utf8(bundle));
  const std::string s = shell_quote(utf8(staged));
  const std::string f = shell_quote(utf8(staged.parent_path()));
  const std::string o = shell_quote(utf8(bundle) + ".old");
  // Leaves the bundle as it was: the staging folder goes, the program starts again.
  const std::string give_up = "{ rm -rf " + f + "; open " + b + "; exit 1; }";
  // The wait is limited to 200 rounds of 0.3 s, about a minute. A zombie still answers kill -0, so
  // the ps state "Z" ends the wait early. The old bundle is moved aside rather than deleted, so if
  // the second mv fails it is moved back; the last line then opens whichever bundle is in place.
  return "set -u\n"
         "i=0\n"
         "while kill -0 " + p + " 2>/dev/null && [ $i -lt 200 ]; do\n"
         "  case \"$(ps -o stat= -p " + p + " 2>/dev/null)\" in Z*) break;; esac\n"
         "  i=$((i+1)); sleep 0.3\n"
         "done\n"
         + command_text(macos_verify_command(staged, team)) + " || " + give_up + "\n"
         "rm -rf " + o + "\n"
         "mv " + b + " " + o + " || " + give_up + "\n"
         "if mv " + s + " " + b + "; then rm -rf " + o + "; else mv " + o + " " + b + "; fi\n"
         "rm -rf " + f + "\n"
         "open " + b;
}

// Systems other than Windows take the bundle path, where a program outside an ".app" folder ends
// in DEVELOPMENT_RUN.
void install(const fs::path& file, const std::function<void()>& exit_hook, InstallServices services) {
  fill_defaults(services);
  if (services.system == System::windows) {
    services.processes->start_detached(windows_install_command(utf8(file)));
    exit_hook();
    return;
  }
  auto bundle = macos_bundle_path(services.executable);
  if (!bundle) throw UpdateError(DEVELOPMENT_RUN);
  // Tested before the image is mounted or anything is staged, so a refusal leaves nothing to clean
  // up.
  if (!can_replace(*bundle, services.may_write)) {
    // Finder shows the image, so the user can drag the application in by hand.
    (void)services.processes->run({"open", utf8(file)});
    throw UpdateError(NOT_WRITABLE);
  }
  // Read from the installed bundle, not from the download, so an update signed by another team
  // fails the check in macos_prepare.
  const std::string team = macos_team_id(*bundle, *services.processes);
  fs::path staged = macos_prepare(file, *bundle, team, services);
  // macos_prepare has already given up its own cleanup, so a failed start must remove the staging
  // folder here. Once started, the script removes it.
  try {
    services.processes->start_detached({"/bin/sh", "-c", macos_swap_script(services.pid, staged, *bundle, team)});
  } catch (...) {
    remove_quietly(*services.processes, staged.parent_path());
    throw;
  }
  // Has to follow the start of the script, which waits for this very process to end before it
  // moves the bundles.
  exit_hook();
}

}  // namespace norv
