#include "app.hpp"

namespace norv {

// Update checks and prompts come with their own work; until then the
// operations exist and change nothing.
void Controller::update_now() {}
void Controller::dismiss_update() {}
void Controller::open_download_page() {}
void Controller::attach_exit(std::function<void()> exit_hook) {
  std::lock_guard lock(lock_);
  exit_hook_ = std::move(exit_hook);
}
void Controller::start_update_checks() {}

}  // namespace norv
