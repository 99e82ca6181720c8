#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "light/instance.hpp"
#include "platform/peer_user.hpp"

namespace norv {

// The form of an acceptable token: 1 to 200 of A-Z a-z 0-9 _ -.
inline constexpr const char* TOKEN = "^[A-Za-z0-9_-]{1,200}$";
inline constexpr std::size_t MAX_TOKEN = 200;
// Whether `t` has the form TOKEN.
[[nodiscard]] bool token_form(std::string_view t);
inline constexpr std::size_t MAX_BODY = 4096;  // largest accepted request body, bytes
inline constexpr double IDLE_TIMEOUT = 10;     // seconds any read or write may wait

struct LoginOptions {
  // Seconds any read or write on a connection may wait. The wait for a first
  // request on a new connection counts in whole seconds (at least one).
  double idle_timeout = IDLE_TIMEOUT;
  // Sets exclusive address use on the listener's socket before it is bound;
  // false when the system refuses. An empty one counts as the default.
  std::function<bool(SocketHandle socket)> exclusive_address_use = set_exclusive_address_use;
  // Whether an accepted connection comes from a process of this user; any
  // other is closed unanswered (the connect address is on the browser's
  // command line, which every local user can read). Empty: the system's check.
  platform::SameUserCheck same_user = {};
};

// One browser sign-in attempt: a one-shot listener on 127.0.0.1 that takes
// the token the service's connect page posts back.
//
//   made (state drawn) --start--> listening --token accepted / cancel--> done
//        --wait's time-out or done--> "norv-login-stop" runs stop --> closed
//
// Threads: `start` on the caller; the accept loop "norv-login" and one
// unnamed thread per connection; `wait` on the caller's background thread;
// `cancel` and `stop` from any thread but the accept loop's. Nothing is
// logged per request (a refused connection of another user: one WARNING
// without the request), and the token never reaches a page or a failure text.
class LoopbackLogin {
 public:
  explicit LoopbackLogin(std::string server_url);
  LoopbackLogin(std::string server_url, LoginOptions options);
  ~LoopbackLogin();  // stops the listener
  LoopbackLogin(const LoopbackLogin&) = delete;
  LoopbackLogin& operator=(const LoopbackLogin&) = delete;

  // Binds and starts listening; returns the connect page's address,
  // "{server}/desktop/connect?port={port}&state={state}". Called once.
  // Throws std::runtime_error when no port could be bound, or when exclusive
  // address use could not be set (then nothing listens).
  std::string start();
  // The token, or absent when the time-out passed or the attempt was
  // cancelled. Returns as soon as the attempt is done, and leaves the closing
  // of the listener to a "norv-login-stop" thread.
  std::optional<std::string> wait(double timeout_seconds);
  // Ends the attempt: a pending `wait` returns at once.
  void cancel();
  // Closes the listener; a second call, or one before `start`, does nothing.
  void stop();

  // The state the connect page must post back (it is part of start's address).
  [[nodiscard]] const std::string& state() const;
  // Answers the bytes of one connection as the listener would, without a
  // socket, and returns the reply's bytes. A token it accepts ends the
  // attempt as one posted over the socket does.
  std::string answer_bytes(std::string_view request);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace norv
