#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fake_keychain.hpp"
#include "base/log.hpp"
#include "service/secret_store.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;

// Reversible "protection" bound to the entropy and to a user, like the real one.
class FakeProtection final : public platform::DataProtection {
 public:
  std::string user = "ayse";
  bool refuse = false;
  std::string last_entropy;
  std::optional<std::string> protect(std::string_view data, std::string_view entropy) override {
    last_entropy = entropy;
    if (refuse) return std::nullopt;
    std::string blob = "P|" + user + "|" + std::string(entropy) + "|";
    for (char c : data) blob += static_cast<char>(c ^ 0x5a);
    return blob;
  }
  std::optional<std::string> unprotect(std::string_view blob, std::string_view entropy) override {
    std::string prefix = "P|" + user + "|" + std::string(entropy) + "|";
    if (blob.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string out;
    for (char c : blob.substr(prefix.size())) out += static_cast<char>(c ^ 0x5a);
    return out;
  }
};

struct TokenStoreTest : ::testing::Test {
  test::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path file = data / "session.bin";
  std::shared_ptr<FakeProtection> dpapi = std::make_shared<FakeProtection>();
  std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
  std::shared_ptr<TokenStore> store(System s) { return make_token_store(s, data, dpapi, keychain); }
};

TEST_F(TokenStoreTest, NothingStoredIsNoTokenOnEverySystem) {
  for (System s : {System::windows, System::macos, System::other}) {
    EXPECT_EQ(store(s)->load_token(), std::nullopt);
    EXPECT_NO_THROW(store(s)->clear_token());
  }
}

TEST_F(TokenStoreTest, WindowsKeepsOnlyTheProtectedBlobAndReplacesItWhole) {
  auto s = store(System::windows);
  s->save_token("first-token");
  s->save_token("second");
  EXPECT_EQ(dpapi->last_entropy, "norvane-desktop-session-v1");
  EXPECT_EQ(dpapi->last_entropy.size(), 26u);
  EXPECT_EQ(test::read_file(file), *dpapi->protect("second", PROTECTION_ENTROPY));
  EXPECT_EQ(test::read_file(file).find("second"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "session.tmp"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store(System::windows)->load_token(), "second");

  s->clear_token();
  s->clear_token();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(s->load_token(), std::nullopt);
}

TEST_F(TokenStoreTest, WindowsRefusedProtectionFailsAndKeepsTheOldFile) {
  auto s = store(System::windows);
  s->save_token("kept");
  dpapi->refuse = true;
  try {
    s->save_token("new-token");
    FAIL() << "save succeeded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "DPAPI işlemi başarısız");
  }
  dpapi->refuse = false;
  EXPECT_EQ(s->load_token(), "kept");
}

TEST_F(TokenStoreTest, WindowsUnreadableBlobsAreNoToken) {
  auto s = store(System::windows);
  s->save_token("mine");
  const std::string blob = test::read_file(file);
  struct Case {
    const char* name;
    std::string content;
    std::string reader;
  };
  const std::vector<Case> cases = {
      {"another user's blob", blob, "mehmet"},
      {"a damaged blob", blob.substr(0, 5), "ayse"},
      {"an empty file", "", "ayse"},
      {"a plain token", "mine", "ayse"},
      {"a blob of non-ASCII bytes", *dpapi->protect("\xC3\xA7", PROTECTION_ENTROPY), "ayse"},
      {"a blob of an empty token", *dpapi->protect("", PROTECTION_ENTROPY), "ayse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    dpapi->user = c.reader;
    EXPECT_EQ(s->load_token(), std::nullopt);
  }
}

TEST_F(TokenStoreTest, WindowsFileSystemFailureLeavesThePreviousToken) {
  auto s = store(System::windows);
  s->save_token("kept");
  fs::create_directory(data / "session.tmp");  // the temporary file cannot be opened
  EXPECT_THROW(s->save_token("new-token"), fs::filesystem_error);
  EXPECT_EQ(s->load_token(), "kept");
}

TEST_F(TokenStoreTest, MacSavesToTheKeychainAndRetiresThePlainFile) {
  dir.write("data/session.bin", "plain-old");
  auto s = store(System::macos);
  EXPECT_EQ(s->load_token(), "plain-old");  // no item yet: the file of older releases

  keychain->items[{"Norvane", "session"}] = "";
  EXPECT_EQ(s->load_token(), "plain-old");  // an empty password counts as none

  s->save_token("kc-1");
  s->save_token("kc-2");
  EXPECT_EQ((keychain->items[{"Norvane", "session"}]), "kc-2");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(s->load_token(), "kc-2");

  s->clear_token();
  s->clear_token();  // a missing item and a missing file are no failure
  EXPECT_TRUE(keychain->items.empty());
  EXPECT_EQ(s->load_token(), std::nullopt);
}

TEST_F(TokenStoreTest, MacRefusedDeleteFailsTheClearAfterTheFileIsGone) {
  keychain->items[{"Norvane", "session"}] = "kc-token";
  dir.write("data/session.bin", "plain-old");
  keychain->refuse_delete = true;
  auto s = store(System::macos);
  try {
    s->clear_token();
    FAIL() << "a refused delete passed as done";
  } catch (const platform::KeychainError& e) {
    EXPECT_NE(std::string(e.what()).find("-25308"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("kc-token"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(keychain->deletes, 1);

  keychain->refuse_delete = false;
  EXPECT_NO_THROW(s->clear_token());
  EXPECT_NO_THROW(s->clear_token());  // no item left: no failure
  EXPECT_TRUE(keychain->items.empty());
}

TEST_F(TokenStoreTest, MacRefusedWriteFailsAndWritesNothing) {
  keychain->refuse_write = true;
  auto s = store(System::macos);
  EXPECT_THROW(s->save_token("tok"), platform::KeychainError);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(data / "session.tmp"));
}

TEST_F(TokenStoreTest, MacUnreadableKeychainIsLoggedWithoutTheTokenAndFallsBackToTheFile) {
  test::TempDir logs;
  ASSERT_TRUE(log::setup(logs.path()));
  dir.write("data/session.bin", "file-token");
  keychain->items[{"Norvane", "session"}] = "kc-secret";
  keychain->refuse_read = true;
  EXPECT_EQ(store(System::macos)->load_token(), "file-token");
  log::flush();
  std::string text = test::read_file(logs.path() / "desktop.log");
  EXPECT_NE(text.find("WARNING norv_desktop.secret_store: Anahtar Zinciri okunamadı\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-25308"), std::string::npos);
  EXPECT_EQ(text.find("kc-secret"), std::string::npos);
  EXPECT_EQ(text.find("file-token"), std::string::npos);
}

TEST_F(TokenStoreTest, MacOldFileThatCannotBeRemovedFailsTheSave) {
  fs::create_directories(file / "inner");  // a non-empty folder where the file was
  auto s = store(System::macos);
  EXPECT_THROW(s->save_token("tok"), fs::filesystem_error);
  EXPECT_EQ((keychain->items[{"Norvane", "session"}]), "tok");
}

TEST_F(TokenStoreTest, LinuxKeepsTheTokenPerServerAndRetiresThePlainFile) {
  dir.write("data/session.bin", "plain-old");
  auto a = make_token_store(System::other, data, nullptr, keychain, "https://a.norvane.test");
  auto b = make_token_store(System::other, data, nullptr, keychain, "https://b.norvane.test");
  EXPECT_EQ(a->load_token(), "plain-old");  // nothing stored yet: the plain file
  a->save_token("token-a");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ((keychain->items[{"https://a.norvane.test", "session"}]), "token-a");
  EXPECT_EQ(a->load_token(), "token-a");
  EXPECT_EQ(b->load_token(), std::nullopt) << "another server's token was handed out";
  b->save_token("token-b");
  a->clear_token();
  a->clear_token();  // a missing item is no failure
  EXPECT_EQ(a->load_token(), std::nullopt);
  EXPECT_EQ(b->load_token(), "token-b");
  keychain->items[{"https://b.norvane.test", "session"}] = "caf\xC3\xA9";
  EXPECT_EQ(b->load_token(), std::nullopt);  // not ASCII: no token
}

TEST_F(TokenStoreTest, LinuxRefusalsAreFailuresAndTheReadFallsBackToTheFile) {
  auto s = make_token_store(System::other, data, nullptr, keychain, "https://a.norvane.test");
  keychain->refuse_write = true;
  EXPECT_THROW(s->save_token("tok"), platform::KeychainError);
  keychain->refuse_write = false;
  keychain->items[{"https://a.norvane.test", "session"}] = "kept";
  dir.write("data/session.bin", "plain-token");
  keychain->refuse_delete = true;
  EXPECT_THROW(s->clear_token(), platform::KeychainError);
  EXPECT_FALSE(fs::exists(file)) << "the file stays only until the refused delete is reported";
  keychain->refuse_read = true;
  EXPECT_EQ(s->load_token(), std::nullopt);
  EXPECT_TRUE(s->persistent()) << "a service that refuses still answers; the save says why";
  keychain->refuse_read = false;
  EXPECT_TRUE(s->persistent());
  EXPECT_TRUE(store(System::windows)->persistent());
  EXPECT_TRUE(store(System::macos)->persistent());
}

// Without a Secret Service (or without its binding) the program signs in at
// every start, as it always did there: nothing is saved, a plain file is
// still read, and the log says it once at INFO.
TEST_F(TokenStoreTest, LinuxWithoutASecretServiceSavesNothingAndSaysSoOnce) {
  keychain->absent = true;
  for (auto secrets : {std::shared_ptr<platform::Keychain>(keychain), std::shared_ptr<platform::Keychain>()}) {
    SCOPED_TRACE(secrets ? "unreachable service" : "no binding");
    test::TempDir logs;
    ASSERT_TRUE(log::setup(logs.path()));
    auto s = make_token_store(System::other, data, nullptr, secrets, "https://a.norvane.test");
    EXPECT_EQ(s->load_token(), std::nullopt);
    EXPECT_FALSE(s->persistent()) << "a command can say so before the browser sign-in";
    EXPECT_THROW(s->save_token("tok-secret"), NoProtectedStorage);
    EXPECT_THROW(s->save_token("tok-secret"), NoProtectedStorage);
    EXPECT_FALSE(fs::exists(data / "session.tmp"));
    dir.write("data/session.bin", "plain-token");
    EXPECT_EQ(s->load_token(), "plain-token");
    EXPECT_NO_THROW(s->clear_token());
    EXPECT_FALSE(fs::exists(file));
    log::flush();
    const std::string text = test::read_file(logs.path() / "desktop.log");
    const std::string record = std::string("INFO norv_desktop.secret_store: ") + NO_SECRET_SERVICE + "\n";
    ASSERT_NE(text.find(record), std::string::npos) << text;
    EXPECT_EQ(text.find(record, text.find(record) + 1), std::string::npos) << "said more than once:\n" << text;
    EXPECT_EQ(text.find("tok-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace norv
