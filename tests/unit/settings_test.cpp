/*
 * Checks how folders, config values, server and update addresses and preferences are worked out
 * from a Context. The fixture points each folder of that Context into a temporary folder and
 * answers environment lookups from a map, so a test sets the scene by writing files and map
 * entries and then calls the function. Config values are looked up place by place and, for
 * addresses, can be overridden by the environment, while preferences are read, changed and written
 * back as one JSON file. The last test leaves the fixture aside and looks at the Context of the
 * running test program.
 */
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/settings.hpp"
#include "test_support.hpp"

namespace norv::settings {
namespace {

namespace fs = std::filesystem;

// An app folder, a resource root and a home folder in a sandbox, with a
// settable environment. The data folder is home/.norv-desktop.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    ctx.system = System::other;
    ctx.home = tmp.path() / "home";
    ctx.app_dir = tmp.path() / "app";
    ctx.resource_root = tmp.path() / "res";
    // Reads env at the time of each call, so a test may change variables after the Context is
    // built. A missing name gives nullopt and an empty value gives "", which lets the tests tell
    // unset from empty.
    ctx.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  // The app folder and the resource root both take precedence over the data folder.
  void app_config(const std::string& text) { tmp.write("app/config.json", text); }
  void res_config(const std::string& text) { tmp.write("res/config.json", text); }
  void data_config(const std::string& text) { tmp.write("home/.norv-desktop/config.json", text); }
  fs::path prefs_file() const { return ctx.home / ".norv-desktop" / "prefs.json"; }

