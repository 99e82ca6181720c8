/*
 * Exercises the store returned by make_token_store on all three systems, with a temporary data
 * folder and fakes in place of the system's data protection and keychain. On Windows a saved token
 * is protected and written to a file for its server; on macOS and Linux it becomes a keychain
 * item, and an older plain file is still read when no usable item is found. The tests plant and
 * inspect that stored state directly, so they also pin file names and item keys. Stores built in
 * one test share the fixture's folder and fakes, which lets a new store see what an earlier one
 * saved.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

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
  // Part of the blob's prefix, so changing it makes blobs protected earlier unreadable, as they
  // would be for another account.
  std::string user = "ayse";
  bool refuse = false;
  // Recorded even when the call is refused; unprotect leaves it alone.
  std::string last_entropy;
  // With user "ayse" and entropy "e", the data "A" (0x41) becomes "P|ayse|e|" followed by the byte
  // 0x1b, which is 0x41 ^ 0x5a.
  std::optional<std::string> protect(std::string_view data, std::string_view entropy) override {
    last_entropy = entropy;
    if (refuse) return std::nullopt;
    std::string blob = "P|" + user + "|" + std::string(entropy) + "|";
    for (char c : data) blob += static_cast<char>(c ^ 0x5a);
    return blob;
  }
  // A blob shorter than the prefix compares unequal, since substr cuts at the end, so the second
  // substr never starts past the end. The same XOR restores the data. A blob that is only the
  // prefix gives an empty string, not nullopt.
  std::optional<std::string> unprotect(std::string_view blob, std::string_view entropy) override {
    std::string prefix = "P|" + user + "|" + std::string(entropy) + "|";
    if (blob.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string out;
    for (char c : blob.substr(prefix.size())) out += static_cast<char>(c ^ 0x5a);
    return out;
  }
};

const std::string SERVER = "https://app.norvane.test";

struct TokenStoreTest : ::testing::Test {
  test::TempDir dir;
  // Members are initialised in declaration order: dir has to come before data, and data before the
  // two file paths.
  fs::path data = dir.path() / "data";
  fs::path file = data / "session.bin";  // the version before's file, without a server
  fs::path server_file = token_file(data, SERVER);
  std::shared_ptr<FakeProtection> dpapi = std::make_shared<FakeProtection>();
  std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
  // Each call builds a new store over the same folder and fakes, so a token can pass from one
  // store to the next only through what was really saved.
  std::shared_ptr<TokenStore> store(System s, const std::string& server = SERVER) {
    return make_token_store(s, data, dpapi, keychain, server);
  }
};

// The fixture does not create the data folder, so this also covers loading and clearing before it
// exists.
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
  // Checked before the test calls protect itself below, which would overwrite last_entropy with
  // the expected value.
  EXPECT_EQ(dpapi->last_entropy, "norvane-desktop-session-v1");
  // 26 is the number of visible characters, so no terminating NUL is counted into the entropy.
  EXPECT_EQ(dpapi->last_entropy.size(), 26u);
  // The fake is deterministic, so protecting "second" again gives the exact bytes expected. The
  // second token is shorter than the first, so a leftover tail of the old content would show.
  EXPECT_EQ(test::read_file(server_file), *dpapi->protect("second", PROTECTION_ENTROPY));
  EXPECT_EQ(test::read_file(server_file).find("second"), std::string::npos);
  EXPECT_EQ(fs::directory_iterator(data)->path(), server_file) << "a temporary file was left";
  // Mode 0600: only the owner may read or write the token file.
  EXPECT_EQ(fs::status(server_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store(System::windows)->load_token(), "second");

  s->clear_token();
  s->clear_token();
  EXPECT_FALSE(fs::exists(server_file));
  EXPECT_EQ(s->load_token(), std::nullopt);
}

TEST_F(TokenStoreTest, WindowsRefusedProtectionFailsAndKeepsTheOldFile) {
  auto s = store(System::windows);
  s->save_token("kept");
  // Refusal starts after the first save, so there is an old file that the failed save could
  // damage.
  dpapi->refuse = true;
  try {
    s->save_token("new-token");
    // FAIL() returns from the test body and throws nothing, so an unexpected success does not end
    // up in the catch below.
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
  const std::string blob = test::read_file(server_file);
  fs::remove(server_file);
  struct Case {
    const char* name;
    std::string content;
    std::string reader;
  };
  // The first blob belongs to "ayse" and is read as "mehmet". Its first 5 bytes, "P|ays", do not
  // reach the end of the prefix. The last two blobs unprotect without error, so load_token itself
  // has to turn down a non-ASCII or empty token; the empty one is just the prefix of 2 + 4 + 1 +
  // 26 + 1 = 34 bytes.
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
    // The file without a server gets the same checks as the server's own file. Each is removed
    // after its turn so that it cannot answer for the other.
    for (const fs::path& where : {server_file, file}) {
      std::ofstream(where, std::ios::binary | std::ios::trunc) << c.content;
      dpapi->user = c.reader;
      EXPECT_EQ(s->load_token(), std::nullopt);
      fs::remove(where);
    }
  }
}

TEST_F(TokenStoreTest, WindowsFileSystemFailureLeavesThePreviousToken) {
  auto s = store(System::windows);
  s->save_token("kept");
  // A copy, because replace_extension changes the path it is called on and would alter the
  // fixture's server_file.
  auto temp = server_file;
  fs::create_directory(temp.replace_extension(".tmp"));  // the temporary file cannot be opened
  EXPECT_THROW(s->save_token("new-token"), fs::filesystem_error);
  EXPECT_EQ(s->load_token(), "kept");
}

TEST_F(TokenStoreTest, MacSavesToTheKeychainAndRetiresThePlainFile) {
  // On macOS the item key is "Norvane" and then the server; the Linux tests below expect the
  // server first and then "session".
  keychain->items[{"Norvane", SERVER}] = "";
  dir.write("data/session.bin", "plain-old");
  auto s = store(System::macos);
  EXPECT_EQ(s->load_token(), "plain-old");  // an empty password counts as none: the file of older releases

  s->save_token("kc-1");
  s->save_token("kc-2");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((keychain->items[{"Norvane", SERVER}]), "kc-2");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(s->load_token(), "kc-2");

  s->clear_token();
  s->clear_token();  // a missing item and a missing file are no failure
  EXPECT_TRUE(keychain->items.empty());
  EXPECT_EQ(s->load_token(), std::nullopt);
}

// A refused keychain delete must not stop the plain file from being removed, and must still reach
// the caller as an error. The message carries the status code but not the token.
TEST_F(TokenStoreTest, MacRefusedDeleteFailsTheClearAfterTheFileIsGone) {
  keychain->items[{"Norvane", SERVER}] = "kc-token";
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
  EXPECT_GE(keychain->deletes, 1);

  // Once deletes work again, repeating the clear finishes the job, so a failed clear can be
  // retried.
  keychain->refuse_delete = false;
  EXPECT_NO_THROW(s->clear_token());
  EXPECT_NO_THROW(s->clear_token());  // no item left: no failure
  EXPECT_TRUE(keychain->items.empty());
}

// A refused keychain write must not fall back to a plain file, nor leave a half-made one under the
// temporary name.
TEST_F(TokenStoreTest, MacRefusedWriteFailsAndWritesNothing) {
  keychain->refuse_write = true;
  auto s = store(System::macos);
  EXPECT_THROW(s->save_token("tok"), platform::KeychainError);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(data / "session.tmp"));
}

TEST_F(TokenStoreTest, MacUnreadableKeychainIsLoggedWithoutTheTokenAndFallsBackToTheFile) {
  test::TempDir logs;
  // The log has its own folder, apart from the data folder under test. ASSERT, because the checks
  // below read the file this sets up.
  ASSERT_TRUE(log::setup(logs.path()));
  dir.write("data/session.bin", "file-token");
  keychain->items[{"Norvane", SERVER}] = "kc-secret";
  keychain->refuse_read = true;
  EXPECT_EQ(store(System::macos)->load_token(), "file-token");
  log::flush();
  std::string text = test::read_file(logs.path() / "desktop.log");
  // The newline in the search text requires the line to end right after the message, so the status
  // code is looked for separately.
  EXPECT_NE(text.find("WARNING norv_desktop.secret_store: Anahtar Zinciri okunamadı\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-25308"), std::string::npos);
  EXPECT_EQ(text.find("kc-secret"), std::string::npos);
  EXPECT_EQ(text.find("file-token"), std::string::npos);
}

TEST_F(TokenStoreTest, MacOldFileThatCannotBeRemovedFailsTheSave) {
  // fs::remove deletes an empty folder but fails on one with content, hence the inner folder.
  fs::create_directories(file / "inner");  // a non-empty folder where the file was
  auto s = store(System::macos);
  EXPECT_THROW(s->save_token("tok"), fs::filesystem_error);
  // The keychain item is written before the old file is removed, so the new token is stored even
  // though the save throws.
  EXPECT_EQ((keychain->items[{"Norvane", SERVER}]), "tok");
}

TEST_F(TokenStoreTest, LinuxKeepsTheTokenPerServerAndRetiresThePlainFile) {
  auto a = make_token_store(System::other, data, nullptr, keychain, "https://a.norvane.test");
  auto b = make_token_store(System::other, data, nullptr, keychain, "https://b.norvane.test");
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
  // Planted directly, past save_token. The bytes C3 A9 are both above 0x7F, which is enough for
  // the whole token to be ignored.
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
  // The item "kept" is still there after the refused delete, but it cannot be read and the file is
  // gone, so there is no token to return.
  EXPECT_EQ(s->load_token(), std::nullopt);
  dir.write("data/session.bin", "plain-token");
  EXPECT_EQ(s->load_token(), "plain-token") << "an unreadable keyring falls back to the file";
  EXPECT_TRUE(s->persistent()) << "a service that refuses still answers; the save says why";
  keychain->refuse_read = false;
  EXPECT_TRUE(s->persistent());
  EXPECT_TRUE(store(System::windows)->persistent());
  EXPECT_TRUE(store(System::macos)->persistent());
}

// A token goes only to the service it came from. After a change of the
// server address, the first server's token is not sent to the second, and
// the second's 401 (which clears its session) leaves the first one's alone.
TEST_F(TokenStoreTest, EachServerKeepsATokenOfItsOwnOnEverySystem) {
  // Both addresses contain slashes and cannot serve as file names as they stand; the Windows round
  // passes only if token_file gives them different files.
  const std::string a = "https://a.norvane.test", b = "http://127.0.0.1:8080";
  for (System s : {System::windows, System::macos, System::other}) {
    SCOPED_TRACE(static_cast<int>(s));
    store(s, a)->save_token("token-a");
    EXPECT_EQ(store(s, b)->load_token(), std::nullopt) << "the token of server A was handed to server B";
    // Server b has nothing saved yet, so this clear has to pass quietly and touch nothing of
    // server a.
    store(s, b)->clear_token();
    EXPECT_EQ(store(s, a)->load_token(), "token-a") << "server B's sign-out took server A's session";
    store(s, b)->save_token("token-b");
    EXPECT_EQ(store(s, a)->load_token(), "token-a");
    EXPECT_EQ(store(s, b)->load_token(), "token-b");
    store(s, a)->clear_token();
    EXPECT_EQ(store(s, a)->load_token(), std::nullopt);
    EXPECT_EQ(store(s, b)->load_token(), "token-b");
    store(s, b)->clear_token();
    EXPECT_TRUE(keychain->items.empty());
    // The data folder may never have been made, and fs::is_empty throws on a missing path, so
    // existence is tested first. An empty folder here is also the clean start of the next round.
    EXPECT_TRUE(!fs::exists(data) || fs::is_empty(data));
  }
}

// What the version before kept had no server. It is taken, once, as the
// token of the server that the first start of this version uses (the one it
// was most likely made for): moved to that server's place, and the old copy
// removed, so that no later server is ever handed it.
TEST_F(TokenStoreTest, TheTokenOfTheVersionBeforeMovesToTheServerOfTheFirstStart) {
  const std::string other = "https://other.norvane.test";
  struct Case {
    const char* name;
    System system;
    // Run inside the loop, not while the table is built: three of the cases use the same
    // session.bin and must not see each other's copy.
    std::function<void()> plant;  // the copy as the version before left it
    std::function<bool()> left;   // that copy is still there
  } cases[] = {
      {"Windows: the protected session.bin", System::windows,
       [&] { dir.write("data/session.bin", *dpapi->protect("old-token", PROTECTION_ENTROPY)); },
       [&] { return fs::exists(file); }},
      {"macOS: the Keychain item without a server", System::macos,
       [&] { keychain->items[{"Norvane", "session"}] = "old-token"; },
       [&] { return keychain->items.count({"Norvane", "session"}) > 0; }},
      {"macOS: the plain session.bin of older releases", System::macos,
       [&] { dir.write("data/session.bin", "old-token"); }, [&] { return fs::exists(file); }},
      {"Linux: a leftover plain session.bin", System::other, [&] { dir.write("data/session.bin", "old-token"); },
       [&] { return fs::exists(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    // Loading alone makes the move; no save is involved. The second load below uses a new store
    // and can only find the token in the server's own place.
    EXPECT_EQ(store(c.system)->load_token(), "old-token");
    EXPECT_FALSE(c.left()) << "the copy without a server is still there";
    EXPECT_EQ(store(c.system)->load_token(), "old-token") << "not kept for its server";
    EXPECT_EQ(store(c.system, other)->load_token(), std::nullopt) << "handed to another server";
    // Both macOS cases end up under the same item key, so without this the second would read the
    // token left by the first.
    store(c.system)->clear_token();
    EXPECT_EQ(store(c.system)->load_token(), std::nullopt);
  }
}

// Without a Secret Service (or without its binding) the program signs in at
// every start, as it always did there: nothing is saved, a plain file is
// still read, and the log says it once at INFO.
TEST_F(TokenStoreTest, LinuxWithoutASecretServiceSavesNothingAndSaysSoOnce) {
  keychain->absent = true;
  // The second round passes a null pointer, which must behave like a service that does not answer.
  for (auto secrets : {std::shared_ptr<platform::Keychain>(keychain), std::shared_ptr<platform::Keychain>()}) {
    SCOPED_TRACE(secrets ? "unreachable service" : "no binding");
    test::TempDir logs;
    // Set up before the store is made, so the single record lands in this round's file whichever
    // call writes it.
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
    // ASSERT, because npos + 1 wraps to 0: without a first match the search for a second one would
    // also find nothing and pass.
    ASSERT_NE(text.find(record), std::string::npos) << text;
    EXPECT_EQ(text.find(record, text.find(record) + 1), std::string::npos) << "said more than once:\n" << text;
    EXPECT_EQ(text.find("tok-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace norv
