// The Windows bindings against the real system (run under Wine in CI).
#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "instance.hpp"
#include "light/instance.hpp"
#include "light/utf8_path.hpp"
#include "platform/data_protection.hpp"
#include "platform/digest.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/system.hpp"
#include "platform/wide.hpp"
#include "secret_store.hpp"
#include "settings.hpp"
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
  std::string damaged = *blob;
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_FALSE(dpapi->unprotect(damaged, PROTECTION_ENTROPY));

  // The token store keeps only the protected bytes, under a Turkish user folder.
  test::TempDir tmp;
  fs::path data = tmp.path() / path_of_utf8("Kullanıcı Şahin");
  auto store = system_token_store(data);
  store->save_token(token);
  auto stored = test::read_file(data / TOKEN_FILE);
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(store->load_token(), token);
  store->clear_token();
  EXPECT_FALSE(store->load_token());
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
  std::string other_case = utf8_of(tmp.path()) + "/ŞİRKET BELGELERİ/sub/../ÇAY.TXT";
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

// Every subkey name of a key under HKEY_CURRENT_USER, with its values.
std::set<std::string> snapshot(const std::string& key) {
  std::set<std::string> out;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, win::to_wide(key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  wchar_t name[512];
  for (DWORD i = 0;; ++i) {
    DWORD size = 512;
    if (RegEnumKeyExW(k, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.insert(win::to_utf8(name));
  }
  RegCloseKey(k);
  return out;
}

TEST(WindowsRegister, RegisterTwiceThenUnregisterLeavesTheRegistryAsItWas) {
  const std::vector<std::string> bases = {"Software\\Classes\\*\\shell", "Software\\Classes\\Directory\\shell"};
  std::vector<std::set<std::string>> before;
  for (const auto& b : bases) before.push_back(snapshot(b));

  test::TempDir tmp;
  const std::string appdata = utf8_of(tmp.path()) + "\\O'Brien";
  ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", win::to_wide(appdata).c_str()));
  const std::string exe = utf8_of(executable_dir() / "norvane_probe.exe");
  auto runner = platform::system_process_runner();
  for (int i = 0; i < 2; ++i) {
    auto r = runner->run({exe, "--register", "ignored"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  auto registry = platform::current_user_registry();
  for (const auto& b : bases) {
    const std::string verb = b + "\\Norvane";
    EXPECT_EQ(registry->get_text(verb, "MUIVerb"), "Norvane ile gönder");
    EXPECT_EQ(registry->get_text(verb, "MultiSelectModel"), "Player");
    auto icon = registry->get_text(verb, "Icon");
    auto command = registry->get_text(verb + "\\command", "");
    ASSERT_TRUE(icon && command);
    EXPECT_EQ(icon->back(), '0');
    EXPECT_EQ(command->substr(command->size() - 14), "\" --send \"%1\"");
    EXPECT_NE(command->find("norvane_probe.exe\""), std::string::npos);
  }
  EXPECT_EQ(snapshot(bases[0]).size(), before[0].size() + (before[0].count("Norvane") ? 0 : 1));

  auto r = runner->run({exe, "--unregister"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (std::size_t i = 0; i < bases.size(); ++i) EXPECT_EQ(snapshot(bases[i]), before[i]);
  r = runner->run({exe, "--unregister"});  // nothing left: still fine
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
