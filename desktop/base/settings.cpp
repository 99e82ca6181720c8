/*
 * Works out where the program's folders are, which server and update address it uses, and keeps
 * the user's preferences. A Context carries the system, folders and environment lookup into the
 * functions here, so a caller can pass its own in place of the one describing the running process.
 * Addresses are looked up in the environment first, then in config.json files, then in built-in
 * defaults. Preferences live as one JSON object in the data folder; changing a key means taking a
 * file lock, reading the whole object, and writing it back whole.
 */
#include "base/settings.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/files.hpp"
#include "platform/file_lock.hpp"
#include "base/json_input.hpp"
#include "light/utf8_path.hpp"
#include "platform/system.hpp"
#include "base/version.hpp"

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace norv::settings {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view BOM = "\xEF\xBB\xBF";

std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// Changes only ASCII letters and ignores the locale, so schemes and hosts compare the same on
// every machine.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A JSON object, or absent for anything else (nested too deep as well). The
// parser rejects text that is not valid UTF-8.
std::optional<nlohmann::json> parse_object(const std::string& text) {
  auto value = parse_outside_json(text);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A variable set to nothing counts as unset, so an empty NORV_SERVER_URL lets config.json or the
// default decide.
std::optional<std::string> env(const Context& ctx, const char* name) {
  if (!ctx.getenv) return std::nullopt;
  auto value = ctx.getenv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

fs::path home_folder() {
#if defined(_WIN32)
  if (auto profile = environment_variable("USERPROFILE"); profile && !profile->empty()) return path_of_utf8(*profile);
#else
  if (auto home = environment_variable("HOME"); home && !home->empty()) return path_of_utf8(*home);
  // Without HOME, the user database still knows the folder. The result is copied into a path here,
  // since the record belongs to the C library.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
  return fs::current_path();
}

}  // namespace

Context current() {
  Context c;
  // The lookup runs at each call, so a later change of the environment is seen; the home folder
  // below is read once.
  c.getenv = [](const std::string& name) { return environment_variable(name); };
  c.home = home_folder();
#if defined(NORV_PACKAGED)
  c.installed = true;
  c.app_dir = executable_dir();
  c.resource_root = c.system == System::macos ? c.app_dir.parent_path() / "Resources" : c.app_dir;
  if (c.system == System::other) {
    // The Debian layout: /usr/bin/norvane, /usr/lib/norvane, /usr/share/norvane.
    const fs::path prefix = c.app_dir.parent_path();
    c.app_dir = prefix / "lib" / "norvane";
    c.resource_root = prefix / "share" / "norvane";
    // With no folder name, resource_path starts from resource_root itself.
    c.resource_folder.clear();
  }
#else
  c.installed = false;
  c.app_dir = NORV_SOURCE_DIR;
  c.resource_root = NORV_BUILD_DIR;
#endif
  return c;
}

// Creates the folder if needed on every call and throws when that fails, so callers that must go
// on without it catch the exception themselves.
fs::path data_dir(const Context& ctx) {
  fs::path dir;
  switch (ctx.system) {
    case System::windows: {
      auto appdata = env(ctx, "APPDATA");
      fs::path base = appdata ? path_of_utf8(*appdata) : ctx.home / "AppData" / "Roaming";
      dir = base / APP_NAME;
      break;
    }
    case System::macos:
      dir = ctx.home / "Library" / "Application Support" / APP_NAME;
      break;
    case System::other:
      dir = ctx.home / ".norv-desktop";
      break;
  }
  fs::create_directories(dir);
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("data folder", dir, std::make_error_code(std::errc::not_a_directory));
  }
  return dir;
}

fs::path app_dir(const Context& ctx) { return ctx.app_dir; }

// The parts must be relative: joining an absolute one would replace everything before it.
fs::path resource_path(const std::vector<std::string>& parts, const Context& ctx) {
  auto p = ctx.resource_folder.empty() ? ctx.resource_root : ctx.resource_root / ctx.resource_folder;
  for (const auto& part : parts) p /= part;
  return p;
}

std::optional<std::string> config_value(const std::string& key, const Context& ctx) {
  // The data folder is made (and may fail) only when the first two places
  // do not answer.
  const std::vector<std::function<fs::path()>> places = {
      [&] { return ctx.app_dir; },
      [&] { return ctx.resource_root; },
      [&] { return data_dir(ctx); },
  };
  // A missing file, unusable JSON, an absent key, a non-string or a blank value each move the
  // search on, so a poor file in one place does not hide a good one in the next.
  for (const auto& place : places) {
    auto text = read_whole_file(place() / "config.json");
    if (!text) continue;
    if (std::string_view(*text).starts_with(BOM)) text->erase(0, BOM.size());
    auto config = parse_object(*text);
    if (!config) continue;
    auto it = config->find(key);
    if (it == config->end() || !it->is_string()) continue;
    auto value = trim(it->get<std::string>());
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::string validate_server_url(const std::string& text) {
  const std::string url = trim(text);
  const std::string root_message =
      std::string("Sunucu adresi yalnız kök adres olmalı (ör. ") + DEFAULT_SERVER_URL + ").";

  // scheme ":" [ "//" authority ] path [ "?" query ] [ "#" fragment ]
  std::string scheme;
  std::string_view rest = url;
  // An address without a scheme can still seem to have one: "localhost:8080" yields the scheme
  // "localhost" and is refused below with the scheme message.
  if (auto colon = url.find(':'); colon != std::string::npos && colon > 0) {
    std::string_view candidate(url.data(), colon);
    bool valid = std::isalpha(static_cast<unsigned char>(candidate[0])) != 0;
    for (char c : candidate) {
      valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (valid) {
      scheme = lower(std::string(candidate));
      rest.remove_prefix(colon + 1);
    }
  }
  std::string host;
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      // Brackets keep an IPv6 address's colons from being taken for the port: "[::1]:8080" has its
      // "]" at 4, so three characters from 1 give "::1".
      host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
      host = std::string(authority.substr(0, authority.find(':')));
    }
    host = lower(host);
  }
  const bool local = host == "localhost" || host == "127.0.0.1";
  if (!(scheme == "https" || (scheme == "http" && local))) throw InvalidServerUrl(URL_SCHEME_MESSAGE);

  const auto mark = path.find_first_of("?#");
  const bool has_query_or_fragment = mark != std::string_view::npos;
  const std::string_view only_path = path.substr(0, mark);
  // An empty host also covers addresses without "//", such as "https:example.com".
  if (host.empty() || !(only_path.empty() || only_path == "/") || has_query_or_fragment) {
    throw InvalidServerUrl(root_message);
  }
  std::string result = url;
  // One removal is enough, as the path was found to be empty or a single "/".
  if (result.ends_with('/')) result.pop_back();
  return result;
}

// The first source with a value is final: if it is invalid this throws InvalidServerUrl and does
// not try the next.
std::string server_url(const Context& ctx) {
  std::string candidate;
  if (auto value = env(ctx, "NORV_SERVER_URL")) {
    candidate = *value;
  } else if (auto configured = config_value("serverUrl", ctx)) {
    candidate = *configured;
  } else {
    candidate = DEFAULT_SERVER_URL;
  }
  return validate_server_url(candidate);
}

// Absent means no update address; that happens only for a copy that is not installed and has none
// configured.
std::optional<std::string> update_url(const Context& ctx) {
  if (auto value = env(ctx, "NORV_UPDATE_URL")) return value;
  if (auto configured = config_value("updateUrl", ctx)) return configured;
  if (ctx.installed) return std::string(DEFAULT_MANIFEST_URL);
  return std::nullopt;
}

// Gives an object whatever goes wrong, so callers can index it by key without checking.
nlohmann::json load_prefs(const Context& ctx) {
  try {
    auto text = read_whole_file(data_dir(ctx) / "prefs.json");
    // The parser would skip a byte-order mark; this file is written without
    // one, so a file that has one is not ours to read.
    if (!text || std::string_view(*text).starts_with(BOM)) return nlohmann::json::object();
    if (auto prefs = parse_object(*text)) return *prefs;
  } catch (const std::exception&) {
  }
  return nlohmann::json::object();
}

void save_prefs(const nlohmann::json& prefs, const Context& ctx) {
  try {
    // Invalid UTF-8 in a string is written as the replacement character; the default handler would
    // throw and the whole save would be lost.
    auto text = prefs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Whole or not at all: another window may read it at this moment. The
    // temporary name is this writer's own, so two writers never share one.
    const auto path = data_dir(ctx) / "prefs.json";
    write_file_whole(path, text, own_temporary(path));
  } catch (const std::exception&) {
    // Not kept this time; the program goes on.
  }
}

// The lock is held until return, covering the read, the change and the write. save_prefs takes no
// lock itself and replaces the whole file, so single keys should be changed through here.
void set_pref(const std::string& key, const nlohmann::json& value, const Context& ctx) {
  // Windows of one user take turns, so that neither loses the other's key.
  std::unique_ptr<platform::FileLock> turn;
  try {
    turn = platform::FileLock::take(data_dir(ctx) / "prefs.json.lock");
  } catch (const std::exception&) {
    // No data folder: the save below fails as well.
  }
  if (!turn) return;  // without its turn a change could drop another window's keys
  auto prefs = load_prefs(ctx);
  prefs[key] = value;
  save_prefs(prefs, ctx);
}

}  // namespace norv::settings
