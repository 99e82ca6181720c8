#pragma once

// The program's own modules (the window, the terminal commands), loaded by
// absolute path from the executable's own folder, never from a folder that
// the system searches or the working folder: a module planted where the
// user starts the program must not run.

namespace norv {

// The entry `symbol` of the module file `file` beside the executable (the
// installed Linux build: in its own lib folder), or nullptr after a message
// on stderr that begins with `noun` ("Pencere modülü"). The module stays
// loaded for the life of the process.
[[nodiscard]] void* own_module_entry(const char* file, const char* symbol, const char* noun);

}  // namespace norv
