#include "app.hpp"

namespace norv {

// Recipients and the picker come with their own work; until then the
// operations exist and change nothing.
std::optional<std::string> Controller::add_email(const Json&) { return std::nullopt; }
void Controller::remove_recipient(const std::string&) {}
void Controller::open_picker(const std::string&) {}
void Controller::picker_search(const Json&) {}
void Controller::picker_page(const Json&) {}
void Controller::picker_toggle(const std::string&, bool) {}
void Controller::picker_toggle_page(bool) {}
void Controller::picker_confirm() {}
void Controller::picker_close() {}
void Controller::sync_recipients() {}

}  // namespace norv
