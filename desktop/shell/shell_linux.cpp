/*
 * Generates and installs the send entries of four Linux file managers, and removes them again.
 * Three entries are files of their own, built as text and written whole; the fourth is one element
 * edited into Thunar's shared uca.xml. register_menu and unregister_menu take their paths from the
 * same Places, so both must be given the same one to meet the same files. In uca.xml the unique id
 * marks our element, and find_our_action relies on it for both replacing and removing.
 */
#include "shell/shell_linux.hpp"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/files.hpp"
#include "base/shell_quote.hpp"

namespace norv::shell_linux {

namespace {

namespace fs = std::filesystem;

constexpr const char* ACTIONS_END = "</actions>";
constexpr const char* EMPTY_ACTIONS = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n";
constexpr const char* DESCRIPTION = "Seçilen dosya ve klasörleri Norvane ile gönderir";

// Going through u8string marks the bytes as UTF-8, which the label's Turkish letters need.
fs::path path_of(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// A key file's string value: backslashes, leading blanks and line breaks
// escaped the way GLib and KDE read them back.
std::string key_value(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == ' ' && i == 0) {
      out += "\\s";
    } else {
      out += c;
    }
  }
  return out;
}

// Applied after shell quoting, because the XML reader undoes its layer first and the shell then
// sees its own quotes again.
std::string xml_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Written whole to a temporary file beside it, then renamed over it.
void replace_file(const fs::path& path, const std::string& bytes, fs::perms mode) {
  fs::create_directories(path.parent_path());
  fs::path temp = path;
  // Beside the target, so the rename stays within one file system and replaces the old file in one
  // step.
  temp += ".norvane-tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, since buffered bytes may fail to reach the disk only now; a failed
    // close also sets the stream's error state.
    out.close();
    if (!out) throw fs::filesystem_error("cannot write", temp, std::make_error_code(std::errc::io_error));
  }
  // Set before the rename, so the file never appears at its final path with the wrong mode.
  fs::permissions(temp, mode);
  fs::rename(temp, path);
}

// Mode 0755.
constexpr fs::perms EXECUTABLE = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
// Mode 0644.
constexpr fs::perms READABLE = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read;

// Where our action starts and ends in `text` (its line feed included), or absent.
std::optional<std::pair<std::size_t, std::size_t>> find_our_action(const std::string& text) {
  const std::string id = std::string("<unique-id>") + THUNAR_ID + "</unique-id>";
  std::size_t from = 0;
  while (true) {
    std::size_t start = text.find("<action>", from);
    if (start == std::string::npos) return std::nullopt;
    std::size_t end = text.find("</action>", start);
    // An action that is never closed ends the search as if ours were absent.
    if (end == std::string::npos) return std::nullopt;
    end += std::string_view("</action>").size();
    // The id must lie within this one element, so a neighbour's action is never taken for ours.
    if (text.substr(start, end - start).find(id) != std::string::npos) {
      // thunar_action ends with a line feed, so taking it along leaves no blank line after a
      // removal.
      if (end < text.size() && text[end] == '\n') ++end;
      return std::make_pair(start, end);
    }
    from = end;
  }
}

}  // namespace

Places places(const fs::path& home, const std::optional<std::string>& xdg_data_home,
              const std::optional<std::string>& xdg_config_home) {
  Places p;
  // Unset, empty and relative values all fall back to the folder under home, as the XDG base
  // directory rules ask.
  auto absolute = [](const std::optional<std::string>& v) { return v && !v->empty() && v->front() == '/'; };
  p.data_home = absolute(xdg_data_home) ? path_of(*xdg_data_home) : home / ".local" / "share";
  p.config_home = absolute(xdg_config_home) ? path_of(*xdg_config_home) : home / ".config";
  return p;
}

fs::path nautilus_script_path(const Places& p) { return p.data_home / "nautilus" / "scripts" / path_of(LABEL); }
fs::path dolphin_menu_path(const Places& p) { return p.data_home / "kio" / "servicemenus" / DESKTOP_FILE; }
fs::path nemo_action_path(const Places& p) { return p.data_home / "nemo" / "actions" / NEMO_FILE; }
fs::path thunar_actions_path(const Places& p) { return p.config_home / "Thunar" / "uca.xml"; }

