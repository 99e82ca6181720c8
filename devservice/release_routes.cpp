// Release files for the update flow: the folder given with --releases, served
// under /desktop-apps/, with the faults of a bad download (a byte short, a
// byte over, a changed byte, a slow body).
#include "service.hpp"

#include <fstream>
#include <thread>

namespace devsvc {

namespace {

constexpr std::size_t PIECE = 64 * 1024;
constexpr std::int64_t SLOW_PIECE = 16 * 1024;  // slow_body's default piece

std::string type_of(const std::string& name) {
  auto ends = [&](const char* tail) {
    std::string t(tail);
    return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
  };
  if (ends(".json")) return "application/json";
  if (ends(".sig")) return "text/plain";
  return "application/octet-stream";
}

// Waits `delay`, in slices, unless the service stops first; false when it stopped.
bool pause(const Context& ctx, std::chrono::milliseconds delay) {
  auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.stopping) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                                              until - std::chrono::steady_clock::now()));
  }
  return !ctx.stopping;
}

}  // namespace

void install_release_routes(httplib::Server& svr, Context& ctx) {
  svr.Get(R"(/desktop-apps/([^/]+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const auto file = ctx.opt.releases / name;
    std::error_code ec;
    if (name == "." || name == ".." || name.find('\\') != std::string::npos ||
        !std::filesystem::is_regular_file(file, ec)) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
    auto rule = ctx.faults.take(req.method, req.path, {"short_body", "long_body", "flip_byte", "slow_body"});
    std::string action = rule ? rule->action : "";
    if (rule) res.set_header("X-Devservice-Fault", action);

    // What the body is: the file, one byte less, one byte more, or one byte changed.
    std::int64_t length = size;
    if (action == "short_body") length = std::max<std::int64_t>(0, size - 1);
    if (action == "long_body") length = size + 1;
    const std::int64_t flip_at = action == "flip_byte" && size > 0 ? size / 2 : -1;
    const auto delay = std::chrono::milliseconds(action == "slow_body" ? rule->delay_ms : 0);
    const std::size_t piece =
        action == "slow_body" ? static_cast<std::size_t>(rule->bytes > 0 ? rule->bytes : SLOW_PIECE) : PIECE;

    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    res.set_content_provider(
        static_cast<std::size_t>(length), type_of(name),
        [in, &ctx, size, flip_at, delay, piece](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
          if (delay.count() > 0 && !pause(ctx, delay)) return false;
          std::string buf(std::min(want, piece), '\0');
          auto from = static_cast<std::int64_t>(offset);
          std::size_t got = 0;
          if (from < size) {
            in->clear();
            in->seekg(static_cast<std::streamoff>(from));
            in->read(buf.data(), static_cast<std::streamsize>(std::min<std::int64_t>(size - from, buf.size())));
            got = static_cast<std::size_t>(in->gcount());
          }
          // Past the file's end (long_body): the one extra byte.
          if (got < buf.size() && from + static_cast<std::int64_t>(got) >= size) buf[got++] = '\n';
          if (flip_at >= from && flip_at < from + static_cast<std::int64_t>(got)) {
            buf[static_cast<std::size_t>(flip_at - from)] ^= 0x01;
          }
          return got > 0 && sink.write(buf.data(), got);
        });
  });
}

}  // namespace devsvc