  test::TempDir tmp;
  std::map<std::string, std::string> env;
  Context ctx;
};

TEST_F(SettingsTest, DataFolderPerSystemIsCreated) {
  struct Case {
    System system;
    // nullopt leaves APPDATA unset; "" sets it to nothing, and both must lead to the folder under
    // home. The macOS and Linux cases set it to show that it is ignored there.
    std::optional<std::string> appdata;
    fs::path expected;  // relative to the sandbox
  };
  const std::vector<Case> cases = {
      {System::windows, "roam", "roam/Norvane"},
      {System::windows, std::nullopt, "home/AppData/Roaming/Norvane"},
      {System::windows, "", "home/AppData/Roaming/Norvane"},
      {System::macos, "roam", "home/Library/Application Support/Norvane"},
      {System::other, "roam", "home/.norv-desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    env.clear();
    // A non-empty value is made absolute inside the sandbox, since data_dir creates the folder it
    // returns.
    if (c.appdata) env["APPDATA"] = c.appdata->empty() ? "" : (tmp.path() / *c.appdata).string();
    ctx.system = c.system;
    EXPECT_EQ(data_dir(ctx), tmp.path() / c.expected);
    EXPECT_TRUE(fs::is_directory(tmp.path() / c.expected));
    EXPECT_EQ(data_dir(ctx), tmp.path() / c.expected) << "an existing folder is fine";
  }
}

TEST_F(SettingsTest, ResourcePathJoinsItsPartsUnderNorvDesktop) {
  EXPECT_EQ(resource_path({"web", "index.html"}, ctx), ctx.resource_root / "norv_desktop" / "web" / "index.html");
}

TEST_F(SettingsTest, ConfigLookupIsPerKeyInPlaceOrder) {
  app_config(R"({"updateUrl": "https://u.example/first.json"})");
  res_config(R"({"serverUrl": "   "})");
  data_config(R"({"serverUrl": "  https://third.example  ", "updateUrl": "https://u.example/third.json"})");
  EXPECT_EQ(config_value("updateUrl", ctx), "https://u.example/first.json");
  // The app file has no serverUrl and the resource file only blanks, so the lookup goes on to the
  // data folder although updateUrl was already settled by the app file.
  EXPECT_EQ(config_value("serverUrl", ctx), "https://third.example") << "blank member passed over, value trimmed";
  EXPECT_EQ(config_value("other", ctx), std::nullopt);

  // Rewriting the file changes the next answer, so values must not be cached between calls.
  res_config(R"({"serverUrl": "https://second.example"})");
  EXPECT_EQ(config_value("serverUrl", ctx), "https://second.example");
}

TEST_F(SettingsTest, BrokenConfigFilesArePassedOverAndABomIsSkipped) {
  struct Case {
    std::string first;
    std::string expected;
  };
  // Every broken file falls through to the data folder's value. The last two cases sit on either
  // side of the nesting limit: the object with 63 nested arrays is read, with 64 it is passed
  // over.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{\"serverUrl\": \"https://bom.example\"}", "https://bom.example"},
      {"{\"serverUrl\": ", "https://data.example"},
      {"[\"serverUrl\"]", "https://data.example"},
      {"{\"serverUrl\": 42}", "https://data.example"},
      {"{\"serverUrl\": \"https://\xFF.example\"}", "https://data.example"},  // not UTF-8
      {"", "https://data.example"},
      {R"({"serverUrl": "https://deep.example", "x": )" + test::nested_arrays(64) + "}", "https://data.example"},
      {R"({"serverUrl": "https://deep.example", "x": )" + test::nested_arrays(63) + "}", "https://deep.example"},
  };
  data_config(R"({"serverUrl": "https://data.example"})");
  for (const auto& c : cases) {
    // Cut to 80 bytes so that the deeply nested cases do not flood the failure message.
    SCOPED_TRACE(c.first.substr(0, 80));
    app_config(c.first);
    EXPECT_EQ(config_value("serverUrl", ctx), c.expected);
  }
}

TEST_F(SettingsTest, ValidateServerUrl) {
  const std::string https = "Sunucu adresi https ile başlamalı.";
  const std::string root = "Sunucu adresi yalnız kök adres olmalı (ör. " + std::string(DEFAULT_SERVER_URL) + ").";
  struct Case {
    std::string input;
    std::string result;  // the origin, or the failure's message
  };
  const std::vector<Case> cases = {
      {"https://files.example.com", "https://files.example.com"},
      {"  https://files.example.com/  ", "https://files.example.com"},
      {"HTTPS://Files.Example.com:8443", "HTTPS://Files.Example.com:8443"},
      {"http://localhost", "http://localhost"},
      {"http://LOCALHOST:8080/", "http://LOCALHOST:8080"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"http://files.example.com", https},
      {"http://127.0.0.2", https},
      {"ftp://files.example.com", https},
      {"files.example.com", https},
      {"", https},
      {"   ", https},
      {"http://", https},  // no host, so not local: the scheme check comes first
      {"https://files.example.com/api", root},
      {"https://files.example.com//", root},
      {"https://files.example.com?x=1", root},
      {"https://files.example.com/#top", root},
      {"https://", root},
      {"https:files.example.com", root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      // One expected string serves both outcomes: a message never equals an origin, so an address
      // wrongly accepted or wrongly refused fails the comparison either way.
      EXPECT_EQ(validate_server_url(c.input), c.result);
    } catch (const InvalidServerUrl& e) {
      EXPECT_EQ(e.what(), c.result);
    }
  }
}

TEST_F(SettingsTest, ServerUrlSources) {
  EXPECT_EQ(server_url(ctx), DEFAULT_SERVER_URL);

  app_config(R"({"serverUrl": "https://config.example/"})");
  EXPECT_EQ(server_url(ctx), "https://config.example");

  env["NORV_SERVER_URL"] = "";
  EXPECT_EQ(server_url(ctx), "https://config.example") << "an empty variable counts as unset";

  env["NORV_SERVER_URL"] = "http://localhost:9000";
  EXPECT_EQ(server_url(ctx), "http://localhost:9000");

  // Blanks are not empty, so the variable is used, trimmed to nothing and refused, instead of
  // giving way to the valid config address.
  env["NORV_SERVER_URL"] = "   ";
  EXPECT_THROW(
      try { (void)server_url(ctx); } catch (const InvalidServerUrl& e) {
        EXPECT_STREQ(e.what(), "Sunucu adresi https ile başlamalı.");
        // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its message
        // has been checked.
        throw;
      },
      InvalidServerUrl);

  env.erase("NORV_SERVER_URL");
  // The first value found is the one validated. The good address in the data folder must not hide
  // the bad one in the app folder.
  app_config(R"({"serverUrl": "http://config.example"})");
  data_config(R"({"serverUrl": "https://fine.example"})");
  EXPECT_THROW((void)server_url(ctx), InvalidServerUrl) << "no fallback after a failed validation";
}

TEST_F(SettingsTest, UpdateUrlSources) {
  EXPECT_EQ(update_url(ctx), std::nullopt) << "a development run never updates itself";
  ctx.installed = true;
  EXPECT_EQ(update_url(ctx), DEFAULT_MANIFEST_URL);

  // server_url would refuse this plain http address; update_url returns it as it is.
  data_config(R"({"updateUrl": "http://anything/latest.json"})");
  EXPECT_EQ(update_url(ctx), "http://anything/latest.json") << "not validated here";
  // The variable keeps its blanks, whereas values from the config files are trimmed.
  env["NORV_UPDATE_URL"] = " raw ";
  EXPECT_EQ(update_url(ctx), " raw ");
}

TEST_F(SettingsTest, DataFolderThatCannotBeMadeFailsLookupsButNotPrefs) {
  // A regular file in place of the home folder makes creating any folder below it fail.
  tmp.write("home", "a file where the home folder should be");
  EXPECT_THROW(data_dir(ctx), fs::filesystem_error);
  EXPECT_THROW((void)config_value("serverUrl", ctx), fs::filesystem_error);
  EXPECT_THROW((void)server_url(ctx), fs::filesystem_error);

  app_config(R"({"serverUrl": "https://app.example"})");
  EXPECT_EQ(server_url(ctx), "https://app.example") << "the data folder is only made when needed";

  // Preferences treat the same failure as harmless: loading gives an empty object, and saving
  // gives up without an exception.
  EXPECT_EQ(load_prefs(ctx), nlohmann::json::object());
  EXPECT_NO_THROW(save_prefs({{"workspaceId", "w"}}, ctx));
  EXPECT_NO_THROW(set_pref("workspaceId", "w", ctx));
}

TEST_F(SettingsTest, PrefsKeepKeysTheyDoNotKnow) {
  EXPECT_EQ(load_prefs(ctx), nlohmann::json::object());
  tmp.write("home/.norv-desktop/prefs.json", R"({"future": {"a": [1, 2]}, "workspaceId": "old"})");
  // set_pref changes one member and writes the whole object back, so members it does not know have
  // to survive the round trip.
  set_pref("workspaceId", "w-2", ctx);
  set_pref("updateAttempt", "1.0.8", ctx);
  auto prefs = load_prefs(ctx);
  EXPECT_EQ(prefs["future"], nlohmann::json::parse(R"({"a": [1, 2]})"));
  EXPECT_EQ(prefs["workspaceId"], "w-2");
  EXPECT_EQ(prefs["updateAttempt"], "1.0.8");

  auto text = test::read_file(prefs_file());
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line without a line end";
  EXPECT_EQ(nlohmann::json::parse(text), prefs);
}

TEST_F(SettingsTest, UnreadablePrefsReadAsEmptyAndTheNextSaveReplacesThem) {
  // Unlike the config files, preferences with a byte order mark are not read. The "keep" member of
  // the first case is therefore lost on the next save.
  const std::vector<std::string> broken = {
      "\xEF\xBB\xBF{\"workspaceId\": \"bom\", \"keep\": 1}",
      "[{\"workspaceId\": \"array\"}]",
      "{\"workspaceId\": ",
      "\"text\"",
      R"({"workspaceId": "deep", "x": )" + test::nested_arrays(test::HOSTILE_DEPTH) + "}",
  };
  for (const auto& content : broken) {
    SCOPED_TRACE(content.substr(0, 80));
    tmp.write("home/.norv-desktop/prefs.json", content);
    EXPECT_EQ(load_prefs(ctx), nlohmann::json::object());
    set_pref("workspaceId", "w", ctx);
    EXPECT_EQ(nlohmann::json::parse(test::read_file(prefs_file())), (nlohmann::json{{"workspaceId", "w"}}));
  }
}

TEST(SettingsCurrent, DevelopmentRunFindsThePageInTheBuildsResourceFolder) {
  auto ctx = current();
  if (ctx.system == System::windows) GTEST_SKIP() << "the Windows build has no window and lays out no page";
  EXPECT_FALSE(ctx.installed);
  EXPECT_TRUE(fs::is_directory(app_dir(ctx) / "desktop")) << app_dir(ctx);
  // read_symlink returns the link's target as stored, without resolving it, so the link itself has
  // to hold this exact path.
  EXPECT_EQ(fs::read_symlink(ctx.resource_root / "norv_desktop" / "web"), app_dir(ctx) / "desktop" / "web");
}

}  // namespace
}  // namespace norv::settings
