// "Norvane ile gönder" in the Linux file managers: the files --register
// writes (byte for byte, in a temporary home), the user's own Thunar actions
// and other menu files left alone, and every entry run the way its file
// manager runs it, with a stand-in program that records what it was given.

#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/shell_linux.hpp"
#include "test_support.hpp"

#ifndef NORV_TEST_DATA
// Used only when the build does not name the folder itself. The two strings are joined at compile
// time, so NORV_SOURCE_DIR has to be a string literal.
#define NORV_TEST_DATA NORV_SOURCE_DIR "/tests/data"
#endif

namespace norv {
namespace {

namespace fs = std::filesystem;
using namespace shell_linux;

// The blank, the dollar sign and the non-ASCII letters make a missing layer of quoting show up in
// the written files.
const std::string PROGRAM = "/opt/Norvane $Uygulaması/bin/norvane";

std::string expected(const std::string& name) {
  return test::read_file(fs::path(NORV_TEST_DATA) / "shell_linux" / name);
}

// A path built from a u8string is taken as UTF-8.
fs::path utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

struct ShellLinuxTest : ::testing::Test {
  test::TempDir home;
  // Uses home, which therefore has to be declared first. The default Thunar file points at a name
  // that does not exist, so the actions installed on the test machine cannot leak into the
  // results.
  Places p = [this] {
    Places made = places(home.path(), std::nullopt, std::nullopt);
    made.thunar_default = home.path() / "no-system-default.xml";
    return made;
  }();
};

TEST(ShellLinuxPlaces, XdgFoldersWinOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> data, config;
    fs::path want_data, want_config;
  };
  // An empty variable and a relative path both count as unset, and the folder under home is used.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "/home/ayşe/.local/share", "/home/ayşe/.config"},
      {"/x/data", "/x/config", "/x/data", "/x/config"},
      {"", "relative/config", "/home/ayşe/.local/share", "/home/ayşe/.config"},
  };
  for (const auto& c : cases) {
    auto got = places("/home/ayşe", c.data, c.config);
    EXPECT_EQ(got.data_home, c.want_data);
    EXPECT_EQ(got.config_home, c.want_config);
  }
}

TEST_F(ShellLinuxTest, RegisterWritesEachFileManagersEntryByteForByte) {
  register_menu(p, PROGRAM);
  const fs::path share = home.path() / ".local/share";
  struct Case {
    fs::path file;
    std::string expected;
    fs::perms mode;
  };
  // The two modes are 0755 for the script and the Dolphin entry, and 0644 for files that are only
  // read.
  const fs::perms exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  const fs::perms plain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const std::vector<Case> cases = {
      {share / utf8("nautilus/scripts/Norvane ile gönder"), "nautilus-script", exec},
      {share / "kio/servicemenus/com.norvane.Desktop.send.desktop", "dolphin.desktop", exec},
      {share / "nemo/actions/com.norvane.Desktop.send.nemo_action", "nemo.nemo_action", plain},
      {home.path() / ".config/Thunar/uca.xml", "uca-new.xml", plain},
  };
  // Round 0 checks the first registration and round 1 the one made at the end of round 0.
  for (int round = 0; round < 2; ++round) {  // registering again writes the same
    for (const auto& c : cases) {
      SCOPED_TRACE(c.expected);
      EXPECT_EQ(test::read_file(c.file), expected(c.expected));
      EXPECT_EQ(mode_of(c.file), c.mode);
    }
    register_menu(p, PROGRAM);
  }
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    EXPECT_EQ(entry.path().string().find(".norvane-tmp"), std::string::npos) << entry.path();
  }
}

// The packaged files are copies of generated text with the installed path, so a change to either
// generator needs the same change under packaging/linux.
TEST_F(ShellLinuxTest, ThePackagesFilesAreWhatRegisterWritesForTheInstalledProgram) {
  const fs::path packaging = fs::path(NORV_SOURCE_DIR) / "packaging/linux";
  EXPECT_EQ(test::read_file(packaging / DESKTOP_FILE), dolphin_menu("/usr/bin/norvane"));
  EXPECT_EQ(test::read_file(packaging / NEMO_FILE), nemo_action("/usr/bin/norvane"));
}

