// The settings panel's rules in the Controller: what "prefs.json" gives the
// state at start, which values are taken or refused, where a taken value goes
// (the state, the file, the send's speed limit, the file screen's lifetime).

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "fake_window.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

class ControllerSettings : public ::testing::Test {
 protected:
  // Builds a Controller on the fixture's home folder. A given text is written to prefs.json first,
  // because the settings are read during construction. Without a text, a file already there is
  // left alone, so a second call acts like a restart of the program.
  std::shared_ptr<Controller> make(const std::optional<std::string>& prefs_text = std::nullopt) {
    settings::Context ctx;
    ctx.home = home.path();
    ctx.getenv = [](const std::string&) { return std::nullopt; };
    ctx.system = System::other;
    context = ctx;
    if (prefs_text) std::ofstream(settings::data_dir(ctx) / "prefs.json") << *prefs_text;
    ControllerOptions o;
    o.server_url = "https://norvane.test";
    o.settings = ctx;
    o.tokens = std::make_shared<test::NoTokenStore>();
    o.manifest_url = "";
    o.open_url = [](const std::string&) {};
    // The fixture holds the same RateLimit as the uploader options, so a test can read the rate
    // the Controller sets.
    o.uploader.limit = limit;
    auto c = std::make_shared<Controller>(std::move(o));
    c->attach([this](const Json& s) {
      std::lock_guard lock(mutex);
      last = s;
    });
    return c;
  }
  Json pushed() {
    std::lock_guard lock(mutex);
    return last;
  }
  // Reads the file afresh on each call, so it shows what was saved and not what the Controller
  // holds in memory.
  Json prefs() { return settings::load_prefs(context); }

  test::TempDir home;
  settings::Context context;
  std::shared_ptr<RateLimit> limit = std::make_shared<RateLimit>();
  std::mutex mutex;
  Json last;
};

