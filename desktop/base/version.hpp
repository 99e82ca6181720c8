#pragma once

namespace norv {

// The one place where the program's version is written.
inline constexpr const char* VERSION = "1.0.7";
inline constexpr const char* APP_NAME = "Norvane";

}  // namespace norv