TEST_F(ShellLinuxTest, ThunarKeepsTheUsersOwnActionsAndUnregisterGivesBackTheirFile) {
  const std::string own = expected("uca-own.xml");
  const fs::path uca = home.write(".config/Thunar/uca.xml", own);
  register_menu(p, PROGRAM);
  register_menu(p, PROGRAM);
  const std::string both = test::read_file(uca);
  // Runs from the first <action> up to, but not including, its closing tag.
  const std::string user_action = own.substr(own.find("<action>"), own.find("</action>") - own.find("<action>"));
  EXPECT_NE(both.find(user_action), std::string::npos) << both;
  EXPECT_NE(both.find(thunar_action(PROGRAM)), std::string::npos) << both;
  // Equal first and last positions mean that the id occurs no more than once, so the second
  // registration replaced the action instead of adding another.
  EXPECT_EQ(both.find("<unique-id>com.norvane.Desktop.send<"), both.rfind("<unique-id>com.norvane.Desktop.send<"))
      << "our action twice:\n" << both;
  unregister_menu(p);
  EXPECT_EQ(test::read_file(uca), own);
  unregister_menu(p);  // nothing of ours left: the file is not touched
  EXPECT_EQ(test::read_file(uca), own);
}

TEST_F(ShellLinuxTest, ANewThunarFileStartsFromTheSystemsDefaultActions) {
  p.thunar_default = home.write("etc/xdg/Thunar/uca.xml", expected("uca-own.xml"));
  register_menu(p, PROGRAM);
  const std::string text = test::read_file(thunar_actions_path(p));
  // Taking our action out again must give back the default file byte for byte.
  EXPECT_EQ(without_thunar_action(text), expected("uca-own.xml"));
  EXPECT_NE(text.find(thunar_action(PROGRAM)), std::string::npos);
}

TEST_F(ShellLinuxTest, AThunarFileWithoutItsListIsLeftAsItIsAndRegisterFails) {
  // The list is opened but never closed. Registering must refuse such a file and leave its bytes
  // alone.
  const fs::path uca = home.write(".config/Thunar/uca.xml", "<actions>\n<action>\n");
  EXPECT_THROW(register_menu(p, PROGRAM), std::runtime_error);
  EXPECT_EQ(test::read_file(uca), "<actions>\n<action>\n");
}

TEST_F(ShellLinuxTest, UnregisterRemovesExactlyWhatRegisterWrote) {
  const fs::path share = home.path() / ".local/share";
  // Neighbours in the same folders, which show that unregistering deletes by exact name and does
  // not clear the folders.
  const std::vector<fs::path> others = {
      home.write(".local/share/nautilus/scripts/Kendi betiğim", "#!/bin/sh\n"),
      home.write(".local/share/kio/servicemenus/other.desktop", "[Desktop Entry]\n"),
      home.write(".local/share/nemo/actions/other.nemo_action", "[Nemo Action]\n"),
  };
  unregister_menu(p);  // nothing registered yet: no failure
  register_menu(p, PROGRAM);
  unregister_menu(p);
  for (const auto& f : others) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(nautilus_script_path(p)));
  EXPECT_FALSE(fs::exists(dolphin_menu_path(p)));
  EXPECT_FALSE(fs::exists(nemo_action_path(p)));
  EXPECT_FALSE(fs::exists(thunar_actions_path(p))) << "the Thunar file register made for its action alone";
}

// ---- the entries run as their file managers run them --------------------------------------

struct GFreeDeleter {
  // Strings handed out by GLib have to be released with g_free, not delete.
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// Runs `argv` and returns what the stand-in wrote: its arguments, NUL-ended.
std::string run(const std::vector<std::string>& argv, const fs::path& out) {
  // The pointers refer to the strings in argv, which outlive the call. The list ends with a null
  // pointer, as g_spawn_sync requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // This is the child's whole environment. HOME is not in it, so a "$HOME" in a path that a shell
  // wrongly expands turns into nothing and the comparison fails.
  std::string env = "NORV_STANDIN_OUT=" + out.string();
  char* envp[] = {env.data(), nullptr};
  GError* error = nullptr;
  gint status = 0;
  // Removed first, so a run that writes nothing cannot pass on the output of the one before.
  fs::remove(out);
  if (!g_spawn_sync(nullptr, args.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status, &error)) {
    // Copied before g_error_free, which releases the message together with the error.
    std::string message = error->message;
    g_error_free(error);
    ADD_FAILURE() << message;
    return {};
  }
  // True only for a normal exit with code 0; a signal or another code fails the test.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  return test::read_file(out);
}

// Splits by shell quoting rules but expands neither variables nor wildcards, so "$HOME" and "*"
// stay as written.
std::vector<std::string> shell_words(const std::string& command) {
  gint argc = 0;
  gchar** argv = nullptr;
  GError* error = nullptr;
  if (!g_shell_parse_argv(command.c_str(), &argc, &argv, &error)) {
    std::string message = error->message;
    g_error_free(error);
    ADD_FAILURE() << message << ": " << command;
    return {};
  }
  std::vector<std::string> words(argv, argv + argc);
  g_strfreev(argv);
  return words;
}

std::string key_file_value(const fs::path& file, const char* group, const char* key) {
  GKeyFile* keys = g_key_file_new();
  GError* error = nullptr;
  std::string value;
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, &error)) {
    // Reading the value also undoes the key file's own escapes, which leaves just the command's
    // quoting to be handled. It is skipped after a failed load, because GLib must not be given an
    // error that is already set.
    GText text(g_key_file_get_string(keys, group, key, &error));
    if (text) value = text.get();
  }
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_key_file_free(keys);
  return value;
}

