#pragma once

// The program's modules: shared libraries beside the executable that only
// the command needing them loads (the window, the menus of --register), so
// that a launch which hands its paths over loads none of their libraries.

#include <string>

namespace norv {

// The function `symbol` of the module `file` ("libnorvane_window.so"), loaded
// by absolute path from the executable's own folder (<prefix>/lib/norvane in
// the installed Linux build), never from the working folder; nullptr when it
// cannot be loaded or lacks the function, after a message on standard error
// that begins with `what` ("Pencere modülü").
[[nodiscard]] void* module_function(const std::string& file, const char* symbol, const char* what);

}  // namespace norv
