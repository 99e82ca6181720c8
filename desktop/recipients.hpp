#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace norv {

inline constexpr int MAX_RECIPIENTS = 100;

struct Recipient {
  std::string key;
  std::string label;
  nlohmann::json input;  // the record sent to the service
  int weight = 1;
};

}  // namespace norv
