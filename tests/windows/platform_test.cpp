// The Windows bindings against the real system (run under Wine in CI).
#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "app/instance.hpp"
#include "light/instance.hpp"
#include "light/utf8_path.hpp"
#include "platform/data_protection.hpp"
#include "platform/digest.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/system.hpp"
#include "platform/wide.hpp"
#include "service/secret_store.hpp"
#include "base/settings.hpp"
#include "shell/shell_windows.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;

std::string unique_suffix() {
  unsigned char b[6];
  crypto::random_bytes(b, sizeof b);
  return crypto::to_hex(b, sizeof b);
}

TEST(WindowsRegistry, WritesReadsAndDeletesUnderTheCurrentUser) {
  auto registry = platform::current_user_registry();
  const std::string key = "Software\\NorvaneTest-" + unique_suffix();
  registry->set_text(key + "\\child", "", "çocuk değeri");
  registry->set_text(key, "Ad", "Şule \"ğ\" ı");
  EXPECT_EQ(registry->get_text(key, "Ad"), "Şule \"ğ\" ı");
  EXPECT_EQ(registry->get_text(key + "\\child", ""), "çocuk değeri");
  EXPECT_FALSE(registry->get_text(key, "missing"));
  EXPECT_FALSE(registry->get_text(key + "\\nope", ""));

  EXPECT_THROW(registry->delete_key(key), std::system_error);  // it still has a subkey
  EXPECT_TRUE(registry->delete_key(key + "\\child"));
  EXPECT_TRUE(registry->delete_key(key));
  EXPECT_FALSE(registry->delete_key(key));
  EXPECT_FALSE(registry->get_text(key, "Ad"));
}

TEST(WindowsDataProtection, RoundTripAndRefusalWithOtherEntropy) {
  auto dpapi = platform::system_data_protection();
  const std::string token = "abc_DEF-123";
  auto blob = dpapi->protect(token, PROTECTION_ENTROPY);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find(token), std::string::npos);
  EXPECT_EQ(dpapi->unprotect(*blob, PROTECTION_ENTROPY), token);
  EXPECT_FALSE(dpapi->unprotect(*blob, "another-entropy-of-26-char"));
  // (A damaged blob is refused by Windows; Wine's DPAPI does not check every
  // byte, so that case is left to the unit tests of the token store.)

  // The token store keeps only the protected bytes, under a Turkish user folder.
  test::TempDir tmp;
  fs::path data = tmp.path() / path_of_utf8("Kullanıcı Şahin");
  const std::string server = "https://app.norvane.com";
  auto store = system_token_store(data, server);
  store->save_token(token);
  auto stored = test::read_file(token_file(data, server));
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(store->load_token(), token);
  EXPECT_FALSE(system_token_store(data, "https://other.norvane.com")->load_token()) << "handed to another server";
  store->clear_token();
  EXPECT_FALSE(store->load_token());

  // The version before kept one token without its server in "session.bin":
  // the first start takes it for its server and moves it there.
  {
    std::ofstream old(data / TOKEN_FILE, std::ios::binary);
    old << *dpapi->protect(token, PROTECTION_ENTROPY);
  }
  EXPECT_EQ(system_token_store(data, server)->load_token(), token);
  EXPECT_FALSE(fs::exists(data / TOKEN_FILE));
  EXPECT_EQ(system_token_store(data, server)->load_token(), token);
  EXPECT_FALSE(system_token_store(data, "https://other.norvane.com")->load_token());
  store->clear_token();
}

// The note of this user's own hand-off port (while another user holds the
// fixed one): made whole or not at all, never over another launch's note.
TEST(WindowsHandOff, TheOwnPortNoteIsMadeOnceReadAndTakenAwayOnlyForItsPort) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / path_of_utf8("Kullanıcı Şahin") / "window.port";
  EXPECT_FALSE(read_own_port(file));
  EXPECT_TRUE(claim_own_port(file, 50123));
  EXPECT_FALSE(claim_own_port(file, 50124)) << "a second launch replaced the first one's note";
  EXPECT_EQ(read_own_port(file), 50123);
  forget_own_port(file, 50124);
  EXPECT_EQ(read_own_port(file), 50123);
  forget_own_port(file, 50123);
  EXPECT_FALSE(read_own_port(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 0)
      << "a temporary file was left";
}

