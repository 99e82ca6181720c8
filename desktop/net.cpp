/*
 * Joins the transport error's message and cuts the host out of a URL by text search alone.
 */
#include "net.hpp"

#include <stdexcept>

namespace norv::net {

// Placeholder until the shared HTTPS client lands.
TransportError::TransportError(FailureKind kind, std::string kind_name, std::string text)
    : std::runtime_error(kind_name + ": " + text), kind_(kind), kind_name_(std::move(kind_name)), text_(std::move(text)) {}

std::optional<std::string> Response::header(std::string_view) const { return std::nullopt; }

std::shared_ptr<Session> new_session(const SessionOptions&) { return nullptr; }

std::string scrub(std::string_view text) { return std::string(text); }

std::string host_of(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return "?";
  auto rest = url.substr(start + 3);
  auto end = rest.find_first_of(":/?#");
  std::string host(rest.substr(0, end));
  return host.empty() ? "?" : host;
}

std::pair<std::string, std::string> describe(std::exception_ptr, std::string_view) { return {}; }

const char* platform_name() { return "Windows"; }

}  // namespace norv::net
