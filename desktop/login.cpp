/*
 * Keeps the server address behind a pointer; start() throws and wait() returns at once without a
 * token.
 */
#include "login.hpp"

#include <stdexcept>

namespace norv {

struct LoopbackLogin::Impl {
  std::string server_url;
};

LoopbackLogin::LoopbackLogin(std::string server_url) : impl_(std::make_unique<Impl>(Impl{std::move(server_url)})) {}
// Defined here because deleting Impl needs its complete type.
LoopbackLogin::~LoopbackLogin() = default;
std::string LoopbackLogin::start() { throw std::runtime_error("sign-in is not available yet"); }
std::optional<std::string> LoopbackLogin::wait(double) { return std::nullopt; }
void LoopbackLogin::cancel() {}
void LoopbackLogin::stop() {}

}  // namespace norv
