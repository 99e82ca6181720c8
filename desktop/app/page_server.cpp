/*
 * Serves one folder's files over loopback HTTP. A request first meets the pre-routing gate, which
 * refuses by method, Host and announced body; what passes reaches a single GET handler, which maps
 * the path to a file, reads it whole and answers with a type taken from the extension. Both
 * callbacks share one Impl through a raw pointer, and its port must be filled in by the bind
 * before the loop thread starts, since the gate compares Host with it.
 */
#include "app/page_server.hpp"

#include <httplib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/log.hpp"
#include "service/own_user_server.hpp"
#include "base/threads.hpp"

namespace norv {

namespace fs = std::filesystem;

struct PageServer::Impl {
  explicit Impl(SameUserCheck same_user) : server("page", std::move(same_user)) {}
  fs::path root;
  OwnUserServer server;
  int port = 0;
};

// An empty path is the answer for every refusal, which the handler turns into 404. For
// "/app/main.js?v=2" the query is cut, the leading slash dropped and "app/main.js" looked up under
// `root`.
fs::path resolve_page_file(const fs::path& root, const std::string& request_path) {
  std::string rel = request_path;
  if (auto q = rel.find_first_of("?#"); q != std::string::npos) rel.resize(q);
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  if (rel.empty()) rel = "index.html";
  // A backslash separates folders on Windows, so it is refused before the path is split into
  // parts.
  if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return {};
  fs::path candidate = root / fs::path(rel);
  for (const auto& part : fs::path(rel)) {
    if (part == "..") return {};
  }
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return {};
  // The resolved file must still lie under the root (a link may point out).
  auto [root_end, real_it] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  // The comparison goes part by part, not by characters: with the root /srv/page, the file
  // /srv/page2/a differs at "page2" and is refused.
  if (root_end != root.end()) return {};
  if (!fs::is_regular_file(real, ec)) return {};
  return real;
}

std::string page_content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() { stop(); }

std::shared_ptr<PageServer> PageServer::start(const fs::path& folder, PageServerOptions options) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(root)) throw std::runtime_error("page folder missing: " + folder.string());

  auto impl = std::make_unique<Impl>(std::move(options.same_user));
  impl->root = root;
  // Moving the unique_ptr later leaves the Impl where it is, so this pointer stays good for the
  // callbacks.
  Impl* raw = impl.get();
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    fs::path file = resolve_page_file(raw->root, req.path);
    if (file.empty()) {
      res.status = 404;
      return;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    // A file that could not be opened leaves the stream failed without end of file, which ends
    // here as 404.
    if (!in.good() && !in.eof()) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(body.str(), page_content_type(file));
  };
  // Before any body is read: only the page's own reads, only at this
  // server's own address. A request refused here closes its connection, so
  // a body it announced is never read.
  impl->server.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
    } else if (req.get_header_value("Host") != "127.0.0.1:" + std::to_string(raw->port)) {
      res.status = 403;
    } else if (req.has_header("Transfer-Encoding") || req.get_header_value<std::uint64_t>("Content-Length") > 0) {
      res.status = 413;
    } else {
      return R::Unhandled;
    }
    res.set_header("Connection", "close");
    return R::Handled;
  });
  // httplib answers HEAD from the GET handlers, so this one route covers both methods.
  impl->server.Get(R"(/.*)", handler);
  impl->server.set_payload_max_length(0);
  impl->server.set_keep_alive_max_count(100);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("page server: no port on 127.0.0.1");

  auto server = std::make_shared<PageServer>(std::move(impl));
  // The server object outlives the loop: the loop holds a strong reference.
  start_thread("norv-page", [server_ref = server]() { server_ref->impl_->server.listen_after_bind(); });
  // The socket listens from bind on: early connections wait in its backlog.
  return server;
}

int PageServer::port() const { return impl_->port; }

std::string PageServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

void PageServer::stop() {
  if (impl_) impl_->server.stop();
}

}  // namespace norv
