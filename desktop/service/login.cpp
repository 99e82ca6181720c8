#include "service/login.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "light/instance.hpp"
#include "service/own_user_server.hpp"
#include "base/threads.hpp"

namespace norv {

namespace {

struct Row {
  int status;
  const char* title;
  const char* text;
};

// The listener's own answers, by situation.
constexpr Row ROW_GET{404, "Bulunamadı", "Bu adres yalnız Norvane girişinde kullanılır."};
constexpr Row ROW_GONE{404, "Bulunamadı", "Giriş isteği geçersiz veya zaten tamamlandı."};
constexpr Row ROW_LENGTH{400, "Giriş tamamlanamadı", "İstek geçersiz. Uygulamada yeniden Giriş yap'a basın."};
constexpr Row ROW_FOREIGN{400, "Giriş tamamlanamadı",
                          "İstek bu uygulamaya ait değil. Uygulamada yeniden Giriş yap'a basın."};
constexpr Row ROW_ACCEPTED{200, "Uygulama bağlandı", "Bu sekmeyi kapatıp Norvane penceresine dönebilirsiniz."};

std::string reply_page(const Row& row) {
  std::string page =
      "<!doctype html><html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Norvane</title><style>"
      "body{font-family:'IBM Plex Sans','Segoe UI',system-ui,sans-serif;background:#f3f5f7;color:#15171a;margin:0}"
      "main{max-width:420px;margin:15vh auto;background:#fff;border-radius:16px;padding:24px}"
      "p{color:#5b6168}"
      "</style></head><body><main><h1 style=\"font-size:18px\">";
  page += row.title;
  page += "</h1><p>";
  page += row.text;
  page += "</p></main></body></html>";
  return page;
}

void answer(httplib::Response& res, const Row& row) {
  res.status = row.status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_content(reply_page(row), "text/html; charset=utf-8");
}

// 32 bytes from the secure random source in URL-safe Base64 without padding.
std::string draw_state() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += ALPHABET[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += ALPHABET[(acc << (6 - bits)) & 0x3f];
  return out;
}

// "Content-Length" as a decimal integer: absent or empty is 0, anything else
// that is not a plain decimal number is invalid (-1).
long long content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return 0;
  const std::string value = req.get_header_value("Content-Length");  // a copy: the view below must not dangle
  std::string_view v = value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return 0;
  if (v.size() > 12) return -1;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One form field: "+" is a blank, %XX an escaped byte; a malformed escape
// stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every byte outside ASCII becomes U+FFFD. The body is read as ASCII this
// way, and decoded escapes too: a value holding anything but ASCII can never
// match the state or the token form, whatever its UTF-8 would have said.
std::string ascii_or_replacement(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 127) out += "\xEF\xBF\xBD";
    else out += c;
  }
  return out;
}

struct Fields {
  std::string state;
  std::string token;
};

Fields parse_form(std::string_view body) {
  Fields f;
  bool have_state = false, have_token = false;
  std::string text = ascii_or_replacement(body);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
    std::string name = ascii_or_replacement(form_decode(pair.substr(0, eq)));
    if (name == "state" && !have_state) {
      f.state = ascii_or_replacement(form_decode(pair.substr(eq + 1)));
      have_state = true;
    } else if (name == "token" && !have_token) {
      f.token = ascii_or_replacement(form_decode(pair.substr(eq + 1)));
      have_token = true;
    }
  }
  return f;
}

bool same_state(std::string_view received, std::string_view expected) {
  if (received.size() != expected.size()) return false;
  return CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

// The server whose bound socket can be closed again before it ever serves.
class Listener final : public OwnUserServer {
 public:
  explicit Listener(SameUserCheck same_user) : OwnUserServer("login", std::move(same_user)) {}
  void close_unserved() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) httplib::detail::close_socket(sock);
  }
  // One request read from `stream` and answered on it; the connection then counts as closed.
  void serve_one(httplib::Stream& stream) {
    bool closed = false;
    process_request(stream, true, closed, nullptr);
  }
};

// One detached thread per accepted connection. The thread keeps the server
// alive while it serves, so closing the listener never waits for it.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::weak_ptr<httplib::Server> server) : server_(std::move(server)) {}
  void enqueue(std::function<void()> fn) override {
    start_thread("", [keep = server_.lock(), fn = std::move(fn)] { fn(); });
  }
  void shutdown() override {}

 private:
  std::weak_ptr<httplib::Server> server_;
};

}  // namespace

