/*
 * Tests how text messages from the page become calls, how replies travel back, and which addresses
 * the window may load. The channel tests send JSON text to a BridgeChannel built by Fixture, whose
 * handler notes the calls that reach it, while Replies collects the answers and their threads.
 * Accepted calls are answered from other threads, so those tests wait for a count of replies
 * before they compare. The parsing, script and navigation tests call plain functions and need no
 * fixture.
 */
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/bridge_channel.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

using Json = nlohmann::json;

// The replies a channel gave, in the order they came, with the thread of each.
struct Replies {
  // Guards texts and threads, which are filled by whichever thread gives a reply.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  std::vector<std::thread::id> threads;

  // The returned function keeps a pointer to this object, so Replies must outlive every call that
  // was handed a sink.
  BridgeChannel::Reply sink() {
    return [this](std::string text) {
      std::lock_guard lock(mutex);
      texts.push_back(std::move(text));
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  // Blocks until at least count replies have come and returns a copy, so the caller can sort and
  // compare it without the lock.
  std::vector<std::string> wait(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return texts.size() >= count; });
    return texts;
  }
};

// A channel whose operations "echo" (gives its arguments back), "nothing"
// (no result) and "fails" (throws); "secret" exists but is not listed.
struct Fixture {
  std::mutex mutex;
  std::vector<std::string> called;
  Replies replies;

  // The handler points back to this Fixture. The tests declare the Fixture before the channel, so
  // it is destroyed after it.
  BridgeChannel channel(BridgeTransport transport) {
    return BridgeChannel(
        [this](const std::string& name, const Json& args) -> std::optional<Json> {
          {
            // The lock covers only the note and is released before the handler throws or returns.
            // A call is noted as its name followed by its arguments, such as echo[1].
            std::lock_guard lock(mutex);
            called.push_back(name + args.dump());
          }
          if (name == "fails") throw std::runtime_error("boom");
          if (name == "echo") return args;
          return std::nullopt;
        },
        {"echo", "nothing", "fails"}, transport);
  }
};

// Runs one table through parse_bridge_message. A message without args, or with args that are no
// array, still counts as a call with an empty list, but a missing, empty or non-text name refuses
// it.
TEST(BridgeMessageParse, KeepsNameAndArgsAndRefusesWhatIsNoCall) {
  struct Case {
    std::string text;
    BridgeTransport transport;
    bool ok;
    std::string name;
    Json args;
    std::optional<std::int64_t> id;
  };
  const auto webkit = BridgeTransport::webkit_reply;
  const auto web = BridgeTransport::web_message;
  // The web transport needs a whole-number id, so no id, the text "7" and 1.5 are all refused,
  // while webkit calls carry none. The last two rows are refused for their shape: one nests 100000
  // arrays, the other has a single argument that already fills the size limit before the rest of
  // the message is added.
  const Case cases[] = {
      {R"({"name":"echo","args":[1,"a",null]})", webkit, true, "echo", Json::array({1, "a", nullptr}), {}},
      {R"({"name":"echo"})", webkit, true, "echo", Json::array(), {}},
      {R"({"name":"echo","args":{"a":1}})", webkit, true, "echo", Json::array(), {}},
      {R"({"name":"echo","args":[],"id":7})", web, true, "echo", Json::array(), 7},
      {R"({"name":"echo","args":[]})", web, false, "", {}, {}},
      {R"({"name":"echo","args":[],"id":"7"})", web, false, "", {}, {}},
      {R"({"name":"echo","args":[],"id":1.5})", web, false, "", {}, {}},
      {R"({"name":"","args":[]})", webkit, false, "", {}, {}},
      {R"({"name":5})", webkit, false, "", {}, {}},
      {R"(["echo"])", webkit, false, "", {}, {}},
      {"not json", webkit, false, "", {}, {}},
      {R"({"name":"echo","args":)" + test::nested_arrays(test::HOSTILE_DEPTH) + "}", webkit, false, "", {}, {}},
      {R"({"name":"echo","args":[")" + std::string(MAX_BRIDGE_MESSAGE_BYTES, 'x') + R"("]})", webkit, false, "", {}, {}},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, since two of the texts are very long and would flood a failure report.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto message = parse_bridge_message(c.text, c.transport);
    ASSERT_EQ(message.has_value(), c.ok);
    // A refused message holds no value, so there is nothing further to compare.
    if (!c.ok) continue;
    EXPECT_EQ(message->name, c.name);
    EXPECT_EQ(message->args, c.args);
    EXPECT_EQ(message->id, c.id);
  }
}

