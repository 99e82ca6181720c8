#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system.hpp"
#include "base/version.hpp"

// Development run and installed build
// ------------------------------------
// Whether this is the installed build is fixed when the program is built:
// packaging builds configure with -DNORV_PACKAGED=ON, every other build of
// the source tree is a development run. A packaged executable stays the
// installed build wherever it is copied; a build out of the tree never
// updates itself, whatever folder it runs from.
//
//             app folder                        resource root
// installed   the executable's folder (links    the executable's folder
//             resolved)                         (macOS: the bundle's Resources)
// installed,  <prefix>/lib/norvane, <prefix>    <prefix>/share/norvane, holding
// Linux       the executable's folder's parent  web/ and cacert.pem itself
//             (/usr for /usr/bin/norvane)
// development the source tree's root (the       the CMake build folder, where
//             folder holding desktop/)          the build lays out
//                                               norv_desktop/web -> desktop/web
//
// Every function reads its sources again on each call; nothing is cached.
namespace norv::settings {


inline constexpr const char* DEFAULT_SERVER_URL = "https://app.norvane.com";
inline constexpr const char* DEFAULT_MANIFEST_URL = "https://www.norvane.com/desktop-apps/latest.json";
inline const std::vector<int> EXPIRY_DAYS = {7, 14, 30, 60, 90};
inline constexpr int DEFAULT_EXPIRY_DAYS = 30;

// Everything the settings read about their surroundings. `current()` fills it
// from the running process; tests build their own.
struct Context {
  System system = running_system();
  std::function<std::optional<std::string>(const std::string&)> getenv;  // absent when unset
  std::filesystem::path home;           // the user's home folder
  std::filesystem::path app_dir;        // see app_dir()
  std::filesystem::path resource_root;  // see resource_path()
  std::string resource_folder = "norv_desktop";  // below the root; empty on installed Linux
  bool installed = false;               // installed build, not a development run
};

[[nodiscard]] Context current();

// The server address failed validation; what() is the user's message.
inline constexpr const char* URL_SCHEME_MESSAGE = "Sunucu adresi https ile başlamalı.";

class InvalidServerUrl : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The per-user data folder, created with its parents on every call.
// Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path data_dir(const Context& ctx = current());
[[nodiscard]] std::filesystem::path app_dir(const Context& ctx = current());
// resource root / resource folder ("norv_desktop") / parts...
[[nodiscard]] std::filesystem::path resource_path(const std::vector<std::string>& parts,
                                                  const Context& ctx = current());

// The trimmed, non-empty text of `key` from the first config.json that has it.
std::optional<std::string> config_value(const std::string& key, const Context& ctx = current());
// The validated origin without a trailing "/"; throws InvalidServerUrl.
std::string validate_server_url(const std::string& text);
std::string server_url(const Context& ctx = current());
std::optional<std::string> update_url(const Context& ctx = current());

// Never fail: a broken or missing file is an empty object; a failed save is ignored.
[[nodiscard]] nlohmann::json load_prefs(const Context& ctx = current());
void save_prefs(const nlohmann::json& prefs, const Context& ctx = current());
// What every writer of a preference does: load, set its one key, save the
// whole map, so keys it does not know survive. Holds the lock file
// "prefs.json.lock" meanwhile (another window's change goes first; without
// the lock nothing is saved), and the file is replaced whole (a temporary
// file and one rename), so that a window that reads it never meets half of it.
void set_pref(const std::string& key, const nlohmann::json& value, const Context& ctx = current());

}  // namespace norv::settings
