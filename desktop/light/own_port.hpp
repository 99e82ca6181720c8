#pragma once

// The file-system side of the note that names this user's own hand-off port
// (light/instance.hpp: own_port_file and the calls after it), per system.

#include <filesystem>
#include <optional>
#include <string>

namespace norv::own_port {

// This user's data folder (the settings' one), found without them.
[[nodiscard]] std::filesystem::path data_folder();

// The first bytes (at most 32) of `file` when it is a regular file of this
// user's; absent otherwise.
[[nodiscard]] std::optional<std::string> read_text(const std::filesystem::path& file);

// Makes `file` with `text` in one step, readable by this user only; false
// when it exists already or cannot be made. Its folder is made when missing.
bool create_with(const std::filesystem::path& file, const std::string& text);

// Removes `file`; a missing one is no failure.
void remove(const std::filesystem::path& file);

}  // namespace norv::own_port
