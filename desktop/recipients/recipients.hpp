#pragma once

// Recipients of a send: typed e-mail addresses and rows picked from the
// workspace's teams, active members and recent contacts. Pure logic, no
// state: the Controller (app_recipients.cpp) keeps the list and the picker.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace norv {

inline constexpr int MAX_RECIPIENTS = 100;  // largest total weight of one send's recipients
inline constexpr int PAGE_SIZE = 20;        // rows per page of a picker list
// The form of a typed address, matched against the whole trimmed text.
inline constexpr const char* EMAIL = R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)";
inline constexpr std::array<std::string_view, 3> KINDS = {"TEAM", "USER", "RECENT"};

struct Recipient {
  std::string key;        // "team:{id}", "user:{userId}" or "email:{address in lower case}"
  std::string label;      // what the window's recipient list shows
  nlohmann::json input;   // the record sent to the service
  int weight = 1;         // how many it counts for against MAX_RECIPIENTS
};

// One row of the picker list.
struct Row {
  Recipient recipient;
  std::string primary;
  std::string secondary;
  bool disabled = false;
};

// The picker's texts for one kind.
struct Copy {
  const char* title;        // heading
  const char* search;       // hint of the search field
  const char* description;  // line under the heading
  const char* empty;        // shown when the list has no rows
};

// A row of the service's list without a field it always sends.
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[nodiscard]] bool is_kind(std::string_view kind);

// The texts of a kind; "TEAM", "USER", and "RECENT" for any other kind.
[[nodiscard]] const Copy& copy_of(std::string_view kind);

// The recipient of a typed text, or absent when it is no acceptable address:
// white space at both ends, then trailing "," and ";", then white space again
// are removed; the rest must match EMAIL and have at most 254 characters.
[[nodiscard]] std::optional<Recipient> email_recipient(std::string_view typed);

struct ListRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;  // in this order
};

// One page (from 1) of a kind's list: page, limit, q (when not empty), and
// status "ACTIVE" (teams, members) or registered "ALL" (recent contacts).
[[nodiscard]] ListRequest list_request(std::string_view kind, std::string_view workspace_id, std::string_view search,
                                       long long page);

// The picker rows of a list answer's `items`, in the service's order. A null
// `items` gives none; RowError for items that are not a list or a row that
// lacks a required field.
[[nodiscard]] std::vector<Row> rows_from(std::string_view kind, const nlohmann::json& items);

// The sum of the weights (0 for none).
[[nodiscard]] int total_weight(const std::vector<Recipient>& recipients);

}  // namespace norv
