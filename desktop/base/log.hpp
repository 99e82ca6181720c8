#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace norv::log {

inline constexpr std::size_t MAX_BYTES = 524288;
inline constexpr int BACKUPS = 2;

// The logger "norv_desktop.{module}" (level INFO). Before setup, and when the
// log file could not be opened, it writes nowhere.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view module);

// Moves a file to a new name, replacing what is there; false when the system
// refused (on Windows another process may hold "desktop.log" open).
using Rename = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;

struct LogOptions {
  Rename rename;  // default: std::filesystem::rename
};

// Opens "desktop.log" in `folder`, rotating with two backups, and routes every
// logger there. False when the folder or the file cannot be used: the program
// then runs without a log. When "desktop.log" cannot be moved aside at a
// rotation, records go on being appended to it and the next record tries again.
bool setup(const std::filesystem::path& folder, LogOptions options = {});

// The background-failure record: ERROR to "norv", "Arka plan hatası ({thread})",
// with the failure's text on the following lines. Without a log, to stderr.
void background_failure(std::string_view thread, std::exception_ptr failure);

// The failure's description for a record's trace lines: its type and text.
[[nodiscard]] std::string trace(std::exception_ptr failure);

// Writes everything buffered to the file.
void flush();

}  // namespace norv::log
