#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.hpp"

namespace norv {

// The record of one send, kept across its runs, with the marks of the steps done.
struct Delivery {
  std::string workspace_id;
  std::vector<std::shared_ptr<const LocalFile>> files;
  int days = 30;
  std::vector<nlohmann::json> recipients;  // input records
  std::optional<std::string> transfer_id;
  std::optional<std::string> title;
  std::set<std::string> uploaded;
  bool recipients_added = false;
  bool published = false;
  std::optional<std::string> url;
};

}  // namespace norv
