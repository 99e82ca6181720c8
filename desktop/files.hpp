#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norv {

// One file picked for sending; never changed after it is made.
struct LocalFile {
  std::string path;
  std::string name;
  std::int64_t size = 0;   // at least 1
  double modified = 0;     // seconds since the epoch
  std::string id;          // 32 lowercase hex digits
};

}  // namespace norv
