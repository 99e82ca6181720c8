/*
 * Builds a Context from the process environment and the compile-time source directory, then
 * derives data and resource paths from the Context a caller passes in.
 */
#include "settings.hpp"

#include <cstdlib>

namespace norv::settings {

// Placeholder until the settings land.
Context current() {
  Context c;
  c.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // Copied, because a later change to the environment may invalidate getenv's pointer.
    return std::string(v);
  };
  const char* home = std::getenv("HOME");
  // Without HOME the data folder lands under the working directory.
  c.home = home ? home : ".";
  c.app_dir = NORV_SOURCE_DIR;
  c.resource_root = NORV_SOURCE_DIR;
  return c;
}

std::filesystem::path data_dir(const Context& ctx) {
  auto dir = ctx.home / ".norv-desktop";
  // Does nothing when the folder exists and throws when it cannot be made.
  std::filesystem::create_directories(dir);
  return dir;
}
std::filesystem::path app_dir(const Context& ctx) { return ctx.app_dir; }
std::filesystem::path resource_path(const std::vector<std::string>& parts, const Context& ctx) {
  auto p = ctx.resource_root / "norv_desktop";
  // An absolute part would replace the path built so far, so parts must be relative.
  for (const auto& part : parts) p /= part;
  return p;
}
std::optional<std::string> config_value(const std::string&, const Context&) { return std::nullopt; }
std::string validate_server_url(const std::string& text) { return text; }
std::string server_url(const Context&) { return DEFAULT_SERVER_URL; }
std::optional<std::string> update_url(const Context&) { return std::nullopt; }
nlohmann::json load_prefs(const Context&) { return nlohmann::json::object(); }
void save_prefs(const nlohmann::json&, const Context&) {}

}  // namespace norv::settings
