#include "app.hpp"

namespace norv {

// Placeholders until the file list lands.
void Controller::set_days(const Json&) {}
void Controller::add_paths(const std::vector<std::string>&) {}
void Controller::remove_file(const std::string&) {}
void Controller::sync_files() {}

}  // namespace norv
