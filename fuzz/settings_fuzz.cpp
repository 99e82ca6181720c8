// The settings and preferences files: config.json beside the program and
// prefs.json in the data folder, both as anyone with the folder could write them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/settings.hpp"

namespace fs = std::filesystem;
namespace settings = norv::settings;

namespace {

settings::Context context() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("norv-settings-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "resources");
    fs::create_directories(dir / "home");
    return dir;
  }();
  settings::Context ctx;
  ctx.system = norv::System::other;
  ctx.getenv = [](const std::string&) { return std::optional<std::string>(); };
  ctx.home = root / "home";
  ctx.app_dir = root / "app";
  ctx.resource_root = root / "resources";
  return ctx;
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto ctx = context();
  write(ctx.app_dir / "config.json", text);
  write(settings::data_dir(ctx) / "prefs.json", text);

  try {
    const std::string url = settings::server_url(ctx);
    // A valid address is its own validation.
    if (settings::validate_server_url(url) != url) std::abort();
  } catch (const settings::InvalidServerUrl&) {
  }
  (void)settings::update_url(ctx);

  // A writer of one preference keeps every other key as it was read.
  const nlohmann::json before = settings::load_prefs(ctx);
  if (!before.is_object()) std::abort();
  settings::set_pref("fuzzProbe", 1, ctx);
  nlohmann::json after = settings::load_prefs(ctx);
  if (after.value("fuzzProbe", 0) != 1) std::abort();
  after.erase("fuzzProbe");
  nlohmann::json expected = before;
  expected.erase("fuzzProbe");
  if (after != expected) std::abort();
  return 0;
}
