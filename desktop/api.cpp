/*
 * Holds the error type and the client whose get and post both go through request, which answers
 * every call with an ApiError, while a mutex guards the token that callers may read and replace
 * from different threads.
 */
#include "api.hpp"

namespace norv {

// Placeholder until the API client lands.
ApiError::ApiError(std::string code_, std::string message_, int status_, std::optional<Json> details_)
    : std::runtime_error(message_), code(std::move(code_)), message(std::move(message_)), status(status_),
      details(std::move(details_)) {}

std::string idempotency_key(std::string_view prefix) { return std::string(prefix) + "-"; }

ApiClient::ApiClient(std::string base_url, std::optional<std::string> token, std::function<void()> on_unauthorized,
                     std::shared_ptr<net::Session> session)
    : base_url_(std::move(base_url)), token_(std::move(token)), on_unauthorized_(std::move(on_unauthorized)),
      session_(std::move(session)) {}

std::optional<Json> ApiClient::request(std::string_view, std::string_view, const RequestOptions&) {
  throw ApiError("NETWORK_ERROR", NETWORK_MESSAGE);
}
std::optional<Json> ApiClient::get(std::string_view path, const RequestOptions& o) { return request("GET", path, o); }
std::optional<Json> ApiClient::post(std::string_view path, const RequestOptions& o) { return request("POST", path, o); }

// Returns a copy made under the lock, so the caller's value stays intact when set_token runs
// afterwards.
std::optional<std::string> ApiClient::token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

// Passing an absent value clears the token; later token() calls then return nothing.
void ApiClient::set_token(std::optional<std::string> token) {
  std::lock_guard lock(token_mutex_);
  token_ = std::move(token);
}

}  // namespace norv
