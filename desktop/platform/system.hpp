#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace norv {

// The operating system a piece of logic is written for. Modules whose
// behaviour differs per system take it as a parameter, so that the Windows
// and macOS logic runs and is tested on any machine.
enum class System { windows, macos, other };

// The system this build runs on.
[[nodiscard]] System running_system();

// The running executable's full path, links resolved.
[[nodiscard]] std::filesystem::path executable_path();

// The folder of the running executable, links resolved.
[[nodiscard]] std::filesystem::path executable_dir();

// The value of an environment variable in UTF-8 (read as UTF-16 on
// Windows); absent when it is not set.
[[nodiscard]] std::optional<std::string> environment_variable(const std::string& name);

// "macOS" on macOS, "Windows" on every other system.
[[nodiscard]] const char* platform_label(System system);

}  // namespace norv
