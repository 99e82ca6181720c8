#pragma once

// Carries state snapshots from the Controller into the page.
//
//   Controller::render --push(snapshot, stamp)--> latest (replaces a waiting one)
//   thread "norv-ui-push": wait for latest, take it, send(snapshot), repeat
//
// push never waits for the page; a slow page only ever gets the newest state.
// Renders copy the state under the Controller's lock and push after releasing
// it, so two renders may push in the other order: the stamp, taken with the
// copy, lets the pusher drop a copy older than one it already holds or sent.
// The thread "norv-ui-push" is the only one that runs scripts in the page.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/window.hpp"

namespace norv {

using SendSnapshot = std::function<void(const nlohmann::json& snapshot)>;

class UiPusher {
 public:
  // Starts the thread "norv-ui-push" at once. A failing `send` is logged as a
  // WARNING and the next snapshot is tried.
  explicit UiPusher(SendSnapshot send);
  // Closes: the thread ends with the process or on close, never earlier.
  ~UiPusher();
  UiPusher(const UiPusher&) = delete;
  UiPusher& operator=(const UiPusher&) = delete;

  // Keeps `snapshot` as the latest and returns at once; any thread. A
  // snapshot whose `stamp` is not above the newest stamp pushed before is
  // older than what the page has or will get, and is dropped; stamp 0 means
  // unordered and always counts as the newest.
  void push(nlohmann::json snapshot, std::uint64_t stamp = 0);
  // Ends the thread; a snapshot still waiting is never sent.
  void close();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<nlohmann::json> latest;
    std::uint64_t newest_stamp = 0;
    bool closed = false;
  };
  std::shared_ptr<Shared> shared_;
};

// The script that hands `snapshot` to the page: plain ASCII, every other
// character written as a JSON \uXXXX escape (surrogate pairs beyond U+FFFF).
[[nodiscard]] std::string render_script(const nlohmann::json& snapshot);

// `send` for a window: runs render_script in its page without waiting.
[[nodiscard]] SendSnapshot window_sender(std::shared_ptr<Window> window);

}  // namespace norv