bool token_form(std::string_view t) {
  if (t.empty() || t.size() > MAX_TOKEN) return false;
  for (char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

struct LoopbackLogin::Core {
  std::string server_url;
  LoginOptions options;
  std::string state = draw_state();

  std::mutex lock;  // makes accepting a token one step; guards the listener
  std::optional<std::string> token;
  Event done;
  bool started = false;
  std::shared_ptr<httplib::Server> listener;
  std::shared_ptr<Event> loop_ended;

  void handle_post(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    long long length = content_length(req);
    if (length <= 0 || length > static_cast<long long>(MAX_BODY)) return answer(res, ROW_LENGTH);
    std::string body;
    bool read = reader([&](const char* data, std::size_t size) {
      body.append(data, size);
      return body.size() <= MAX_BODY;
    });
    if (!read || body.size() > MAX_BODY) return answer(res, ROW_LENGTH);
    Fields fields = parse_form(body);
    if (!same_state(fields.state, state) || !token_form(fields.token)) return answer(res, ROW_FOREIGN);
    {
      std::lock_guard guard(lock);
      if (done.is_set()) return answer(res, ROW_GONE);
      token = std::move(fields.token);
      done.set();
    }
    answer(res, ROW_ACCEPTED);
  }

  void stop() {
    std::shared_ptr<httplib::Server> server;
    std::shared_ptr<Event> ended;
    {
      std::lock_guard guard(lock);
      server = std::move(listener);
      ended = std::move(loop_ended);
      listener.reset();
      loop_ended.reset();
    }
    if (!server) return;
    server->stop();
    ended->wait();
  }
};

namespace {

// The listener's timeouts, limits and answers, the same whether requests
// come over its socket or as bytes handed to answer_bytes.
void configure(httplib::Server& server, const std::shared_ptr<LoopbackLogin::Core>& owner) {
  auto idle = std::chrono::duration<double>(owner->options.idle_timeout);
  auto idle_us = std::chrono::duration_cast<std::chrono::microseconds>(idle);
  server.set_read_timeout(idle_us.count() / 1000000, idle_us.count() % 1000000);
  server.set_write_timeout(idle_us.count() / 1000000, idle_us.count() % 1000000);
  server.set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>(std::ceil(owner->options.idle_timeout))));
  server.set_keep_alive_max_count(1);  // one request per connection, then close
  server.set_payload_max_length(MAX_BODY);

  std::weak_ptr<LoopbackLogin::Core> weak_core = owner;
  server.set_pre_routing_handler([weak_core](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.method == "GET") {
      answer(res, ROW_GET);
      return R::Handled;
    }
    if (req.method != "POST") {
      res.status = 501;
      return R::Handled;
    }
    auto core = weak_core.lock();
    if (!core || req.target != "/callback" || core->done.is_set()) {
      answer(res, ROW_GONE);
      return R::Handled;
    }
    return R::Unhandled;
  });
  server.Post("/callback", [weak_core](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    auto core = weak_core.lock();
    if (!core) return answer(res, ROW_GONE);
    core->handle_post(req, res, reader);
  });
}

// One connection's bytes in, the reply's bytes out, with no socket.
class BytesStream final : public httplib::Stream {
 public:
  explicit BytesStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, std::size_t size) override {
    std::size_t n = std::min(size, in_.size());
    std::copy_n(in_.data(), n, ptr);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  [[nodiscard]] const std::string& out() const { return out_; }

 private:
  std::string_view in_;
  std::string out_;
};

}  // namespace

LoopbackLogin::LoopbackLogin(std::string server_url) : LoopbackLogin(std::move(server_url), LoginOptions{}) {}

LoopbackLogin::LoopbackLogin(std::string server_url, LoginOptions options) : core_(std::make_shared<Core>()) {
  core_->server_url = std::move(server_url);
  core_->options = options;
}

LoopbackLogin::~LoopbackLogin() { core_->stop(); }

std::string LoopbackLogin::start() {
  {
    std::lock_guard guard(core_->lock);
    if (core_->started) throw std::logic_error("a sign-in attempt is started once");
    core_->started = true;
  }
  auto server = std::make_shared<Listener>(core_->options.same_user);
  // The option must be set before binding, inside the server's socket set-up,
  // which cannot stop the bind: a refusal is noted and the bound socket closed.
  auto exclusive = core_->options.exclusive_address_use;
  if (!exclusive) exclusive = set_exclusive_address_use;
  auto refused = std::make_shared<std::atomic<bool>>(false);
  server->set_socket_options([exclusive, refused](socket_t sock) {
    if (!exclusive(static_cast<SocketHandle>(sock))) *refused = true;
  });
  configure(*server, core_);
  server->new_task_queue = [weak = std::weak_ptr<httplib::Server>(server)] {
    return std::make_unique<ConnectionThreads>(weak).release();  // the server owns and deletes it
  };

  int port = server->bind_to_any_port("127.0.0.1");
  if (port > 0 && *refused) {
    // Without it another local process could bind the port beside this one
    // and receive the token.
    server->close_unserved();
    throw std::runtime_error("exclusive address use could not be set on the sign-in listener");
  }
  if (port <= 0) throw std::runtime_error("the sign-in listener could not be opened");

  auto ended = std::make_shared<Event>();
  {
    std::lock_guard guard(core_->lock);
    core_->listener = server;
    core_->loop_ended = ended;
  }
  start_thread("norv-login", [server, ended] {
    struct Mark {
      Event& e;
      ~Mark() { e.set(); }
    } mark{*ended};
    server->listen_after_bind();
  });
  // Until the accept loop runs, the server would ignore a stop.
  while (!server->is_running() && !ended->is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  return core_->server_url + "/desktop/connect?port=" + std::to_string(port) + "&state=" + core_->state;
}

std::optional<std::string> LoopbackLogin::wait(double timeout_seconds) {
  core_->done.wait_for(std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
  start_thread("norv-login-stop", [core = core_] { core->stop(); });
  std::lock_guard guard(core_->lock);
  return core_->token;
}

void LoopbackLogin::cancel() {
  std::lock_guard guard(core_->lock);
  core_->done.set();
}

void LoopbackLogin::stop() { core_->stop(); }

const std::string& LoopbackLogin::state() const { return core_->state; }

std::string LoopbackLogin::answer_bytes(std::string_view request) {
  Listener server(core_->options.same_user);
  configure(server, core_);
  BytesStream stream(request);
  server.serve_one(stream);
  return stream.out();
}

}  // namespace norv