// Applies three layers, which a reader undoes in reverse: quoting, percent doubling, then string
// escaping. The word /opt/a $b holds a blank and a dollar, so it becomes "/opt/a \$b", and
// key_value then doubles the backslash to give "/opt/a \\$b".
std::string desktop_exec_word(const std::string& word) {
  // A word with any of the reserved characters goes in double quotes, in
  // which ", `, $ and \ take a backslash.
  static constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (word.find_first_of(RESERVED) == std::string::npos) {
    quoted = word;
  } else {
    quoted = "\"";
    for (char c : word) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;  // a literal percent sign is written twice
  for (char c : quoted) {
    out += c;
    // A single percent sign would start a field code such as %F, so 100% is written as 100%%.
    if (c == '%') out += '%';
  }
  return key_value(out);
}

// The quoted "$@" passes each selected path as one argument, even with blanks in it, and exec lets
// the program take the shell's place.
std::string nautilus_script(const std::string& executable) {
  return std::string("#!/bin/sh\n") + "# " + LABEL + " (" + GENERATED + ").\n" + "exec " + shell_quote(executable) +
         " --send \"$@\"\n";
}

// %F stands as a word of its own, outside any quotes, so that it expands to one argument per
// selected file. The action name "send" must match in the Actions key and in the group header.
std::string dolphin_menu(const std::string& executable) {
  return std::string("# ") + LABEL + " (" + GENERATED + ").\n" +
         "[Desktop Entry]\n"
         "Type=Service\n"
         "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
         "MimeType=all/all;\n"
         "Actions=send;\n"
         "X-KDE-Priority=TopLevel\n"
         "\n"
         "[Desktop Action send]\n"
         "Name=" + LABEL + "\n" +
         "Name[tr]=" + LABEL + "\n" +
         "Name[en]=" + LABEL_EN + "\n" +
         "Icon=" + APP_ID + "\n" +
         "Exec=" + desktop_exec_word(executable) + " --send %F\n";
}

// The program is quoted for a shell first and escaped as a key file string second, because the key
// file is parsed before the command is run.
std::string nemo_action(const std::string& executable) {
  return std::string("# ") + LABEL + " (" + GENERATED + ").\n" +
         "[Nemo Action]\n"
         "Name=" + LABEL + "\n" +
         "Name[en]=" + LABEL_EN + "\n" +
         "Comment=" + DESCRIPTION + "\n" +
         "Exec=" + key_value(shell_quote(executable)) + " --send %F\n" +
         "Icon-Name=" + APP_ID + "\n" +
         "Selection=notnone\n"
         "Extensions=any;\n";
}

// The unique-id line must keep the exact form that find_our_action searches for, with no blanks
// inside, or later calls would add a second action instead of replacing this one.
std::string thunar_action(const std::string& executable) {
  return std::string("<action>\n") +
         "\t<icon>" + APP_ID + "</icon>\n" +
         "\t<name>" + LABEL + "</name>\n" +
         "\t<submenu></submenu>\n" +
         "\t<unique-id>" + THUNAR_ID + "</unique-id>\n" +
         "\t<command>" + xml_text(shell_quote(executable)) + " --send %F</command>\n" +
         "\t<description>" + DESCRIPTION + "</description>\n" +
         "\t<range>*</range>\n"
         "\t<patterns>*</patterns>\n"
         "\t<directories/>\n"
         "\t<audio-files/>\n"
         "\t<image-files/>\n"
         "\t<other-files/>\n"
         "\t<text-files/>\n"
         "\t<video-files/>\n"
         "</action>\n";
}

// Any earlier action of ours is dropped first, so registering again updates the program path
// without making duplicates. The new one goes right before the last closing tag: with
// EMPTY_ACTIONS, between its second and third lines.
std::string with_thunar_action(const std::optional<std::string>& existing, const std::string& executable) {
  std::string text = existing ? without_thunar_action(*existing) : std::string(EMPTY_ACTIONS);
  std::size_t end = text.rfind(ACTIONS_END);
  if (end == std::string::npos) throw std::runtime_error("Thunar'ın uca.xml dosyası okunamadı (</actions> yok)");
  return text.insert(end, thunar_action(executable));
}

// Loops until none is found, so several copies are all removed; each pass shortens the text, so it
// ends.
std::string without_thunar_action(const std::string& existing) {
  std::string text = existing;
  while (auto found = find_our_action(text)) text.erase(found->first, found->second - found->first);
  return text;
}

// Writes the three separate files first and uca.xml last. A failure throws at once, and entries
// written before it stay in place.
void register_menu(const Places& p, const std::string& executable) {
  replace_file(nautilus_script_path(p), nautilus_script(executable), EXECUTABLE);
  replace_file(dolphin_menu_path(p), dolphin_menu(executable), EXECUTABLE);  // Dolphin runs only executable menus
  replace_file(nemo_action_path(p), nemo_action(executable), READABLE);
  const fs::path uca = thunar_actions_path(p);
  std::optional<std::string> existing = read_whole_file(uca);
  std::error_code ec;
  // A file that exists but gave no content must stop the work here, or the defaults below would
  // overwrite the user's actions.
  if (!existing && fs::exists(uca, ec)) {
    // The user's actions are never replaced by a file of ours alone.
    throw fs::filesystem_error("cannot read", uca, std::make_error_code(std::errc::permission_denied));
  }
  // If the system's file is absent too, with_thunar_action starts from EMPTY_ACTIONS.
  if (!existing) existing = read_whole_file(p.thunar_default);
  replace_file(uca, with_thunar_action(existing, executable), READABLE);
}

void unregister_menu(const Places& p) {
  for (const fs::path& file : {nautilus_script_path(p), dolphin_menu_path(p), nemo_action_path(p)}) {
    std::error_code ec;
    fs::remove(file, ec);
    // A missing file counts as removed, so unregistering twice is no error.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot remove", file, ec);
  }
  const fs::path uca = thunar_actions_path(p);
  // Without our action in it, uca.xml is not written at all.
  if (auto existing = read_whole_file(uca); existing && find_our_action(*existing)) {
    std::string rest = without_thunar_action(*existing);
    // The comparison is byte for byte. It matches after register_menu began with EMPTY_ACTIONS,
    // because removing the inserted element restores that text exactly.
    if (rest == EMPTY_ACTIONS) {
      fs::remove(uca);  // the file register made for our action alone
    } else {
      // The rename puts a new file in place, so the user's current mode has to be carried over.
      replace_file(uca, rest, fs::status(uca).permissions());
    }
  }
}

}  // namespace norv::shell_linux
