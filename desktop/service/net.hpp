#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/internet_settings.hpp"
#include "base/threads.hpp"

namespace norv::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What kind of transport failure happened; decides describe()'s user text.
enum class FailureKind { certificate, timeout, proxy, connection, other };

// A request that got no complete response. what() is "{kind_name}: {text}".
class TransportError : public std::runtime_error {
 public:
  TransportError(FailureKind kind, std::string kind_name, std::string text);
  [[nodiscard]] FailureKind kind() const { return kind_; }
  [[nodiscard]] const std::string& kind_name() const { return kind_name_; }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  FailureKind kind_;
  std::string kind_name_;
  std::string text_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // A body held in memory; sent when `has_body` is true and no reader is set.
  std::string body;
  bool has_body = false;
  // A streaming body of known length: fills up to `max` bytes, returns the
  // count (0 at the end). A failure it throws aborts the request and is
  // rethrown from perform() unchanged (for example Cancelled).
  std::function<std::size_t(char* buffer, std::size_t max)> body_reader;
  std::int64_t body_length = -1;
  double connect_timeout = 30;  // seconds
  double read_timeout = 30;     // seconds without data before giving up
  // A streaming response: called once with the final response's status
  // before its first on_data call; false ends the transfer there (perform()
  // then throws TransportError), so a body is never read under a wrong status.
  std::function<bool(long status)> on_status;
  // A streaming response: called per chunk, false aborts. Unset: collected in Response::body.
  std::function<bool(const char* data, std::size_t size)> on_data;
  // The most bytes of a collected response body: the transfer ends there and
  // the response comes back with `partial` set.
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  // When set, the request ends at once (also while it waits for the network),
  // and perform() throws TransportError ("the request was stopped"). It must
  // outlive the call.
  const Event* stop = nullptr;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;
  // The body was not read to its end: it reached Request::max_body, or the
  // connection failed after the head of an error answer (status 400 or more)
  // to a streamed request body had arrived.
  bool partial = false;
  // Case-insensitive header lookup.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// The shared HTTPS client: a pool of kept-alive connections that every thread
// may use at once, the program's trust store, the system's proxy settings,
// redirects that drop "Authorization" on a change of host. Never logs.
class Session {
 public:
  virtual ~Session() = default;
  // Throws TransportError when no complete response arrived.
  virtual Response perform(const Request& request) = 0;
  // A header sent with every request (the User-Agent).
  virtual void set_default_header(const std::string& name, const std::string& value) = 0;
};

struct SessionOptions {
  // The program's CA file; empty: the one shipped among the resources.
  std::string ca_file;
  // Add the system's certificates to the trust store (the union of both).
  bool system_certificates = true;
  // A proxy for every request ("http://host:port"); empty: the system's
  // proxy settings (below, else the proxy variables).
  std::string proxy;
  // Hosts that bypass `proxy`, comma-separated ("*" for all).
  std::string no_proxy;
  // Where the system keeps its proxy choice besides the proxy variables;
  // unset: system_internet_settings() (Windows' Internet Settings).
  InternetSettingsReader internet_settings;
};

// A proxy address and its bypass list in libcurl's forms.
struct ProxyChoice {
  std::string proxy;     // empty: none
  std::string no_proxy;  // comma-separated hosts, domains and CIDR ranges
};
// The proxy that HTTPS requests take under Windows' Internet Settings: the
// "https=" entry, else "http=", else "socks=", else a single "host:port".
// In the bypass list "<local>" becomes the loopback names, "*.x" becomes ".x"
// and "10.*" becomes "10.0.0.0/8"; other wildcard forms are left out.
[[nodiscard]] ProxyChoice proxy_from_internet_settings(const InternetSettings& settings);

[[nodiscard]] std::shared_ptr<Session> new_session(const SessionOptions& options = {});

// Every "?" and the run after it up to white space, a quote or ")" becomes "?…".
[[nodiscard]] std::string scrub(std::string_view text);
// Lower-case host of an address without port or user; "?" when there is none.
[[nodiscard]] std::string host_of(std::string_view url);
// (user text, log text) for a failed storage request to `url`.
[[nodiscard]] std::pair<std::string, std::string> describe(std::exception_ptr failure, std::string_view url);
// "macOS" on macOS, "Windows" on every other system.
[[nodiscard]] const char* platform_name();

}  // namespace norv::net
