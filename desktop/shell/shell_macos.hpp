#pragma once

// The Finder Quick Action "Norvane ile gönder": an Automator workflow bundle
// in ~/Library/Services with one "Run Shell Script" action that starts the
// program with --send and the selected items. Pure file work over the
// services it is given, so it runs on any system.
//
// register:   remove "<bundle>.tmp" (failures ignored) → create its
//             Contents (fails when it is still there) → Info.plist →
//             document.wflow (three fresh UUIDs) → remove the old bundle
//             (failures ignored) → rename the temporary folder → refresh.
// unregister: remove the bundle (failures ignored) → refresh.
// ensure_registered: register when the stored script differs from the
//             current one; file-system failures are ignored.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "shell/plist.hpp"

namespace norv::shell_macos {

inline constexpr const char* LABEL = "Norvane ile gönder";
inline constexpr const char* BUNDLE_IDENTIFIER = "com.norvane.desktop.send";
inline constexpr const char* PBS = "/System/Library/CoreServices/pbs";
inline constexpr const char* SCRIPT_COMMENT = "# Norvane Hızlı Eylemi (uygulama tarafından üretilir; elle düzenlemeyin).";

struct Services {
  std::filesystem::path home;        // the user's home folder
  std::vector<std::string> launch;   // launch_command's words
  std::shared_ptr<platform::ProcessRunner> processes;
  std::function<std::string()> new_uuid;  // empty: a random version-4 UUID
  std::filesystem::path pbs = PBS;        // the Services refresher, run when it exists
};

// home/Library/Services/Norvane ile gönder.workflow
[[nodiscard]] std::filesystem::path workflow_path(const std::filesystem::path& home);

// The words that start the program: the running executable's full path
// (inside the application bundle). A development run starts its own built
// executable the same way, so no word is added for it.
[[nodiscard]] std::vector<std::string> launch_command(const std::string& executable);

// The comment line and "nohup {command} --send "$@" >/dev/null 2>&1 &", each
// ending with a line feed; every word of the command shell-quoted.
[[nodiscard]] std::string shell_script(const std::vector<std::string>& launch);

// A random version-4 UUID, hyphenated, upper-case hexadecimal digits.
[[nodiscard]] std::string new_uuid();

[[nodiscard]] plist::Value info_plist();
// `uuids`: InputUUID, OutputUUID and UUID of the action.
[[nodiscard]] plist::Value document(const std::string& script, const std::array<std::string, 3>& uuids);

// The script stored in the bundle's document.wflow, or absent when the file
// is missing, unreadable, no property list or without the expected keys.
[[nodiscard]] std::optional<std::string> installed_script(const std::filesystem::path& workflow);

void register_menu(const Services& services);  // throws std::filesystem::filesystem_error
void unregister_menu(const Services& services);
void ensure_registered(const Services& services);
void refresh_services(const Services& services);

}  // namespace norv::shell_macos
