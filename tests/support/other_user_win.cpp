#include "other_user.hpp"

namespace norv::test {

// Windows tests run as one user: nothing here switches.
bool can_switch_user() { return false; }
int run_as_other_user(const std::function<int()>&) { return -1; }
int start_as_other_user(const std::function<int()>&) { return -1; }
int wait_for_child(int) { return -1; }
int connect_loopback_raw(int) { return -1; }
int exchange_as_other_user(int, const std::string&) { return -1; }

}  // namespace norv::test