TEST(WindowsHandOff, ASecondBindIsRefusedBesideAnExclusiveOne) {
  auto first = become_primary(NORV_PROBE_PORT + 1);
  ASSERT_TRUE(first);
  Socket held(*first);
  EXPECT_FALSE(become_primary(NORV_PROBE_PORT + 1));
  // Not even a socket that asks for address reuse may bind beside it.
  Socket other(tcp_socket());
  BOOL on = TRUE;
  ASSERT_EQ(setsockopt(static_cast<SOCKET>(other.get()), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                       sizeof on),
            0);
  EXPECT_FALSE(bind_loopback_and_listen(other.get(), NORV_PROBE_PORT + 1, 1));
}

TEST(WindowsHandOff, ALaunchOfTheProgramHandsItsPathsToThePrimary) {
  auto listener = become_primary(NORV_PROBE_PORT);
  ASSERT_TRUE(listener);
  std::mutex mutex;
  std::vector<std::vector<std::string>> received;
  ServeOptions options;
  serve(*listener,
        [&](const std::vector<std::string>& paths) {
          std::lock_guard lock(mutex);
          received.push_back(paths);
        },
        options);

  test::TempDir tmp;
  const std::string dir = utf8_of(tmp.path());
  const std::string name = "Çalışma Özeti ğüşiöçı İ.txt";
  auto result = platform::system_process_runner()->run(
      {utf8_of(executable_dir() / "norvane_probe.exe"), "--send", dir + "\\" + name, dir + "\\b c.pdf"});
  EXPECT_EQ(result.status, 0) << result.output;
  ASSERT_TRUE(test::wait_for([&] {
    std::lock_guard lock(mutex);
    return !received.empty();
  }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].size(), 2u);
  EXPECT_EQ(path_of_utf8(received[0][0]), path_of_utf8(dir + "\\" + name));
  EXPECT_EQ(path_of_utf8(received[0][1]), path_of_utf8(dir + "\\b c.pdf"));
  close_socket(*listener);
}

// A folder of Turkish-named files, one of them below a path longer than 260
// characters.
class TurkishFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = utf8_of(tmp.path()) + "\\Şirket Belgeleri";
    write("Ödeme.txt", "ödeme");
    write("çay.txt", "abc");
    write("İzmir\\ılık.csv", std::string(3 * 1024 * 1024 + 17, 'x'));
    write("boş.txt", "");
    deep = root + "\\" + std::string(120, 'd') + "\\" + std::string(120, 'e') + "\\uzun ğ.txt";
    write(deep.substr(root.size() + 1), "derin");
  }
  void write(const std::string& relative, const std::string& content) {
    fs::path p = path_of_utf8(root + "\\" + relative);
    fs::create_directories(fs::path(win::native_path(utf8_of(p.parent_path()))));
    std::ofstream(fs::path(win::native_path(utf8_of(p))), std::ios::binary) << content;
  }
  test::TempDir tmp;
  std::string root, deep;
};

