#pragma once

// The terminal a command runs in: whether a standard stream is one, writing
// text to it, and the interrupts it sends (Ctrl-C and its kin).

#include <memory>
#include <string_view>

namespace norv::platform {

enum class Stream { out, err };

// Whether the stream is a terminal (on Windows a console); false for a pipe,
// a file or the null device.
[[nodiscard]] bool is_terminal(Stream stream);

// Writes UTF-8 text to the stream as it is, unbuffered. A Windows console
// gets it as UTF-16, whatever its code page; elsewhere the bytes go out
// unchanged. A failed write is ignored (a closed pipe loses the text).
void write_text(Stream stream, std::string_view text);

// The interrupts of a command run in a terminal: SIGINT, SIGTERM and SIGHUP;
// on Windows Ctrl+C, Ctrl+Break and the console closing (or the user logging
// off or the system shutting down). While the object lives they no longer
// end the process: each is handed to wait() instead. Make it before any
// other thread starts, since threads inherit the signals they may take
// (programs that the process starts get none blocked). One at a time.
class Interrupts {
 public:
  enum class Kind {
    interrupt,  // Ctrl-C, SIGINT
    end,        // SIGTERM, SIGHUP; Windows: the console closes. On Windows the
                // process ends a few seconds later whatever it does.
  };
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Blocks until the next interrupt and tells its kind.
  Kind wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace norv::platform