TEST(BridgeMessageParse, AMessageJustUnderTheSizeLimitIsRead) {
  const std::string head = R"({"name":"echo","args":[")";
  const std::string tail = R"("]})";
  // Pads the argument so that the whole text has exactly the limit's length: the head takes 24
  // bytes and the tail 3, leaving the limit minus 27 for the x's.
  std::string text = head + std::string(MAX_BRIDGE_MESSAGE_BYTES - head.size() - tail.size(), 'x') + tail;
  // Proves the padding sum, so that the next check really tests the limit itself, which is still
  // accepted.
  ASSERT_EQ(text.size(), MAX_BRIDGE_MESSAGE_BYTES);
  EXPECT_TRUE(parse_bridge_message(text, BridgeTransport::webkit_reply).has_value());
}

TEST(BridgeChannelTest, ACallRunsOnAThreadOfItsOwnAndItsResultComesBackAsText) {
  Fixture f;
  auto channel = f.channel(BridgeTransport::webkit_reply);
  channel.receive(R"({"name":"echo","args":["ş",2]})", f.replies.sink());
  channel.receive(R"({"name":"nothing","args":[]})", f.replies.sink());
  auto texts = f.replies.wait(2);
  // The two calls run on threads of their own, so either may answer first. Sorting fixes the
  // order: "[" comes before "n".
  std::sort(texts.begin(), texts.end());
  // Written as ASCII: every host's messaging carries it unchanged.
  EXPECT_EQ(texts, (std::vector<std::string>{"[\"\\u015f\",2]", "null"}));
  // Checks that neither reply was given on the thread that called receive.
  std::lock_guard lock(f.replies.mutex);
  for (auto id : f.replies.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(BridgeChannelTest, UnknownOrMalformedCallsAreAnsweredNullAtOnceAndNeverReachTheProgram) {
  Fixture f;
  auto channel = f.channel(BridgeTransport::webkit_reply);
  // Three ways to be refused: an operation that the handler knows but the channel was not told to
  // allow, text that is no JSON, and a call without a name.
  for (const char* text : {R"({"name":"secret","args":[]})", "{", R"({"args":[]})"}) {
    channel.receive(text, f.replies.sink());
  }
  // Answered on this thread, before receive returned.
  std::lock_guard lock(f.replies.mutex);
  // Read without waiting: had a reply come later from another thread, the list would be too short
  // here.
  EXPECT_EQ(f.replies.texts, (std::vector<std::string>{"null", "null", "null"}));
  for (auto id : f.replies.threads) EXPECT_EQ(id, std::this_thread::get_id());
  // The handler notes a call before it does anything else, so an empty list shows that it never
  // ran.
  std::lock_guard called(f.mutex);
  EXPECT_TRUE(f.called.empty());
}

TEST(BridgeChannelTest, AFailingOperationStillGetsItsOneReply) {
  Fixture f;
  auto channel = f.channel(BridgeTransport::web_message);
  channel.receive(R"({"name":"fails","args":[],"id":3})", f.replies.sink());
  // The result field holds JSON written as text, so a failed call carries the four letters "null"
  // in quotes and not a JSON null. The id 3 of the call comes back as a number.
  EXPECT_EQ(Json::parse(f.replies.wait(1)[0]), (Json{{"id", 3}, {"result", "null"}}));
}

TEST(BridgeChannelTest, WebMessageRepliesCarryTheirCallsIdAndUnanswerableOnesAreDropped) {
  Fixture f;
  auto channel = f.channel(BridgeTransport::web_message);
  channel.receive(R"({"name":"secret","args":[],"id":9})", f.replies.sink());  // refused, still answered
  channel.receive(R"({"name":"echo","args":[]})", f.replies.sink());          // no id: nobody to answer
  channel.receive(R"({"name":"echo","args":[{"k":"v"}],"id":4})", f.replies.sink());
  // Three messages give two replies, since the one without an id gets none.
  auto texts = f.replies.wait(2);
  std::vector<Json> got;
  for (const auto& t : texts) got.push_back(Json::parse(t));
  // The refused call and the echo may be answered in either order, so the replies are put in order
  // of id before the comparison.
  std::sort(got.begin(), got.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(got, (std::vector<Json>{{{"id", 4}, {"result", R"([{"k":"v"}])"}}, {{"id", 9}, {"result", "null"}}}));
  std::lock_guard lock(f.mutex);
  // Only the echo with an id reached the handler; the refused call and the one without an id left
  // no note.
  EXPECT_EQ(f.called, (std::vector<std::string>{R"(echo[{"k":"v"}])"}));
}

// Each script must contain its own host's messaging object and no mention of the other's, so that
// mixing up the two transports fails in both directions.
TEST(BridgePageScript, EachTransportUsesItsOwnMessagingAndNamesEveryOperation) {
  const std::vector<std::string> ops = {"ready", "pick_files"};
  const std::string webkit = bridge_page_script(BridgeTransport::webkit_reply, ops);
  const std::string web = bridge_page_script(BridgeTransport::web_message, ops);
  EXPECT_NE(webkit.find("window.webkit.messageHandlers.norv"), std::string::npos);
  EXPECT_EQ(webkit.find("chrome.webview"), std::string::npos);
  EXPECT_NE(web.find("window.chrome && window.chrome.webview"), std::string::npos);
  EXPECT_EQ(web.find("messageHandlers"), std::string::npos);
  for (const auto* script : {&webkit, &web}) {
    // The operation names stand in the script as one JSON array, in the order given.
    EXPECT_NE(script->find(R"(["ready","pick_files"])"), std::string::npos);
    EXPECT_NE(script->find("norv-bridge-ready"), std::string::npos);
  }
}

TEST(PageNavigation, OnlyThePagesOriginStaysInTheWindow) {
  // The slash at the end matters: without it the longer port 47110 would also begin with the
  // origin's text.
  const std::string origin = "http://127.0.0.1:4711/";
  // Only http and https addresses may leave for the browser, whatever the case of the scheme.
  // Another host name for the same machine counts as outside, and other schemes and an empty
  // address are refused.
  const std::pair<std::string, Navigation> cases[] = {
      {"http://127.0.0.1:4711/index.html", Navigation::allow},
      {"http://127.0.0.1:4711/", Navigation::allow},
      {"http://127.0.0.1:47110/", Navigation::open_outside},
      {"http://127.0.0.1:4711.evil.example/", Navigation::open_outside},
      {"http://localhost:4711/", Navigation::open_outside},
      {"https://norvane.example/t/abc", Navigation::open_outside},
      {"HTTPS://norvane.example/", Navigation::open_outside},
      {"file:///etc/passwd", Navigation::refuse},
      {"javascript:alert(1)", Navigation::refuse},
      {"data:text/html,x", Navigation::refuse},
      {"about:blank", Navigation::refuse},
      {"", Navigation::refuse},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(page_navigation(origin, url), expected);
  }
}

// Adds to page_navigation what asked for the address: a new window, the top frame or a frame
// inside the page.
TEST(FrameNavigation, NoNewWindowAndNoBrowserForAFrameInsideThePage) {
  const std::string origin = "http://127.0.0.1:4711/";
  const std::string own = "http://127.0.0.1:4711/index.html";
  const std::string outside = "https://norvane.example/t/abc";
  struct Case {
    std::string url;
    bool new_window;
    bool top_frame;
    Navigation expected;
  };
  // The same outside address is opened in the browser for the top frame or a new window, but
  // refused for an inner frame, so embedded content cannot start the browser. The page's own
  // address loads in any frame, yet never in a second window. A file address is refused either
  // way.
  const Case cases[] = {
      {own, false, true, Navigation::allow},
      {own, false, false, Navigation::allow},
      {own, true, false, Navigation::refuse},  // the page in a second window
      {outside, false, true, Navigation::open_outside},
      {outside, true, false, Navigation::open_outside},  // a link that asks for a new window
      {outside, false, false, Navigation::refuse},       // a frame inside the page
      {"file:///etc/passwd", false, true, Navigation::refuse},
      {"file:///etc/passwd", true, false, Navigation::refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.new_window ? " new window" : "") + (c.top_frame ? " top frame" : ""));
    EXPECT_EQ(frame_navigation(origin, c.url, c.new_window, c.top_frame), c.expected);
  }
}

}  // namespace
}  // namespace norv
