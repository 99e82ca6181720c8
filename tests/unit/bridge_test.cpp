/*
 * Tests how Bridge turns an operation name and a JSON argument list into a call on its target. The
 * fixture fills a BridgeTarget with callbacks that write down what they received, so a test calls
 * the bridge and compares the notes. take empties the notes, which lets one test check several
 * calls in turn. pick_files and close go through a window instead, for which a fake one is set.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "app/bridge.hpp"
#include "fake_window.hpp"

namespace norv {
namespace {

using Json = nlohmann::json;

// A Bridge whose every operation writes what it received, as
// "name(arg, ...)" with JSON arguments in their written form.
class BridgeTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and bridge comes last, so mutex and notes
  // already exist when the callbacks that point at them are handed over.
  BridgeTest() : bridge(recording_target()) {}

  BridgeTarget recording_target() {
    BridgeTarget t;
    // Makes a callback for an operation without arguments. The name is captured by value, because
    // the inner function lives on after this one has returned.
    auto none = [this](std::string name) { return [this, name] { note(name + "()"); }; };
    // Writes the value as JSON, so that a number and a text stay apart in the notes: 60 against
    // "60".
    auto json = [this](std::string name) { return [this, name](const Json& v) { note(name + "(" + v.dump() + ")"); }; };
    // For operations whose argument arrives as text. It is written back in quotes, so remove_file
    // called with the number 5 is noted as remove_file("5").
    auto text = [this](std::string name) {
      return [this, name](const std::string& v) { note(name + "(" + Json(v).dump() + ")"); };
    };
    t.ready = none("ready");
    t.login = none("login");
    t.cancel_login = none("cancel_login");
    t.logout = none("logout");
    t.search_workspaces = json("search_workspaces");
    t.select_workspace = json("select_workspace");
    t.set_days = json("set_days");
    // No operation has this name; pick_files reaches it with the paths chosen in the dialog.
    t.add_paths = [this](const std::vector<std::string>& p) { note("add_paths(" + Json(p).dump() + ")"); };
    t.remove_file = text("remove_file");
    t.start = none("start");
    t.retry = none("retry");
    t.reset = none("reset");
    t.open_web = none("open_web");
    t.open_transfer = none("open_transfer");
    t.resume = none("resume");
    t.discard_resume = none("discard_resume");
    t.update_now = none("update_now");
    t.dismiss_update = none("dismiss_update");
    t.open_download_page = none("open_download_page");
    // Notes the call first and then answers, so a refused address appears in the notes too. Only
    // the text "bad" gives an error; any other value, such as the number 12, is accepted.
    t.add_email = [this](const Json& v) -> std::optional<std::string> {
      note("add_email(" + v.dump() + ")");
      if (v == "bad") return "Geçersiz e-posta adresi.";
      return std::nullopt;
    };
    t.set_setting = [this](const std::string& key, const Json& v) -> std::optional<std::string> {
      note("set_setting(" + Json(key).dump() + "," + v.dump() + ")");
      // Compares with the text "0"; the number 0 would not match.
      if (v == "0") return "Hız sınırı 0,1 ile 10000 MB/sn arasında bir sayı olmalı.";
      return std::nullopt;
    };
    t.remove_recipient = text("remove_recipient");
    t.remove_history = text("remove_history");
    t.open_history = text("open_history");
    t.pause = none("pause");
    t.continue_send = none("continue_send");
    t.open_picker = text("open_picker");
    t.picker_search = json("picker_search");
    t.picker_page = json("picker_page");
    // The key arrives as text and the state as a real boolean, so both conversions have been done
    // before this point.
    t.picker_toggle = [this](const std::string& k, bool on) {
      note("picker_toggle(" + Json(k).dump() + "," + (on ? "true" : "false") + ")");
    };
    t.picker_toggle_page = [this](bool on) { note(std::string("picker_toggle_page(") + (on ? "true" : "false") + ")"); };
    t.picker_confirm = none("picker_confirm");
    t.picker_close = none("picker_close");
    return t;
  }
  void note(std::string s) {
    std::lock_guard lock(mutex);
    notes.push_back(std::move(s));
  }
  // Returns the notes and leaves the list empty, so the next comparison sees only what came after
  // this call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(notes, {});
  }

  std::mutex mutex;
  std::vector<std::string> notes;
  Bridge bridge;
};

// Calls operations with fitting, odd and missing arguments and checks the exact form in which each
// reaches the target.
TEST_F(BridgeTest, ArgumentConversions) {
  struct Case {
    std::string name;
    Json args;
    std::string reached;
  };
  // The rules differ by operation. A query or id turns null, false, 0, an empty array or a missing
  // argument into "", but keeps 17 as a number. A text argument takes Python's spelling, so true
  // becomes "True" and null becomes "None". For a boolean, null, 0, "" and a missing argument are
  // false, while "yes" and 0.5 are true. Surplus arguments are ignored.
  const std::vector<Case> cases = {
      {"ready", Json::array(), "ready()"},
      {"logout", Json::array({"ignored"}), "logout()"},
      {"pause", Json::array(), "pause()"},
      {"continue_send", Json::array({1}), "continue_send()"},
      // a query or id: falsy values become ""
      {"search_workspaces", Json::array({"acme"}), R"(search_workspaces("acme"))"},
      {"search_workspaces", Json::array({nullptr}), R"(search_workspaces(""))"},
      {"search_workspaces", Json::array({false}), R"(search_workspaces(""))"},
      {"search_workspaces", Json::array({0}), R"(search_workspaces(""))"},
      {"search_workspaces", Json::array({0.0}), R"(search_workspaces(""))"},
      {"search_workspaces", Json::array(), R"(search_workspaces(""))"},
      {"select_workspace", Json::array({""}), R"(select_workspace(""))"},
      {"select_workspace", Json::array({Json::array()}), R"(select_workspace(""))"},
      {"select_workspace", Json::array({17}), "select_workspace(17)"},
      {"picker_search", Json::array({nullptr}), R"(picker_search(""))"},
      {"picker_search", Json::array({"ali"}), R"(picker_search("ali"))"},
      // values as received
      {"set_days", Json::array({"14"}), R"(set_days("14"))"},
      {"set_days", Json::array({60}), "set_days(60)"},
      {"picker_page", Json::array({"abc"}), R"(picker_page("abc"))"},
      {"picker_page", Json::array({2}), "picker_page(2)"},
      // turned into text
      {"remove_file", Json::array({5}), R"(remove_file("5"))"},
      {"remove_file", Json::array({"0123abcd"}), R"(remove_file("0123abcd"))"},
      {"remove_file", Json::array({true}), R"(remove_file("True"))"},
      {"remove_file", Json::array({nullptr}), R"(remove_file("None"))"},
      {"remove_recipient", Json::array({"TEAM:7"}), R"(remove_recipient("TEAM:7"))"},
      {"open_picker", Json::array({"USER"}), R"(open_picker("USER"))"},
      {"remove_history", Json::array({"9f"}), R"(remove_history("9f"))"},
      {"open_history", Json::array({42}), R"(open_history("42"))"},
      // text and boolean
      {"picker_toggle", Json::array({42, "x"}), R"(picker_toggle("42",true))"},
      {"picker_toggle", Json::array({"k", 0}), R"(picker_toggle("k",false))"},
      {"picker_toggle", Json::array({"k", ""}), R"(picker_toggle("k",false))"},
      {"picker_toggle", Json::array({"k"}), R"(picker_toggle("k",false))"},
      {"picker_toggle_page", Json::array({"yes"}), "picker_toggle_page(true)"},
      {"picker_toggle_page", Json::array({nullptr}), "picker_toggle_page(false)"},
      {"picker_toggle_page", Json::array({0.5}), "picker_toggle_page(true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    // An operation without an answer gives no value at all, which differs from the JSON null that
    // add_email and set_setting give on success.
    EXPECT_EQ(bridge.call(c.name, c.args), std::nullopt) << "only add_email answers the page";
    // Compares the whole list, so a call that reached the target twice, or reached another
    // callback as well, fails too.
    EXPECT_EQ(take(), std::vector<std::string>{c.reached});
  }
}

TEST_F(BridgeTest, SetSettingPassesKeyAndValueAndAnswersWithTheErrorOrNull) {
  EXPECT_EQ(bridge.call("set_setting", Json::array({"speedLimit", "0"})),
            Json("Hız sınırı 0,1 ile 10000 MB/sn arasında bir sayı olmalı."));
  // The target returned no error, and the page gets a JSON null for that. The null given as the
  // value is passed on unchanged.
  EXPECT_EQ(bridge.call("set_setting", Json::array({"speedLimit", nullptr})), Json(nullptr));
  EXPECT_EQ(bridge.call("set_setting", Json::array({"notifications", false})), Json(nullptr));
  // The key 7 is turned into the text "7", and the missing value arrives as null.
  EXPECT_EQ(bridge.call("set_setting", Json::array({7})), Json(nullptr));
  EXPECT_EQ(take(), (std::vector<std::string>{R"(set_setting("speedLimit","0"))", R"(set_setting("speedLimit",null))",
                                              R"(set_setting("notifications",false))", R"(set_setting("7",null))"}));
}

TEST_F(BridgeTest, AddEmailAnswersWithTheErrorOrNull) {
  EXPECT_EQ(bridge.call("add_email", Json::array({"bad"})), Json("Geçersiz e-posta adresi."));
  EXPECT_EQ(bridge.call("add_email", Json::array({"a@b.co"})), Json(nullptr));
  // Unlike the key of a setting, the address is not turned into text: the number 12 reaches the
  // target as a number.
  EXPECT_EQ(bridge.call("add_email", Json::array({12})), Json(nullptr));
  EXPECT_EQ(take(), (std::vector<std::string>{R"(add_email("bad"))", R"(add_email("a@b.co"))", "add_email(12)"}));
}

TEST_F(BridgeTest, UnknownOperationOrBadArgumentListChangesNothing) {
  // A name that is no operation gives no value and leaves no note.
  EXPECT_EQ(bridge.call("shutdown", Json::array()), std::nullopt);
  // An object in place of the list is read as an empty list. The operation still runs, and its
  // missing argument arrives as the text "None", just as a null does.
  EXPECT_EQ(bridge.call("remove_file", Json::object({{"id", 1}})), std::nullopt);
  EXPECT_EQ(take(), std::vector<std::string>{R"(remove_file("None"))"});
}

TEST_F(BridgeTest, PickFilesAndCloseNeedTheWindow) {
  bridge.call("pick_files", Json::array());
  bridge.call("close", Json::array());
  EXPECT_TRUE(take().empty()) << "no window yet: nothing happens";

  // The test keeps its own reference, to change the dialog's answer and read the window's calls
  // later. The fake starts without paths, which stands for a cancelled dialog.
  auto window = std::make_shared<test::FakeWindow>();
  bridge.set_window(window);
  bridge.call("pick_files", Json::array());
  EXPECT_TRUE(take().empty()) << "a cancelled dialog changes nothing";

  window->dialog_paths = {"/tmp/a b.txt", "/tmp/ç.pdf"};
  bridge.call("pick_files", Json::array());
  // Both paths come in one call and in the dialog's order, with the space and the non-ASCII letter
  // untouched.
  EXPECT_EQ(take(), std::vector<std::string>{R"(add_paths(["/tmp/a b.txt","/tmp/ç.pdf"]))"});

  bridge.call("close", Json::array());
  // The two calls made before set_window are absent: the window saw two dialogs, one cancelled and
  // one answered, and then the close, which arrives as destroy.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"open_files_dialog", "open_files_dialog", "destroy"}));
}

// The comparison covers the order as well as the names, so an operation that is added, removed or
// moved must be changed here too.
TEST(BridgeOperations, NamesInTheirFixedOrder) {
  EXPECT_EQ(Bridge::operations(),
            (std::vector<std::string>{"ready", "login", "cancel_login", "logout", "search_workspaces",
                                      "select_workspace", "set_days", "pick_files", "remove_file", "start", "retry",
                                      "reset", "open_web", "open_transfer", "update_now", "dismiss_update",
                                      "open_download_page", "add_email", "remove_recipient", "open_picker",
                                      "picker_search", "picker_page", "picker_toggle", "picker_toggle_page",
                                      "picker_confirm", "picker_close", "resume", "discard_resume", "set_setting",
                                      "remove_history", "open_history", "pause", "continue_send", "close"}));
}

}  // namespace
}  // namespace norv
