#pragma once

#include <memory>
#include <optional>
#include <string>

namespace norv {

// One browser sign-in attempt: a one-shot listener on 127.0.0.1 that takes
// the token the service's connect page posts back.
class LoopbackLogin {
 public:
  explicit LoopbackLogin(std::string server_url);
  ~LoopbackLogin();
  LoopbackLogin(const LoopbackLogin&) = delete;
  LoopbackLogin& operator=(const LoopbackLogin&) = delete;

  // Starts listening; returns the connect page's address to open in the browser.
  std::string start();
  // The token, or absent when the time-out passed or the attempt was cancelled.
  std::optional<std::string> wait(double timeout_seconds);
  void cancel();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norv
