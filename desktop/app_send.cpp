#include "app.hpp"

namespace norv {

// Placeholders until the upload engine lands.
void Controller::start() {}
void Controller::retry() {}
void Controller::reset() {}
void Controller::open_transfer() {}
bool Controller::is_uploading() const { return false; }
void Controller::shutdown() { cancel_->set(); }
void Controller::run_delivery() {}
void Controller::after_upload() {}

}  // namespace norv
