#pragma once

// Runs a piece of a test as another user ("nobody"), for the checks that
// refuse other users' connections. Needs root; on Windows nothing switches
// (can_switch_user is false).

#include <functional>
#include <string>

namespace norv::test {

inline constexpr unsigned OTHER_UID = 65534;  // "nobody"

// True when this process may switch a child to another user.
[[nodiscard]] bool can_switch_user();

// Forks a child that becomes OTHER_UID and exits with `body`'s value; returns
// that status, or -1 when the child could not be made or switched (or did
// not exit by itself). `body` runs in a forked child of a threaded process:
// only async-signal-safe calls (plain socket calls, no allocation, no locks).
int run_as_other_user(const std::function<int()>& body);

// The same in two steps, for a child that runs beside the test: the child's
// process id (-1 when none could be made), then its status as above.
[[nodiscard]] int start_as_other_user(const std::function<int()>& body);
int wait_for_child(int child);

// In such a child: a TCP connection to 127.0.0.1:port, or -1.
int connect_loopback_raw(int port);

// As another user: connects to 127.0.0.1:port, sends `request` and reads
// until the peer closes (at most 15 s). The count of bytes received (0: closed
// without a reply), or -1 when it could not be done.
int exchange_as_other_user(int port, const std::string& request);

}  // namespace norv::test
