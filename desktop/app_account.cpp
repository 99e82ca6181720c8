/*
 * Puts the state on the "signin" screen when ready() is called; the other sign-in and workspace
 * operations have empty bodies, so calling them leaves the state unchanged.
 */
#include "app.hpp"

namespace norv {

// Placeholders until the sign-in flow lands.
void Controller::ready() { set({{"screen", "signin"}}); }
void Controller::login() {}
void Controller::cancel_login() {}
void Controller::logout() {}
void Controller::search_workspaces(const Json&) {}
void Controller::select_workspace(const Json&) {}
void Controller::open_web() {}
void Controller::load_account() {}
void Controller::unauthorized() {}
void Controller::load_workspaces(const std::string&) {}
void Controller::check_workspace(const std::string&) {}

}  // namespace norv
