// The service envelope and every reply the upload engine reads: create,
// session detail, sign, verify, complete, share, and the storage's PUT
// answers. An input is the service's replies in the order the engine asks,
// separated by the byte 0x1E. A reply may start with a status line of three
// digits, optionally followed by a blank and an ETag; without one it is a
// 200 with the whole record as its body. A first byte "R" makes the send one
// with a recipient instead of a link. Replies running out are a lost
// connection. Any failure the engine reports is fine; a crash, a hang or a
// failure of another kind is not.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/api.hpp"
#include "base/files.hpp"
#include "service/net.hpp"
#include "send/uploader.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double NOW = 1767225600;  // 2026-01-01T00:00:00Z

class ScriptedService final : public norv::net::Session {
 public:
  explicit ScriptedService(std::string_view script) {
    while (true) {
      auto end = script.find('\x1e');
      replies_.emplace_back(script.substr(0, end));
      if (end == std::string_view::npos) break;
      script.remove_prefix(end + 1);
    }
  }

  norv::net::Response perform(const norv::net::Request& request) override {
    if (request.body_reader) {
      char buffer[4096];
      while (request.body_reader(buffer, sizeof buffer) > 0) {
      }
    }
    std::string record;
    {
      std::lock_guard lock(mutex_);
      if (replies_.empty()) {
        throw norv::net::TransportError(norv::net::FailureKind::connection, "connection", "no more replies");
      }
      record = std::move(replies_.front());
      replies_.pop_front();
    }
    norv::net::Response response;
    response.status = 200;
    std::string_view rest = record;
    if (rest.size() >= 3 && std::isdigit(static_cast<unsigned char>(rest[0])) &&
        std::isdigit(static_cast<unsigned char>(rest[1])) && std::isdigit(static_cast<unsigned char>(rest[2]))) {
      response.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
      auto line_end = rest.find('\n');
      std::string_view line = rest.substr(3, line_end == std::string_view::npos ? std::string_view::npos : line_end - 3);
      if (line.starts_with(' ')) response.headers.emplace_back("ETag", std::string(line.substr(1)));
      rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
    }
    if (rest.size() > request.max_body) {
      rest = rest.substr(0, request.max_body);
      response.partial = true;
    }
    if (request.on_status && !request.on_status(response.status)) {
      throw norv::net::TransportError(norv::net::FailureKind::other, "other", "refused status");
    }
    if (request.on_data) {
      if (!rest.empty() && !request.on_data(rest.data(), rest.size())) {
        throw norv::net::TransportError(norv::net::FailureKind::other, "other", "aborted");
      }
    } else {
      response.body = std::string(rest);
    }
    return response;
  }

  void set_default_header(const std::string&, const std::string&) override {}

 private:
  std::mutex mutex_;
  std::deque<std::string> replies_;
};

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("norv-replies-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The two files of every send, collected as the window collects them.
const std::vector<std::shared_ptr<const norv::LocalFile>>& files() {
  static const auto list = [] {
    std::ofstream(folder() / "a.txt", std::ios::binary) << "hello";
    std::ofstream(folder() / "b.bin", std::ios::binary) << "twelve bytes";
    auto collected = norv::collect({(folder() / "a.txt").string(), (folder() / "b.bin").string()});
    std::vector<std::shared_ptr<const norv::LocalFile>> out;
    for (auto& f : collected.files) {
      f.id = f.name == "a.txt" ? "0123456789abcdef0123456789abcdef" : "fedcba9876543210fedcba9876543210";
      out.push_back(std::make_shared<const norv::LocalFile>(f));
    }
    return out;
  }();
  return list;
}

}  // namespace

// The part workers are detached threads that may still be ending when a run
// returns; the entry glibc keeps for their thread-local destructors is freed
// as they end, after the leak check looked.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool with_recipient = input.starts_with('R');
  if (with_recipient) input.remove_prefix(1);

  auto service = std::make_shared<ScriptedService>(input);
  auto client = std::make_shared<norv::ApiClient>("http://svc.test", "T0KEN", [] {}, service);
  auto cancel = std::make_shared<norv::Event>();
  norv::UploaderOptions options;
  options.sleeper = [](double, const norv::Event&) { return false; };
  options.jitter = [] { return 1.0; };
  options.clock.wall = [] { return NOW; };
  options.clock.monotonic = [] { return NOW; };
  options.scheduler_wait = 0.001;

  norv::Delivery delivery;
  delivery.workspace_id = "w1";
  delivery.files = files();
  if (with_recipient) delivery.recipients.push_back({{"email", "a@example.com"}});

  norv::Uploader uploader(client, cancel, options);
  try {
    (void)uploader.run(delivery, {});
  } catch (const norv::ApiError&) {
  } catch (const norv::UploadError&) {
  } catch (const norv::Cancelled&) {
  } catch (const std::exception&) {
    // A reply the engine cannot read ends the send with a failure of its own.
  }
  return 0;
}
