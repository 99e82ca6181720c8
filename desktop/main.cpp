// The executable's entry. It links only the C++ runtime, so that a launch
// that hands its paths to the running window starts fast; the window run,
// the menus of --register and the terminal commands (and everything they
// need) are loaded only by the process that runs them (light/window_module,
// light/integration, light/terminal_module).

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/version.hpp"
#include "light/cli.hpp"
#include "light/commands.hpp"
#include "light/instance.hpp"
#include "light/integration.hpp"
#include "light/terminal_module.hpp"
#include "light/window_module.hpp"
#include "platform/console.hpp"

// The launch benchmark builds a copy of this program on another port, so a
// window that runs on the machine is never disturbed by it.
#ifndef NORV_HANDOFF_PORT
#define NORV_HANDOFF_PORT norv::INSTANCE_PORT
#endif

static int norv_main(const norv::Command& command) {
  if (command.word == "register" || command.word == "unregister") {
    return norv::run_shell_command(command.word);
  }
  if (command.word == "help") {
    norv::platform::write_text(norv::platform::Stream::out, norv::program_help());
    return 0;
  }
  if (command.word == "version") {
    norv::platform::write_text(norv::platform::Stream::out, std::string("Norvane, sürüm ") + norv::VERSION + "\n");
    return 0;
  }
  if (norv::is_terminal_command(command.word)) return norv::run_terminal(command.word, command.args);

  // Relative paths are taken against this launch's working folder, which
  // the window that receives them does not share.
  std::error_code no_cwd;
  std::vector<std::string> paths = norv::absolute_paths(command.paths, std::filesystem::current_path(no_cwd));

  // The paths go to this user's window; when none can be reached, this
  // process opens the window (see start_instance).
  norv::LaunchOptions options;
  options.hand_off.port = NORV_HANDOFF_PORT;
#ifdef NORV_PROBE_UNDER_WINE
  // The Windows suite's copy of this program runs under Wine, which never
  // names the process of an accepted socket: the listener's owner cannot be
  // read there, so this copy, and only it, hands its paths over unchecked.
  options.hand_off.peer_owner = [](norv::SocketHandle) { return norv::platform::PeerOwner::same_user; };
  options.hand_off.listener_owner = [](int) { return norv::platform::PeerOwner::same_user; };
#endif
  norv::LaunchOutcome launch = norv::start_instance(paths, options);
  if (launch.delivered) return 0;
  return norv::open_window(paths, launch.listener, launch.port_foreign);
}

int main(int argc, char** argv) {
  norv::Command command = norv::parse(norv::program_arguments(argc, argv));
  // Only a command that prints looks for the console it was started from.
  if (command.word != "open") norv::attach_parent_console();
  norv::ensure_std_streams();
  return norv_main(command);
}
