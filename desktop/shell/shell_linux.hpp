#pragma once

// "Norvane ile gönder" in the Linux file managers, for the current user:
//
//   GNOME Files  <data>/nautilus/scripts/Norvane ile gönder   (a script, 0755)
//   Dolphin      <data>/kio/servicemenus/DESKTOP_FILE         (a service menu, 0755)
//   Nemo         <data>/nemo/actions/NEMO_FILE                (an action)
//   Thunar       <config>/Thunar/uca.xml                      (one custom action
//                among the user's own, found by its unique id)
//
// <data> is $XDG_DATA_HOME or ~/.local/share, <config> $XDG_CONFIG_HOME or
// ~/.config. Each entry hands every selected file and folder to
// `norvane --send`. register writes all four (a new uca.xml starts from the
// system's default actions when there are any); unregister removes the three
// files and our action (and uca.xml when nothing else was ever in it), and
// nothing else. Pure file work over the paths it
// is given, so it runs and is tested anywhere.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norv::shell_linux {

inline constexpr const char* LABEL = "Norvane ile gönder";
inline constexpr const char* LABEL_EN = "Send with Norvane";
inline constexpr const char* APP_ID = "com.norvane.Desktop";
inline constexpr const char* DESKTOP_FILE = "com.norvane.Desktop.send.desktop";
inline constexpr const char* NEMO_FILE = "com.norvane.Desktop.send.nemo_action";
inline constexpr const char* THUNAR_ID = "com.norvane.Desktop.send";
inline constexpr const char* THUNAR_DEFAULT = "/etc/xdg/Thunar/uca.xml";
inline constexpr const char* GENERATED = "uygulama tarafından üretilir; elle düzenlemeyin";

struct Places {
  std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path thunar_default = THUNAR_DEFAULT;
};

// The user's places: the XDG variables when they hold an absolute path,
// otherwise the folders under `home`.
[[nodiscard]] Places places(const std::filesystem::path& home, const std::optional<std::string>& xdg_data_home,
                            const std::optional<std::string>& xdg_config_home);

[[nodiscard]] std::filesystem::path nautilus_script_path(const Places& p);
[[nodiscard]] std::filesystem::path dolphin_menu_path(const Places& p);
[[nodiscard]] std::filesystem::path nemo_action_path(const Places& p);
[[nodiscard]] std::filesystem::path thunar_actions_path(const Places& p);

// The files' contents for the program at `executable`.
[[nodiscard]] std::string nautilus_script(const std::string& executable);
[[nodiscard]] std::string dolphin_menu(const std::string& executable);
[[nodiscard]] std::string nemo_action(const std::string& executable);
// Our <action> element of uca.xml, ending with a line feed.
[[nodiscard]] std::string thunar_action(const std::string& executable);

// `existing` (the user's uca.xml, or absent) with our action replaced or
// added and every other byte kept. Throws std::runtime_error when the text
// has no "</actions>" to add it to.
[[nodiscard]] std::string with_thunar_action(const std::optional<std::string>& existing, const std::string& executable);
// `existing` without our action; every other byte kept.
[[nodiscard]] std::string without_thunar_action(const std::string& existing);

// A word of a desktop entry's Exec key, quoted where the desktop entry format asks
// (then also escaped for the key's string value).
[[nodiscard]] std::string desktop_exec_word(const std::string& word);

// Throw std::filesystem::filesystem_error or std::runtime_error.
void register_menu(const Places& p, const std::string& executable);
void unregister_menu(const Places& p);

}  // namespace norv::shell_linux
