#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/peer_user.hpp"

namespace norv {

struct PageServerOptions {
  platform::SameUserCheck same_user = {};  // empty: the system's check
};

// The window's built-in HTTP server: serves the files of one folder (the
// page's) on 127.0.0.1 at a port the system chooses. Nothing outside that
// folder is reachable (no "..", no symbolic link leading out, no listing of
// folders); anything else answers 404. Only GET and HEAD are served (other
// methods: 405), no request may carry a body (413), and only requests
// addressed to "127.0.0.1:{port}" are answered (another Host, as a page of a
// rebound name would send: 403). Connections of other users are closed
// unanswered. The accept loop runs on a background thread "norv-page"; the
// server lives until the process ends or `stop`.
class PageServer {
 public:
  // Binds and starts serving `folder`; throws std::runtime_error when the
  // folder does not exist or no port can be bound.
  static std::shared_ptr<PageServer> start(const std::filesystem::path& folder, PageServerOptions options = {});

  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  [[nodiscard]] int port() const;
  // "http://127.0.0.1:{port}/"
  [[nodiscard]] std::string base_url() const;
  void stop();

  struct Impl;
  explicit PageServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The file under `root` that the request path names, or empty when it names
// nothing that may be served (outside `root`, a folder, missing). "/" names
// "index.html". `root` must be canonical.
[[nodiscard]] std::filesystem::path resolve_page_file(const std::filesystem::path& root, const std::string& request_path);

// The Content-Type for a served file, chosen by its extension.
[[nodiscard]] std::string page_content_type(const std::filesystem::path& file);

}  // namespace norv