TEST_F(ControllerSettings, PrefsGiveTheStartingSettings) {
  // Each key is judged by itself: in the fourth case the limit 10001 is dropped while the text "7"
  // still gives 7 days. Keys that fail get their default, and a damaged file gives the defaults
  // throughout.
  struct Case {
    const char* what;
    std::optional<std::string> prefs;
    Json settings;
    // What the limiter must hold, in bytes: 2.5 becomes 2.5 * 1024 * 1024 = 2621440. No value
    // means no limit.
    std::optional<double> rate;
  } cases[] = {
      {"no file", std::nullopt, {{"speedLimit", nullptr}, {"defaultDays", 30}, {"notifications", true}}, std::nullopt},
      {"all kept", R"({"uploadLimit": 2.5, "defaultDays": 60, "notifications": false, "workspaceId": "w"})",
       {{"speedLimit", 2.5}, {"defaultDays", 60}, {"notifications", false}}, 2.5 * 1024 * 1024},
      {"out of bounds or of the wrong kind", R"({"uploadLimit": 0, "defaultDays": 45, "notifications": "no"})",
       {{"speedLimit", nullptr}, {"defaultDays", 30}, {"notifications", true}}, std::nullopt},
      {"too fast and a text", R"({"uploadLimit": 10001, "defaultDays": "7"})",
       {{"speedLimit", nullptr}, {"defaultDays", 7}, {"notifications", true}}, std::nullopt},
      {"damaged file", "{", {{"speedLimit", nullptr}, {"defaultDays", 30}, {"notifications", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the folder the case before left behind, so nothing saved there reaches this one.
    std::filesystem::remove_all(home.path() / ".norv-desktop");
    auto controller = make(c.prefs);
    Json s = controller->snapshot();
    EXPECT_EQ(s["settings"], c.settings);
    EXPECT_EQ(s["days"], c.settings["defaultDays"]) << "the file screen starts with the default lifetime";
    // The limiter is shared by all cases, so after the 2.5 case a new Controller without a limit
    // has to clear the old rate.
    EXPECT_EQ(limit->rate(), c.rate);
  }
}

TEST_F(ControllerSettings, ASpeedLimitIsCheckedAppliedAndKept) {
  auto controller = make();
  // The rows build on each other: after a refusal, kept is still the value of the last accepted
  // row, which is why 80 repeats. Rounding to one decimal decides at the low end: "0,04" becomes
  // 0.0 and is refused, 0.123 becomes 0.1 and is taken.
  struct Case {
    Json input;
    std::optional<std::string> error;
    Json kept;  // the state's and the file's value after the call
  } cases[] = {
      {5, std::nullopt, 5.0},
      {"2,5", std::nullopt, 2.5},        // the field's text, Turkish decimal comma
      {" 80 ", std::nullopt, 80.0},
      {"0", SPEED_LIMIT_MESSAGE, 80.0},  // refused: nothing changes
      {-1, SPEED_LIMIT_MESSAGE, 80.0},
      {"hızlı", SPEED_LIMIT_MESSAGE, 80.0},
      {"5 MB", SPEED_LIMIT_MESSAGE, 80.0},
      {10000.5, SPEED_LIMIT_MESSAGE, 80.0},
      {true, SPEED_LIMIT_MESSAGE, 80.0},
      {"0,04", SPEED_LIMIT_MESSAGE, 80.0},  // below the smallest limit once rounded
      {0.123, std::nullopt, 0.1},           // to one decimal
      {"", std::nullopt, nullptr},          // a blank field: no limit
      {12, std::nullopt, 12.0},
      {nullptr, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(controller->set_setting("speedLimit", c.input), c.error);
    EXPECT_EQ(controller->snapshot()["settings"]["speedLimit"], c.kept);
    // "unset" comes back only if the key is missing, so a cleared limit has to be in the file as
    // null.
    EXPECT_EQ(prefs().value(PREF_SPEED_LIMIT, Json("unset")), c.kept);
    if (c.kept.is_number()) {
      ASSERT_TRUE(limit->rate().has_value());
      // For 80 this is 80 * 1024 * 1024 = 83886080.
      EXPECT_DOUBLE_EQ(*limit->rate(), c.kept.get<double>() * 1024 * 1024);
    } else {
      EXPECT_FALSE(limit->rate().has_value());
    }
  }
  EXPECT_EQ(pushed()["settings"]["speedLimit"], nullptr) << "every change is drawn";
}

TEST_F(ControllerSettings, TheDefaultLifetimeIsWhatTheFileScreenOpensWith) {
  auto controller = make(R"({"workspaceId": "ws-1", "other": [1, 2]})");
  EXPECT_EQ(controller->set_setting("defaultDays", 45), std::nullopt);  // not offered: ignored
  // The refusal of 45 gives no message, unlike a bad speed limit, so only the unchanged value
  // shows it.
  EXPECT_EQ(controller->snapshot()["settings"]["defaultDays"], 30);
  EXPECT_EQ(controller->set_setting("defaultDays", 60), std::nullopt);
  EXPECT_EQ(controller->snapshot()["days"], 60) << "the file screen shows it at once";
  EXPECT_EQ(prefs()[PREF_DEFAULT_DAYS], 60);
  EXPECT_EQ(prefs()["other"], Json::array({1, 2})) << "keys the panel does not know survive";

  controller->set_days(7);  // this send only
  controller->set(Json{{"screen", "done"}});
  controller->reset();      // "Yeni gönderim": the next file screen starts from the default again
  // 60 and not 7: set_days changed the lifetime of one send and left the default as it was.
  EXPECT_EQ(controller->snapshot()["days"], 60);

  // A running send keeps the lifetime it was started with.
  controller->set(Json{{"screen", "uploading"}, {"days", 14}});
  // Changed while the screen is "uploading": the new default is stored, but days stays at 14.
  controller->set_setting("defaultDays", 90);
  EXPECT_EQ(controller->snapshot()["days"], 14);
  EXPECT_EQ(controller->snapshot()["settings"]["defaultDays"], 90);

  // Built without a text, so it reads the file the first Controller saved.
  auto again = make();
  EXPECT_EQ(again->snapshot()["days"], 90) << "kept for the next start";
}

TEST_F(ControllerSettings, NotificationsAreASwitchAndUnknownKeysChangeNothing) {
  auto controller = make();
  // The text "no" is not a boolean; it is ignored without a message and the switch stays on.
  EXPECT_EQ(controller->set_setting("notifications", "no"), std::nullopt);
  EXPECT_EQ(controller->snapshot()["settings"]["notifications"], true);
  controller->set_setting("notifications", false);
  EXPECT_EQ(controller->snapshot()["settings"]["notifications"], false);
  EXPECT_EQ(prefs()[PREF_NOTIFICATIONS], false);
  // Taken after the switch was saved, so the comparison below covers a file that already has
  // content.
  const Json before = prefs();
  controller->set_setting("workspaceId", "ws-9");  // not a setting of the panel
  EXPECT_EQ(prefs(), before);
  EXPECT_FALSE(controller->snapshot()["settings"].contains("workspaceId"));
}

}  // namespace
}  // namespace norv
