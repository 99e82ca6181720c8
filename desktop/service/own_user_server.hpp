#pragma once

// An HTTP server on loopback that serves processes of this user only. A
// loopback port is open to every user of the machine: another user's
// connection is closed at once, unread and without a reply, and a WARNING
// (without anything of the request) goes to the log.
//
// Per connection: the peer check → up to the keep-alive count of requests,
// each read and written with the server's read time-out, until a reply says
// "Connection: close" → the sending side ends, what the peer still sends is
// read and dropped (LINGER_BYTES, LINGER_SECONDS at most) → close, so that a
// reply sent before the request was read whole never ends in a reset.

#include <httplib.h>

#include <string>

#include "platform/peer_user.hpp"

namespace norv {

using platform::SameUserCheck;

inline constexpr std::size_t LINGER_BYTES = 262144;
inline constexpr double LINGER_SECONDS = 2.0;

class OwnUserServer : public httplib::Server {
 public:
  // `log_module` names the logger of the refusal's WARNING; `same_user`
  // tells whether an accepted connection's peer is a process of this user.
  explicit OwnUserServer(std::string log_module, SameUserCheck same_user = {});

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::string log_module_;
  SameUserCheck same_user_;
};

}  // namespace norv
