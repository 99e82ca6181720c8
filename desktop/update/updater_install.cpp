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
constexpr const char* PREPARE_FAILED = "Kurulum hazırlanamadı (";
constexpr const char* SIGNATURE_FAILED = "Yeni sürümün imzası doğrulanamadı";

std::string utf8(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void fill_defaults(InstallServices& s) {
  if (!s.processes) s.processes = platform::system_process_runner();
  if (s.pid == 0) s.pid = platform::current_process_id();
  if (s.executable.empty()) s.executable = executable_dir();
  if (!s.may_write) s.may_write = [](const fs::path& p) { return platform::may_write(p); };
  if (!s.make_mount_dir) s.make_mount_dir = [] { return platform::make_private_temp_dir("norv-update-"); };
}

// "rm -rf" on a path, its outcome ignored (also a failure to start it).
void remove_quietly(platform::ProcessRunner& processes, const fs::path& path) {
  try {
    (void)processes.run({"rm", "-rf", utf8(path)});
  } catch (const std::exception&) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

}  // namespace

std::vector<std::string> windows_install_command(const std::string& installer) {
  return {installer, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"};
}

std::optional<fs::path> macos_bundle_path(const fs::path& executable) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(executable, ec);
  if (ec) resolved = executable;
  for (fs::path p = resolved; !p.empty(); p = p.parent_path()) {
    if (ends_with(utf8(p.filename()), ".app")) return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

bool can_replace(const fs::path& bundle, const std::function<bool(const fs::path&)>& may_write) {
  return may_write(bundle) && may_write(bundle.parent_path());
}

fs::path macos_staging_path(const fs::path& bundle) {
  std::string name = utf8(bundle.filename());
  std::string stem = ends_with(name, ".app") ? name.substr(0, name.size() - 4) : name;
  auto staged = "." + stem + "-update.app";
  return bundle.parent_path() / fs::path(std::u8string(staged.begin(), staged.end()));
}

fs::path macos_prepare(const fs::path& image, const fs::path& bundle, const InstallServices& services) {
  platform::ProcessRunner& run = *services.processes;
  const fs::path staged = macos_staging_path(bundle);
  const fs::path mount = services.make_mount_dir();
  // The mount folder goes once it is empty again; a still mounted image keeps it.
  struct MountFolder {
    fs::path path;
    ~MountFolder() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } mount_folder{mount};
  // Any failure from here on takes the staging copy away.
  struct Staging {
    platform::ProcessRunner& run;
    fs::path path;
    bool keep = false;
    ~Staging() {
      if (!keep) remove_quietly(run, path);
    }
  } staging{run, staged};

  remove_quietly(run, staged);
  auto attached = run.run({"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", utf8(mount), utf8(image)});
  if (attached.status != 0) throw UpdateError(std::string(PREPARE_FAILED) + "hdiutil)");
  {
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
  auto verified = run.run({"codesign", "--verify", "--deep", "--strict", utf8(staged)});
  if (verified.status != 0) throw UpdateError(SIGNATURE_FAILED);
  staging.keep = true;
  return staged;
}

std::string macos_swap_script(int pid, const fs::path& staged, const fs::path& bundle) {
  const std::string p = std::to_string(pid);
  const std::string b = shell_quote(utf8(bundle));
  const std::string s = shell_quote(utf8(staged));
  const std::string o = shell_quote(utf8(bundle) + ".old");
  return "set -u\n"
         "i=0\n"
         "while kill -0 " + p + " 2>/dev/null && [ $i -lt 200 ]; do\n"
         "  case \"$(ps -o stat= -p " + p + " 2>/dev/null)\" in Z*) break;; esac\n"
         "  i=$((i+1)); sleep 0.3\n"
         "done\n"
         "rm -rf " + o + "\n"
         "mv " + b + " " + o + " || exit 1\n"
         "if mv " + s + " " + b + "; then rm -rf " + o + "; else mv " + o + " " + b + "; fi\n"
         "open " + b;
}

void install(const fs::path& file, const std::function<void()>& exit_hook, InstallServices services) {
  fill_defaults(services);
  if (services.system == System::windows) {
    services.processes->start_detached(windows_install_command(utf8(file)));
    exit_hook();
    return;
  }
  auto bundle = macos_bundle_path(services.executable);
  if (!bundle) throw UpdateError(DEVELOPMENT_RUN);
  if (!can_replace(*bundle, services.may_write)) {
    // Finder shows the image, so the user can drag the application in by hand.
    (void)services.processes->run({"open", utf8(file)});
    throw UpdateError(NOT_WRITABLE);
  }
  fs::path staged = macos_prepare(file, *bundle, services);
  try {
    services.processes->start_detached({"/bin/sh", "-c", macos_swap_script(services.pid, staged, *bundle)});
  } catch (...) {
    remove_quietly(*services.processes, staged);
    throw;
  }
  exit_hook();
}

}  // namespace norv
