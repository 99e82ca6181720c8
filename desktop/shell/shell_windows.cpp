/*
 * Adds a per-user entry to Explorer's menus through registry keys under each of BASES, plus a Send
 * To shortcut written by a PowerShell one-liner, and takes both out again. register_menu and
 * unregister_menu carry out the steps; the string builders before them settle the quoting, and no
 * state is kept between calls. The registry, the process runner and the notifier come from
 * Services and must be set, since both operations use them directly. The shell is notified last,
 * so an operation that throws sends no notice.
 */
#include "shell/shell_windows.hpp"

#include <stdexcept>
#include <system_error>

#include "light/utf8_path.hpp"

namespace norv::shell_windows {

namespace {

namespace fs = std::filesystem;

std::string verb_key(const char* base) { return std::string(base) + "\\" + VERB; }

// Takes back the keys register_menu wrote, each failure ignored: the caller
// reports the error that led here.
void remove_keys_quietly(platform::Registry& registry) {
  for (const char* base : BASES) {
    const std::string verb = verb_key(base);
    try {
      registry.delete_key(verb + "\\command");
      registry.delete_key(verb);
    } catch (const std::exception&) {
    }
  }
}

// Turns an absent path into an exception. register_menu calls it inside its try block, so a
// missing APPDATA also takes the written keys back.
fs::path shortcut_or_fail(const Services& s) {
  auto path = sendto_shortcut(s.appdata);
  if (!path) {
    throw std::runtime_error("APPDATA ortam değişkeni yok: Gönder menüsü kısayolunun yeri bulunamadı");
  }
  return *path;
}

// With empty launch.arguments the joined text is " --send", and the trim makes it "--send". The
// text holds at least that word, so both searches find a position.
std::string shortcut_arguments(const LaunchCommand& launch) {
  std::string text = launch.arguments + " --send";
  auto first = text.find_first_not_of(' ');
  auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace

LaunchCommand launch_command(const std::string& executable) { return {executable, ""}; }

// The quotes around %1 keep a selected path with spaces together as one argument.
std::string command_line(const std::string& executable, const std::string& arguments) {
  std::string line = "\"" + executable + "\"";
  if (!arguments.empty()) line += " " + arguments;
  return line + " --send \"%1\"";
}

std::string ps_quote(const std::string& text) {
  // PowerShell ends a single-quoted string at U+0027 and also at the
  // typographic quotes U+2018..U+201B (UTF-8 E2 80 98..9B); each is written
  // twice to stand for itself.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string quote = text.substr(i, 3);
      out += quote + quote;
      // Together with the loop's own ++i this steps over all three bytes of the quote.
      i += 2;
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<fs::path> sendto_shortcut(const std::optional<std::string>& appdata) {
  // An empty APPDATA counts as absent; otherwise the result would be a path relative to the
  // current folder.
  if (!appdata || appdata->empty()) return std::nullopt;
  return path_of_utf8(*appdata) / "Microsoft" / "Windows" / "SendTo" / (std::string(VERB) + ".lnk");
}

std::string shortcut_script(const fs::path& shortcut, const LaunchCommand& launch) {
  // Windows paths: the shortcut's own text with backslashes.
  std::string where = utf8_of(shortcut.lexically_normal().make_preferred());
  // Each value passes through ps_quote, so a folder named it's is written as 'it''s' and stays
  // text instead of ending the literal.
  return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + ps_quote(where) +
         ");$s.TargetPath=" + ps_quote(launch.executable) + ";$s.Arguments=" + ps_quote(shortcut_arguments(launch)) +
         ";$s.IconLocation=" + ps_quote(launch.executable + ",0") + ";$s.Description=" + ps_quote(LABEL) +
         ";$s.Save()";
}

void register_menu(const Services& s) {
  const LaunchCommand& launch = s.launch;
  for (const char* base : BASES) {
    const std::string verb = verb_key(base);
    s.registry->set_text(verb, "MUIVerb", LABEL);
    s.registry->set_text(verb, "Icon", "\"" + launch.executable + "\",0");
    // The entry stays in the menu when more than 15 items are selected.
    s.registry->set_text(verb, "MultiSelectModel", "Player");
    s.registry->set_text(verb + "\\command", "", command_line(launch.executable, launch.arguments));
  }
  // Without the shortcut the registration is not made at all: the keys go too.
  try {
    fs::path shortcut = shortcut_or_fail(s);
    auto result = s.processes->run(
        {s.powershell, "-NoProfile", "-NonInteractive", "-Command", shortcut_script(shortcut, launch)});
    if (result.status != 0) {
      throw std::runtime_error("Gönder menüsü kısayolu oluşturulamadı (PowerShell çıkış durumu " +
                               std::to_string(result.status) + ")");
    }
  } catch (...) {
    remove_keys_quietly(*s.registry);
    throw;
  }
  s.notify_shell();
}

void unregister_menu(const Services& s) {
  for (const char* base : BASES) {
    const std::string verb = verb_key(base);
    s.registry->delete_key(verb + "\\command");
    s.registry->delete_key(verb);
  }
  fs::path shortcut = shortcut_or_fail(s);
  std::error_code ec;
  // The error_code form does not throw by itself, which lets the next test pass over a missing
  // shortcut.
  fs::remove(shortcut, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("Gönder menüsü kısayolu silinemedi", shortcut, ec);
  }
  s.notify_shell();
}

}  // namespace norv::shell_windows
