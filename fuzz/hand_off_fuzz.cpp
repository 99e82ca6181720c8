// The hand-off message a later launch sends to the running window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  auto paths = norv::parse_hand_off(message);
  if (!paths) return 0;
  // What was taken is what a sender of those paths would have written.
  nlohmann::json again{{"v", 1}, {"paths", *paths}};
  auto reread = norv::parse_hand_off(again.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  if (!reread || *reread != *paths) std::abort();
  return 0;
}
