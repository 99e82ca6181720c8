/*
 * Carries one service call from options to result: request builds the address, headers and body,
 * performs the exchange on the session, handles a 401, then reads the reply envelope and either
 * returns its data or throws ApiError. get and post go through request and only fix the method.
 * The token can change while calls run, so it is reached through token and set_token, which share
 * one mutex.
 */
#include "service/api.hpp"

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <exception>

#include "base/json_input.hpp"
#include "base/version.hpp"

namespace norv {

namespace {

constexpr const char* DEFAULT_FAILURE_MESSAGE = "İşlem tamamlanamadı. Yeniden deneyin.";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values, which bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The truth rule of JSON values: false, null, 0, "", [] and {} are false.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return !value.empty();
  }
  return false;
}

// The envelope's text field; empty when missing, null or empty. A value that
// is not a text is written as its JSON.
std::string envelope_text(const Json& envelope, const char* key) {
  auto it = envelope.find(key);
  if (it == envelope.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // The replace handler writes U+FFFD for broken UTF-8, where the default handler would throw. A
  // number 42 comes back as "42".
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Form encoding: letters, digits and "-._~" stay, a blank becomes "+".
void form_encode(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // Taken as unsigned so that c >> 4 stays within 0 to 15 and indexes HEX. The two UTF-8 bytes of
  // "ş", C5 9F, become "%C5%9F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
}

}  // namespace

// The base is initialised first and copies message_, so moving it into the member afterwards
// leaves what() and message with the same text.
ApiError::ApiError(std::string code_, std::string message_, int status_, std::optional<Json> details_)
    : std::runtime_error(message_), code(std::move(code_)), message(std::move(message_)), status(status_),
      details(std::move(details_)) {}

std::string idempotency_key(std::string_view prefix) {
  std::array<unsigned char, 16> b{};
  // RAND_bytes reports success only with 1; on failure the call throws, so no key is built from
  // the zeroed array.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes available");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the closing zero that snprintf writes.
  std::array<char, 37> uuid{};
  std::snprintf(uuid.data(), uuid.size(), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(prefix) + "-" + uuid.data();
}

// Without a session the client creates its own; a session handed in is shared with its other
// holders and receives the User-Agent set here too.
ApiClient::ApiClient(std::string base_url, std::optional<std::string> token, std::function<void()> on_unauthorized,
                     std::shared_ptr<net::Session> session)
    : base_url_(std::move(base_url)), token_(std::move(token)), on_unauthorized_(std::move(on_unauthorized)),
      session_(session ? std::move(session) : net::new_session()) {
  session_->set_default_header("User-Agent",
                               std::string("Norvane-Desktop/") + VERSION + " (" + net::platform_name() + ")");
}

std::optional<Json> ApiClient::request(std::string_view method, std::string_view path, const RequestOptions& options) {
  // A copy of the caller's headers; the token is added per request.
  std::map<std::string, std::string> headers = options.headers;
  // token() returns a copy, so a set_token on another thread cannot change the value between the
  // test and its use. An absent or empty token sends no bearer header.
  if (auto current = token(); current && !current->empty()) headers["Authorization"] = "Bearer " + *current;

  net::Request req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  if (!options.params.empty()) {
    // A path may already carry a query: "/x?a=1" with the parameter b=2 becomes "/x?a=1&b=2".
    req.url += req.url.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [name, value] : options.params) {
      if (!first) req.url += '&';
      first = false;
      form_encode(req.url, name);
      req.url += '=';
      form_encode(req.url, value);
    }
  }
  if (options.json) {
    req.body = options.json->dump(-1, ' ', false, Json::error_handler_t::replace);
    req.has_body = true;
    bool typed = false;
    // The map's keys are case-sensitive, so a plain lookup would miss a caller's "content-type"
    // and a second header would be added beside it.
    for (const auto& [name, value] : headers) typed = typed || iequals(name, "Content-Type");
    if (!typed) headers["Content-Type"] = "application/json";
  }
  req.headers.assign(headers.begin(), headers.end());
  req.connect_timeout = options.timeout;
  req.read_timeout = options.timeout;
  req.max_body = MAX_REPLY_BYTES;
  req.stop = options.stop;

  net::Response resp;
  try {
    // Only TransportError is turned into an ApiError; other exceptions leave request as they are.
    resp = session_->perform(req);
  } catch (const net::TransportError&) {
    // The transport's failure rides along as the nested cause, for the log only.
    std::throw_with_nested(ApiError("NETWORK_ERROR", NETWORK_MESSAGE, 0));
  }
  const int status = static_cast<int>(resp.status);

  // This comes before the envelope is read, so a 401 with an unreadable body still reaches the
  // callback. The token mutex is not held during the callback, which may therefore call set_token.
  // The call then goes on and ends by the envelope as usual.
  if (status == 401 && options.session_check && on_unauthorized_) {
    // The token as it is now: a sign-out that already happened needs no second one.
    if (auto current = token(); current && !current->empty()) on_unauthorized_();
  }

  // An empty or cut-off body becomes a discarded value, which is not an object and so ends as
  // BAD_RESPONSE below.
  Json envelope = resp.body.empty() || resp.partial ? Json(Json::value_t::discarded)
                                                    : parse_outside_json(resp.body);
  if (!envelope.is_object() || !envelope.contains("isSuccess")) {
    throw ApiError("BAD_RESPONSE", "Sunucudan beklenmeyen yanıt geldi (HTTP " + std::to_string(status) + ").", status);
  }
  // Read before the success test because a failure passes it on as the error's details. A "data"
  // key holding null gives a present JSON null, not an absent value.
  std::optional<Json> data;
  if (auto it = envelope.find("data"); it != envelope.end()) data = *it;
  // The envelope decides, not the HTTP status: a 500 whose isSuccess is true still returns its
  // data.
  if (truthy(envelope.at("isSuccess"))) return data;

  // The envelope's "message" serves as the error code, and "exceptionMessage" as the text for the
  // user. With both missing, the error is "UNKNOWN" with the default text.
  std::string code = envelope_text(envelope, "message");
  std::string message = envelope_text(envelope, "exceptionMessage");
  throw ApiError(code.empty() ? "UNKNOWN" : code, message.empty() ? DEFAULT_FAILURE_MESSAGE : message, status,
                 std::move(data));
}

std::optional<Json> ApiClient::get(std::string_view path, const RequestOptions& o) { return request("GET", path, o); }
std::optional<Json> ApiClient::post(std::string_view path, const RequestOptions& o) { return request("POST", path, o); }

std::optional<std::string> ApiClient::token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

// A request already past its header step keeps the old token; later ones read the new one.
void ApiClient::set_token(std::optional<std::string> token) {
  std::lock_guard lock(token_mutex_);
  token_ = std::move(token);
}

}  // namespace norv
