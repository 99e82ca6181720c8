// The Linux token store against a real Secret Service: tests/keyring/in_session
// runs the "WithKeyring" cases beside a gnome-keyring-daemon on a private
// session bus, and the "WithoutSecretService" cases on a bus where nothing
// answers (CTest: SecretService.*).

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "service/secret_store.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

// The items the keyring holds under our schema for `server`, found the way
// any Secret Service client finds them.
int items_for(const std::string& server) {
  SecretSchema schema{};
  schema.name = SECRET_SCHEMA;
  schema.attributes[0] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  GList* found = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "server", server.c_str(),
                                             "account", KEYCHAIN_ACCOUNT, nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  int count = static_cast<int>(g_list_length(found));
  g_list_free_full(found, g_object_unref);
  return count;
}

TEST(WithKeyring, TheTokenOutlivesTheRunPerServerAndSignOutDeletesIt) {
  test::TempDir dir;
  const std::string a = "https://a.norvane.test", b = "http://127.0.0.1:8080";
  system_token_store(dir.path(), a)->save_token("token-a-1");
  system_token_store(dir.path(), a)->save_token("token-a-2");  // replaces: one item
  system_token_store(dir.path(), b)->save_token("token-b");
  EXPECT_EQ(items_for(a), 1);
  EXPECT_EQ(items_for(b), 1);

  // As at the next start: a new store reads it back, each server its own.
  EXPECT_EQ(system_token_store(dir.path(), a)->load_token(), "token-a-2");
  EXPECT_EQ(system_token_store(dir.path(), b)->load_token(), "token-b");
  EXPECT_EQ(system_token_store(dir.path(), "https://c.norvane.test")->load_token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / TOKEN_FILE)) << "the token was written in the clear";

  system_token_store(dir.path(), a)->clear_token();
  EXPECT_EQ(items_for(a), 0);
  EXPECT_EQ(system_token_store(dir.path(), a)->load_token(), std::nullopt);
  EXPECT_EQ(system_token_store(dir.path(), b)->load_token(), "token-b");
  EXPECT_NO_THROW(system_token_store(dir.path(), a)->clear_token());  // nothing left: no failure
}

// A plain "session.bin" left by an older release, or by a run without a
// Secret Service, is moved into the keyring once, as the token of the server
// of that start, and is gone from the disk.
TEST(WithKeyring, ALeftoverPlainFileMovesIntoTheKeyringOnce) {
  test::TempDir dir;
  const std::string a = "https://a.norvane.test", b = "https://b.norvane.test";
  dir.write(TOKEN_FILE, "old-token");
  EXPECT_EQ(system_token_store(dir.path(), a)->load_token(), "old-token");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / TOKEN_FILE));
  EXPECT_EQ(items_for(a), 1);
  EXPECT_EQ(system_token_store(dir.path(), a)->load_token(), "old-token");
  EXPECT_EQ(system_token_store(dir.path(), b)->load_token(), std::nullopt) << "handed to another server";
  system_token_store(dir.path(), a)->clear_token();
  EXPECT_EQ(items_for(a), 0);
}

TEST(WithoutSecretService, NothingIsKeptAndTheLogSaysSoOnceAtInfo) {
  test::TempDir dir;
  ASSERT_TRUE(log::setup(dir.path() / "log"));
  auto store = system_token_store(dir.path() / "data", "https://a.norvane.test");
  EXPECT_EQ(store->load_token(), std::nullopt);
  EXPECT_THROW(store->save_token("token-secret"), NoProtectedStorage);
  EXPECT_NO_THROW(store->clear_token());
  EXPECT_EQ(store->load_token(), std::nullopt);
  log::flush();
  const std::string text = test::read_file(dir.path() / "log" / "desktop.log");
  const std::string record = std::string("INFO norv_desktop.secret_store: ") + NO_SECRET_SERVICE + "\n";
  ASSERT_NE(text.find(record), std::string::npos) << text;
  EXPECT_EQ(text.find(record), text.rfind(record)) << text;
  EXPECT_EQ(text.find("token-secret"), std::string::npos);
  EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
}

}  // namespace
}  // namespace norv
