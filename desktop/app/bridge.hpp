#pragma once

// The page's way back into the program: each user action is one operation,
// called by name with positional JSON arguments. The web view runs every
// call on a thread of its own; calls may overlap. The page sees operation
// names only, never the Controller or the window.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window.hpp"

namespace norv {

class Controller;

// What the operations reach, with their arguments already converted.
// controller_target() binds every entry to the Controller; tests record.
struct BridgeTarget {
  using Json = nlohmann::json;
  std::function<void()> ready, login, cancel_login, logout;
  std::function<void(const Json&)> search_workspaces, select_workspace, set_days;
  std::function<void(const std::vector<std::string>&)> add_paths;
  std::function<void(const std::string&)> remove_file;
  std::function<void()> start, retry, reset, open_web, open_transfer, resume, discard_resume;
  std::function<void()> update_now, dismiss_update, open_download_page;
  std::function<std::optional<std::string>(const Json&)> add_email;
  std::function<std::optional<std::string>(const std::string&, const Json&)> set_setting;
  std::function<void(const std::string&)> remove_recipient, open_picker;
  std::function<void(const std::string&)> remove_history, open_history;
  std::function<void()> pause, continue_send;
  std::function<void(const Json&)> picker_search, picker_page;
  std::function<void(const std::string&, bool)> picker_toggle;
  std::function<void(bool)> picker_toggle_page;
  std::function<void()> picker_confirm, picker_close;
};

[[nodiscard]] BridgeTarget controller_target(std::shared_ptr<Controller> controller);

class Bridge {
 public:
  explicit Bridge(std::shared_ptr<Controller> controller);
  explicit Bridge(BridgeTarget target);

  // Given once the window exists; before that pick_files and close do nothing.
  void set_window(std::shared_ptr<Window> window);

  // The operation names in their fixed order, for the page's bridge object.
  [[nodiscard]] static const std::vector<std::string>& operations();

  // Runs one operation. `args` is the page's argument list (missing ones
  // count as null). The result goes back to the page: a text or null for
  // add_email, absent for every other operation and for unknown names.
  std::optional<nlohmann::json> call(const std::string& name, const nlohmann::json& args);

 private:
  [[nodiscard]] std::shared_ptr<Window> window() const;

  BridgeTarget target_;
  mutable std::mutex window_mutex_;
  std::weak_ptr<Window> window_;  // the window owns the bridge call
};

// The argument conversions the operations use.
namespace bridge_args {
// False for null, false, zero, and an empty text, list or map.
[[nodiscard]] bool truthy(const nlohmann::json& value);
// A text as itself; anything else as its written form (5 → "5", true → "True").
[[nodiscard]] std::string text(const nlohmann::json& value);
// The value unchanged, or "" when it is not truthy.
[[nodiscard]] nlohmann::json or_empty(const nlohmann::json& value);
}  // namespace bridge_args

}  // namespace norv