TEST_F(TurkishFolder, IsWalkedKeyedAndFingerprinted) {
  Collected c = collect({root});
  std::vector<std::string> names;
  for (const auto& f : c.files) names.push_back(f.name);
  // Code-point order: Ö (U+00D6) before ç (U+00E7); then the subfolders in
  // order: "ddd..." before "İzmir" (U+0130).
  EXPECT_EQ(names, (std::vector<std::string>{"Ödeme.txt", "çay.txt", "uzun ğ.txt", "ılık.csv"}));
  EXPECT_EQ(c.skipped, (std::vector<Skipped>{{"boş.txt", SKIP_EMPTY}}));
  ASSERT_EQ(c.files.size(), 4u);
  EXPECT_EQ(c.files[1].size, 3);
  EXPECT_EQ(c.files[2].path, deep);
  EXPECT_GT(c.files[0].modified, 1.6e9);

  // The fingerprint reads through wide paths, long ones included.
  EXPECT_EQ(fingerprint(c.files[1].path, 3), "b114612d4dfd9155cd0ae89378476c09993c3600110f35b265dcbdc9074335dc");
  EXPECT_EQ(fingerprint(c.files[2].path, 5),
            crypto::sha256_hex(std::string("\0\0\0\0\0\0\0\x05", 8) + "derin" + "derin"));
  std::string big_head(8, '\0');
  big_head[5] = 0x30;  // 3 MiB + 17 as 8 bytes, big-endian: 00 00 00 00 00 30 00 11
  big_head[7] = 0x11;
  EXPECT_EQ(fingerprint(c.files[3].path, c.files[3].size),
            crypto::sha256_hex(big_head + std::string(2 * 1048576, 'x')));

  // Known in other letter case, with forward slashes and "..": not again.
  // (Windows upper-cases i to I, as in English: "ŞIRKET", not "ŞİRKET".)
  std::string other_case = utf8_of(tmp.path()) + "/ŞIRKET BELGELERI/sub/../ÇAY.TXT";
  EXPECT_EQ(path_key(other_case, System::windows, ""), path_key(c.files[1].path, System::windows, ""));
  Collected again = collect({root}, {other_case, c.files[0].path});
  EXPECT_EQ(again.files.size(), 2u);
  // Windows keeps dotless ı and dotted İ apart from I and i.
  EXPECT_NE(path_key("C:\\ılık.csv", System::windows, ""), path_key("C:\\ILIK.csv", System::windows, ""));
  EXPECT_NE(path_key("C:\\İzmir", System::windows, ""), path_key("C:\\izmir", System::windows, ""));
}

TEST(WindowsSettings, DataFolderFollowsAppdataInUtf16) {
  test::TempDir tmp;
  const std::string appdata = utf8_of(tmp.path()) + "\\Kullanıcılar\\Gökçe\\AppData\\Roaming";
  ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", win::to_wide(appdata).c_str()));
  settings::Context ctx = settings::current();
  EXPECT_EQ(environment_variable("APPDATA"), appdata);
  EXPECT_EQ(settings::data_dir(ctx), path_of_utf8(appdata) / "Norvane");
  EXPECT_TRUE(fs::is_directory(path_of_utf8(appdata) / "Norvane"));
  EXPECT_FALSE(environment_variable("NORV_SURELY_UNSET_VARIABLE"));
}

