#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norv {

// A bridge operation called by the page: name and positional arguments.
// Its result (absent for every operation but add_email) goes back to the page.
using BridgeCall = std::function<std::optional<nlohmann::json>(const std::string& name, const nlohmann::json& args)>;

struct WindowOptions {
  std::string title = "Norvane";
  std::string page;  // the page file; served by a built-in HTTP server on 127.0.0.1
  int width = 460;
  int height = 760;
  int min_width = 380;
  int min_height = 560;
  std::string background = "#ffffff";
  std::string background_dark = "#16181d";  // the page's background when the system is in dark mode
  bool text_select = true;
  bool private_mode = true;  // nothing kept between runs
  std::vector<std::string> operations;  // the names the page may call
};

// The desktop window hosting the page. Every method may be called from any
// thread; the implementation dispatches onto its own loop.
class Window {
 public:
  virtual ~Window() = default;
  // Runs a script in the page without waiting for its result.
  virtual void eval(const std::string& script) = 0;
  // Closes (destroys) the window; the event loop then returns.
  virtual void destroy() = 0;
  virtual void restore() = 0;
  virtual void set_on_top(bool on_top) = 0;
  // Blocks until the user closes the dialog; empty when cancelled.
  virtual std::vector<std::string> open_files_dialog() = 0;
  // Yes/no question; absent when the window offers no dialog.
  virtual std::optional<bool> confirm(const std::string& title, const std::string& text) = 0;
  // Called when the window is about to close; false keeps it open.
  virtual void set_closing_handler(std::function<bool()> handler) = 0;
  // Runs the event loop on the calling (main) thread until the window closes.
  virtual void run() = 0;

  // The title bar's text (APP_NAME, with the progress of a send before it).
  virtual void set_title(const std::string& title) { (void)title; }
  // A send's progress where the system shows one for the program outside its
  // window (the Dock tile on macOS): 0 to 1, or absent for none.
  virtual void set_progress(std::optional<double> fraction) { (void)fraction; }
  // True while the window is the one in front that takes the keyboard; a
  // window that cannot tell counts as in front.
  [[nodiscard]] virtual bool is_active() { return true; }
  // Files and folders dropped onto the window reach `handler` as paths, on
  // a thread of its own; the page never reads them.
  virtual void set_drop_handler(std::function<void(const std::vector<std::string>&)> handler) { (void)handler; }
};

}  // namespace norv
