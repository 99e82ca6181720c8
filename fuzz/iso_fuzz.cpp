// parse_iso: the expiry times of signed part addresses come from the service.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "send/uploader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  double seconds;
  try {
    seconds = norv::parse_iso(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (!std::isfinite(seconds)) std::abort();
  // Any time of years 1970 to 9999 reads back from its own text to the
  // millisecond: iso truncates to one, and far from 1970 a double holds a
  // microsecond count only to some tens of them.
  if (seconds >= 0 && seconds < 253402300799.0) {
    double again = norv::parse_iso(norv::iso(seconds));
    if (std::fabs(again - seconds) > 0.0011) std::abort();
  }
  return 0;
}
