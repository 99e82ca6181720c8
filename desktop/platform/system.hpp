#pragma once

#include <filesystem>

namespace norv {

// The operating system a piece of logic is written for. Modules whose
// behaviour differs per system take it as a parameter, so that the Windows
// and macOS logic runs and is tested on any machine.
enum class System { windows, macos, other };

// The system this build runs on.
[[nodiscard]] System running_system();

// The folder of the running executable, links resolved.
[[nodiscard]] std::filesystem::path executable_dir();

// "macOS" on macOS, "Windows" on every other system.
[[nodiscard]] const char* platform_label(System system);

}  // namespace norv