// Nemo and Thunar put each path, shell-quoted, in place of %F and split the
// line as a shell would.
std::vector<std::string> quoted_in(const std::string& command, const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) {
    GText quoted(g_shell_quote(p.c_str()));
    if (!list.empty()) list += ' ';
    list += quoted.get();
  }
  std::string line = command;
  // The command must contain %F: without it find returns npos and replace throws. The paths "a b"
  // and "c" turn "x %F" into "x 'a b' 'c'", which splits into three words.
  line.replace(line.find("%F"), 2, list);
  return shell_words(line);
}

std::string xml_unescaped(std::string text) {
  // "&amp;" comes last, so that "&amp;lt;" ends as the text "&lt;" and is not decoded a second
  // time to "<".
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
    // The search resumes after the inserted text, so "&amp;amp;" becomes "&amp;" and stops there.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

TEST_F(ShellLinuxTest, EveryEntryHandsPathsThroughUnchanged) {
  // The stand-in lives where quoting matters too.
  const fs::path dir = home.path() / utf8("Uygulama 'Ş' \"x\" $HOME `y`");
  fs::create_directories(dir);
  const fs::path standin = dir / "norvane";
  // Arguments are separated by NUL because a path may contain a line break but not a NUL. The
  // temporary stream closes at the end of the statement; Linux refuses to run a file that is still
  // open for writing.
  std::ofstream(standin) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$NORV_STANDIN_OUT\"\n";
  fs::permissions(standin, fs::perms::owner_all);
  const std::string program = standin.string();
  register_menu(p, program);

  const std::string base = home.path().string() + "/seçim/";
  // These files are never created, as the paths are only passed along as text.
  const std::vector<std::string> paths = {
      base + "rapor 2024.pdf",      base + "it's \"quoted\".txt", base + "satır\nsonu.txt",
      base + "ğüşıöç İĞÜŞÖÇ.png",   base + "$HOME `id` \\ * ?.bin", base + "klasör adı",
      base + "-- --send.txt",
  };
  std::string want = "--send";
  // Added as a character, since appending the literal "\0" would add nothing.
  want += '\0';
  for (const auto& path : paths) {
    want += path;
    want += '\0';
  }
  const fs::path out = home.path() / "out";

  {
    SCOPED_TRACE("GNOME Files: the script with the selection as its arguments");
    // The script is started directly, which also needs its execute permission and its interpreter
    // line to be right.
    std::vector<std::string> argv = {nautilus_script_path(p).string()};
    argv.insert(argv.end(), paths.begin(), paths.end());
    EXPECT_EQ(run(argv, out), want);
  }
  {
    SCOPED_TRACE("Dolphin: Exec split as a desktop entry, %F one argument per path");
    std::vector<std::string> argv;
    for (const auto& word : shell_words(key_file_value(dolphin_menu_path(p), "Desktop Action send", "Exec"))) {
      // %F has to come out as a word of its own; inside a longer word it would be passed on
      // literally and the comparison would fail.
      if (word == "%F") {
        argv.insert(argv.end(), paths.begin(), paths.end());
      } else {
        argv.push_back(word);
      }
    }
    EXPECT_EQ(run(argv, out), want);
  }
  {
    SCOPED_TRACE("Nemo");
    EXPECT_EQ(run(quoted_in(key_file_value(nemo_action_path(p), "Nemo Action", "Exec"), paths), out), want);
  }
  {
    SCOPED_TRACE("Thunar");
    const std::string uca = test::read_file(thunar_actions_path(p));
    // The first <command> is ours, because the fixture has no default file and the new list holds
    // just our action.
    const auto start = uca.find("<command>") + std::string("<command>").size();
    const std::string command = xml_unescaped(uca.substr(start, uca.find("</command>") - start));
    EXPECT_EQ(run(quoted_in(command, paths), out), want);
  }
}

}  // namespace
}  // namespace norv
