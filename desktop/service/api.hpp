#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/net.hpp"

namespace norv {

using Json = nlohmann::json;

inline constexpr const char* NETWORK_MESSAGE =
    "Sunucuya ulaşılamadı. İnternet bağlantınızı kontrol edip yeniden deneyin.";
inline constexpr const char* FEATURE_UNAVAILABLE =
    "Bu özellik sunucunuzda henüz açık değil. Bağlantı oluşturarak gönderebilirsiniz.";

// The largest service reply read: a reply past it is cut there and counts as
// a reply that is not an envelope ("BAD_RESPONSE" with its status).
inline constexpr std::size_t MAX_REPLY_BYTES = 8 * 1024 * 1024;

// Failure of a service call. what() is the user's message.
class ApiError : public std::runtime_error {
 public:
  ApiError(std::string code, std::string message, int status = 0, std::optional<Json> details = std::nullopt);
  std::string code;
  std::string message;
  int status = 0;  // 0 when no response arrived
  std::optional<Json> details;
};

// "{prefix}-" and a new random version-4 UUID, lower case with hyphens.
[[nodiscard]] std::string idempotency_key(std::string_view prefix = "desktop");

struct RequestOptions {
  std::optional<Json> json;                                  // the body, sent as application/json
  std::vector<std::pair<std::string, std::string>> params;   // query, form-encoded in this order
  std::map<std::string, std::string> headers;                // extra headers; never changed
  double timeout = 30;                                       // seconds, connect and each wait
  bool session_check = true;                                 // whether a 401 ends the sign-in
  // When set, the call ends at once, as a network failure ("NETWORK_ERROR", status 0).
  const Event* stop = nullptr;
};

// The one service client. Any thread may call it and replace the token while
// calls run; the unauthorized callback runs on the calling thread.
class ApiClient {
 public:
  ApiClient(std::string base_url, std::optional<std::string> token, std::function<void()> on_unauthorized = {},
            std::shared_ptr<net::Session> session = nullptr);

  // The envelope's `data` (absent when the key is missing), or ApiError.
  std::optional<Json> request(std::string_view method, std::string_view path, const RequestOptions& options = {});
  std::optional<Json> get(std::string_view path, const RequestOptions& options = {});
  std::optional<Json> post(std::string_view path, const RequestOptions& options = {});

  // The shared HTTPS client without the bearer token, for storage and downloads.
  [[nodiscard]] net::Session& http() const { return *session_; }
  [[nodiscard]] std::shared_ptr<net::Session> http_shared() const { return session_; }

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] std::optional<std::string> token() const;
  void set_token(std::optional<std::string> token);

 private:
  std::string base_url_;
  mutable std::mutex token_mutex_;
  std::optional<std::string> token_;
  std::function<void()> on_unauthorized_;
  std::shared_ptr<net::Session> session_;
};

}  // namespace norv
