// Pushes one large file through the development service the way the upload
// engine does (8 MiB parts, four PUTs in flight, batched verification), then
// completes the session and downloads the public link. Prints throughput for
// each phase and the service's peak resident memory, which stays far below the
// file size because parts, assembly and downloads are streamed.
//
//   devservice_bench [MiB=512] [folder for the source file=/tmp]
#include <httplib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "devservice.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Returns the rest of the VmHWM line, the highest resident memory the process has reached so far,
// with its leading blanks and unit kept. The process must still be running, since its /proc entry
// goes with it; "?" stands for an entry that can't be read.
std::string peak_rss(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = 1024 * 1024;
  // The extra 12345 bytes keep the size off a part boundary, so the short last part is exercised
  // too: the default is 64 full parts of 8 MiB and a 65th of 12345 bytes. The count must be at
  // least 1, because the fingerprint's tail starts at size - 1 MiB.
  const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 512) * mib + 12345;
  const std::uint64_t part = 8 * mib;
  std::filesystem::path folder = argc > 2 ? argv[2] : "/tmp";
  auto source = folder / "norv-devservice-bench.bin";

  // The source file is written once in 1 MiB pieces.
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    // The fixed seed gives the same bytes, and so the same fingerprint, on every run of one size.
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> block(mib / 8);
    for (std::uint64_t written = 0; written < size;) {
      for (auto& v : block) v = gen();
      auto n = std::min<std::uint64_t>(mib, size - written);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  norv::test::DevServiceOptions options;
  // The workers compute offsets from `part` while the number of parts comes from the service, so
  // both sides must use the same part size.
  options.part_size = part;
  norv::test::DevService svc(options);
  auto token = svc.issue_token();
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  httplib::Client api(svc.url());
  api.set_read_timeout(600, 0);
  // Throws only when no reply arrives. An HTTP error status still returns its parsed body, so a
  // caller that cares has to look inside it.
  auto post = [&](const std::string& path, const json& body, httplib::Headers extra = {}) {
    extra.insert(auth.begin(), auth.end());
    auto r = api.Post(path, extra, body.dump(), "application/json");
    if (!r) throw std::runtime_error(path + ": " + httplib::to_string(r.error()));
    return json::parse(r->body);
  };

  // The fingerprint the service checks: size, first MiB, last MiB.
  std::string fingerprint;
  {
    std::ifstream in(source, std::ios::binary);
    std::string head(mib, '\0'), tail(mib, '\0');
    in.read(head.data(), static_cast<std::streamsize>(mib));
    in.seekg(static_cast<std::streamoff>(size - mib));
    in.read(tail.data(), static_cast<std::streamsize>(mib));
    std::string input;
    // The size goes in as eight bytes, highest first: the default 536883257 becomes 00 00 00 00 20
    // 00 30 39.
    for (int i = 7; i >= 0; --i) input += static_cast<char>((size >> (8 * i)) & 0xff);
    input += head + tail;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(input.data(), input.size(), out, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) fingerprint += std::string{digits[out[i] >> 4], digits[out[i] & 15]};
  }

  std::string ws = "/api/v1/workspaces/ws-main";
  std::string tr = post(ws + "/transfers", {{"title", "bench"}})["data"]["transfer"]["id"];
  auto session = post(ws + "/transfers/" + tr + "/upload-sessions",
                      {{"name", "bench.bin"}, {"sizeBytes", size},
                       {"fingerprint", {{"algorithm", "sha256-head-tail-1mib"}, {"value", fingerprint}}}},
                      {{"Idempotency-Key", "desktop-bench"}})["data"]["session"];
  std::string s = session["id"];
  std::uint64_t count = session["partCount"];

  auto started = Clock::now();
  // Part numbers start at 1. Each worker claims one with next++, so no two send the same part, and
  // it stops at the first number above `count`.
  std::atomic<std::uint64_t> next{1};
  std::mutex mu;
  json finished = json::array();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      // One client per worker, because a single httplib client sends its requests one after
      // another and the PUTs would not overlap.
      httplib::Client cli(svc.url());
      cli.set_keep_alive(true);
      cli.set_write_timeout(600, 0);
      for (std::uint64_t n; (n = next++) <= count;) {
        auto signed_part = cli.Post(ws + "/upload-sessions/" + s + "/parts/sign", auth,
                                    json{{"partNumbers", {n}}}.dump(), "application/json");
        std::string url = json::parse(signed_part->body)["data"]["parts"][0]["url"];
        // For part 65 of the default size the offset is 64 * 8 MiB = 536870912 and the length is
        // the remaining 12345 bytes.
        std::uint64_t offset = (n - 1) * part, length = std::min(part, size - offset);
        // Held by shared_ptr because httplib stores the provider in a std::function, which needs a
        // copyable callable, and a stream can't be copied. The provider ignores the offset it is
        // given and reads on from the seek below, so its calls must come in order.
        auto in = std::make_shared<std::ifstream>(source, std::ios::binary);
        in->seekg(static_cast<std::streamoff>(offset));
        auto r = cli.Put(url, length,
                         [in](std::size_t, std::size_t want, httplib::DataSink& sink) {
                           // At most 256 KiB is read per call, so a part is never held whole in
                           // this process.
                           std::vector<char> buf(std::min<std::size_t>(want, 262144));
                           in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                           return sink.write(buf.data(), static_cast<std::size_t>(in->gcount()));
                         },
                         "application/octet-stream");
        // Guards `finished`, which fills in the order the PUTs end, not by part number.
        std::lock_guard lock(mu);
        finished.push_back({{"partNumber", n}, {"etag", r->get_header_value("ETag")}, {"sizeBytes", length}});
      }
    });
  }
  for (auto& t : workers) t.join();
  // Covers signing as well as the PUTs, but not the batched verification that follows.
  double upload = seconds_since(started);
  // Batches of eight: 65 parts make nine calls, the last with one part.
  for (std::size_t i = 0; i < finished.size(); i += 8) {
    json batch(finished.begin() + static_cast<long>(i), finished.begin() + static_cast<long>(std::min(i + 8, finished.size())));
    post(ws + "/upload-sessions/" + s + "/parts/complete", {{"parts", batch}});
  }
  started = Clock::now();
  auto completed = post(ws + "/upload-sessions/" + s + "/complete", json::object());
  double assembly = seconds_since(started);
  // A reply without "isSuccess" counts as a failure.
  if (!completed.value("isSuccess", false)) {
    std::fprintf(stderr, "completion failed: %s\n", completed.dump().c_str());
    return 1;
  }
  post(ws + "/transfers/" + tr + "/publish", {{"notifyRecipients", false}});
  std::string link = post(ws + "/transfers/" + tr + "/public-share", {{"expiresAt", "2030-01-01T00:00:00.000Z"}})
      ["data"]["publicShare"]["url"];
  started = Clock::now();
  std::uint64_t received = 0;
  // The client already holds the host, so the service's base URL is cut off the link to leave the
  // path. The bytes are counted and dropped; returning true keeps the download going.
  api.Get(link.substr(svc.url().size()), [&](const char*, std::size_t n) {
    received += n;
    return true;
  });
  double download = seconds_since(started);

  double mb = static_cast<double>(size) / static_cast<double>(mib);
  std::printf("file: %.0f MiB in %llu parts of 8 MiB\n", mb, static_cast<unsigned long long>(count));
  std::printf("upload (4 PUTs in flight): %.2f s, %.0f MiB/s\n", upload, mb / upload);
  std::printf("assembly + fingerprint check: %.2f s, %.0f MiB/s\n", assembly, mb / assembly);
  std::printf("download of the public link: %.2f s, %.0f MiB/s (%s)\n", download, mb / download,
              received == size ? "all bytes" : "SHORT");
  // Read while `svc` is still alive, so the peak spans upload, assembly and download. The format
  // has no space after the colon because the value brings its own.
  std::printf("service peak resident memory:%s\n", peak_rss(svc.pid()).c_str());
  std::filesystem::remove(source);
  return received == size ? 0 : 1;
}