// Everything below a key of HKEY_CURRENT_USER, recursively: one line per
// key ("KEY") and per value ("KEY|NAME=DATA"), with key names relative to it.
void dump_tree(HKEY parent, const std::wstring& key, const std::string& prefix, std::set<std::string>& out) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(parent, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return;
  std::vector<wchar_t> name(16384);
  std::vector<BYTE> data(65536);
  for (DWORD i = 0;; ++i) {
    DWORD name_size = static_cast<DWORD>(name.size()), data_size = static_cast<DWORD>(data.size()), type = 0;
    if (RegEnumValueW(k, i, name.data(), &name_size, nullptr, &type, data.data(), &data_size) != ERROR_SUCCESS) break;
    std::string value = type == REG_SZ ? win::to_utf8(std::wstring(reinterpret_cast<const wchar_t*>(data.data()),
                                                                   wcsnlen(reinterpret_cast<const wchar_t*>(data.data()),
                                                                           data_size / sizeof(wchar_t))))
                                       : "(type " + std::to_string(type) + ")";
    out.insert(prefix + "|" + win::to_utf8(std::wstring(name.data(), name_size)) + "=" + value);
  }
  std::vector<std::wstring> subkeys;
  for (DWORD i = 0;; ++i) {
    DWORD size = static_cast<DWORD>(name.size());
    if (RegEnumKeyExW(k, i, name.data(), &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.emplace_back(name.data(), size);
  }
  for (const auto& sub : subkeys) {
    std::string below = (prefix.empty() ? "" : prefix + "\\") + win::to_utf8(sub);
    out.insert(below);
    dump_tree(k, sub, below, out);
  }
  RegCloseKey(k);
}

std::set<std::string> registry_tree(const std::string& key) {
  std::set<std::string> out;
  dump_tree(HKEY_CURRENT_USER, win::to_wide(key), "", out);
  return out;
}

// The program copied below a folder whose name holds a single quote and
// Turkish letters, and APPDATA in the sandbox (put back afterwards). Wine's
// own powershell.exe runs no script: it ends with status 0 and writes no
// shortcut, so the shortcut itself is checked by the unit tests only.
class WindowsRegister : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_appdata = environment_variable("APPDATA");
    const fs::path folder = tmp.path() / path_of_utf8("O'Brien") / path_of_utf8("Yeni Klasör");
    fs::create_directories(folder);
    exe = folder / "norvane_probe.exe";
    fs::copy_file(executable_dir() / "norvane_probe.exe", exe);
    appdata = tmp.path() / path_of_utf8("Roaming O'Brien");
    set("APPDATA", utf8_of(appdata));
  }
  void TearDown() override {
    restore("APPDATA", saved_appdata);
  }
  static void set(const char* name, const std::string& value) {
    ASSERT_TRUE(SetEnvironmentVariableW(win::to_wide(name).c_str(), win::to_wide(value).c_str()));
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    SetEnvironmentVariableW(win::to_wide(name).c_str(), value ? win::to_wide(*value).c_str() : nullptr);
  }
  platform::ProcessResult run(const std::string& word) {
    return platform::system_process_runner()->run({utf8_of(exe), word});
  }

  test::TempDir tmp;
  fs::path exe, appdata;
  std::optional<std::string> saved_appdata;
};

TEST_F(WindowsRegister, RegisterTwiceThenUnregisterLeavesTheRegistryAsItWas) {
  const std::vector<std::string> bases(shell_windows::BASES.begin(), shell_windows::BASES.end());
  std::vector<std::set<std::string>> before;
  for (const auto& b : bases) before.push_back(registry_tree(b));

  for (int i = 0; i < 2; ++i) {
    auto r = run("--register");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Exactly one verb key per base, with the values of the copied program.
  const std::string path = utf8_of(exe);
  for (std::size_t i = 0; i < bases.size(); ++i) {
    SCOPED_TRACE(bases[i]);
    std::set<std::string> expected = before[i];
    for (const std::string& line : std::vector<std::string>{
             "Norvane", "Norvane|MUIVerb=Norvane ile gönder", "Norvane|Icon=\"" + path + "\",0",
             "Norvane|MultiSelectModel=Player", "Norvane\\command", "Norvane\\command|=\"" + path + "\" --send \"%1\""}) {
      expected.insert(line);
    }
    EXPECT_EQ(registry_tree(bases[i]), expected);
  }

  auto r = run("--unregister");
  ASSERT_EQ(r.status, 0) << r.output;
  for (std::size_t i = 0; i < bases.size(); ++i) EXPECT_EQ(registry_tree(bases[i]), before[i]) << bases[i];
  r = run("--unregister");  // nothing left: still fine
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(WindowsMime, TypesComeFromTheRegistry) {
  auto registry = platform::current_user_registry();
  const std::string ext = "norvtest" + unique_suffix();
  EXPECT_FALSE(mime_type_of_name("a." + ext));
  registry->set_text("Software\\Classes\\." + ext, "Content Type", "application/x-norv-test");
  EXPECT_EQ(mime_type_of_name("Rapor." + ext), "application/x-norv-test");
  registry->delete_key("Software\\Classes\\." + ext);
}

}  // namespace
}  // namespace norv
