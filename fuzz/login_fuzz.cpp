// The sign-in listener's request handling: the bytes of one connection, as a
// browser or any local process could send them. "@STATE@" in an input stands
// for the attempt's state, so that inputs can reach a token's acceptance.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/login.hpp"

namespace {

bool accepted(const std::string& reply) { return reply.starts_with("HTTP/1.1 200 "); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  norv::LoopbackLogin login("http://127.0.0.1:1");
  std::string request(reinterpret_cast<const char*>(data), size);
  for (auto at = request.find("@STATE@"); at != std::string::npos; at = request.find("@STATE@", at)) {
    request.replace(at, 7, login.state());
    at += login.state().size();
  }
  // One token per attempt: once one is accepted, the same request again is refused.
  if (accepted(login.answer_bytes(request)) && accepted(login.answer_bytes(request))) std::abort();
  return 0;
}
