// Signed storage addresses and the assembly of uploaded parts.
#include "service.hpp"

#include <fstream>
#include <stdexcept>

namespace devsvc {

namespace {
// Both signing and checking build their text through signing_text and key it with the context's
// secret, so an address holds only for the run that issued it. The expiry travels in the address
// itself, and nothing is stored per address. Assembly reads the parts once, hashing while it
// writes, then reopens the finished file for the fingerprint of its two ends.
constexpr std::uint64_t SAMPLE = 1024 * 1024;

std::string signing_text(const std::string& session, const std::string& part, const std::string& expires,
                         const std::string& etag_mode) {
  // The etag line appears only for a non-empty mode, so adding etag=1 to a plain address, or
  // dropping it from a signed one, changes the text and breaks the signature.
  return "PUT\n/storage/" + session + "/" + part + "\n" + expires + (etag_mode.empty() ? "" : "\netag=" + etag_mode);
}
}  // namespace

std::string sign_part_url(const Context& ctx, const std::string& session, std::uint64_t part, std::int64_t expires,
                          bool signed_etag) {
  auto p = std::to_string(part);
  auto e = std::to_string(expires);
  std::string mode = signed_etag ? "1" : "";
  return "/storage/" + session + "/" + p + "?expires=" + e + (signed_etag ? "&etag=" + mode : "") +
         "&sig=" + hmac_sha256_hex(ctx.secret, signing_text(session, p, e, mode));
}

std::string check_part_signature(const Context& ctx, const std::string& session, const std::string& part,
                                 const std::string& expires, const std::string& etag_mode, const std::string& sig) {
  if (expires.empty() || sig.empty()) return "SignatureMissing";
  // Compared before the expiry is parsed, so an altered expires value is reported as a mismatch,
  // not as an expired request.
  if (!equal_constant_time(hmac_sha256_hex(ctx.secret, signing_text(session, part, expires, etag_mode)), sig))
    return "SignatureDoesNotMatch";
  std::int64_t until = 0;
  try {
    until = std::stoll(expires);
  } catch (const std::exception&) {
    return "SignatureDoesNotMatch";
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  // An address whose expiry equals the current second has already expired.
  if (until <= now) return "RequestExpired";
  return "";
}

std::string signed_part_etag(const Context& ctx, const std::string& session, std::uint64_t part) {
  // The "etag" first line keeps this message distinct from the "PUT" text signed with the same
  // key.
  return "\"sg-" + hmac_sha256_hex(ctx.secret, "etag\n" + session + "\n" + std::to_string(part)).substr(0, 32) + "\"";
}

std::string head_tail_fingerprint(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read assembled file");
  std::uint64_t size = std::filesystem::file_size(file);
  Digest d("SHA256");
  unsigned char be[8];
  // Most significant byte first: a size of 258 gives six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<unsigned char>(size >> (8 * (7 - i)));
  d.update(be, 8);
  std::vector<char> buf(SAMPLE);
  auto sample = [&](std::uint64_t offset) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(buf.data(), static_cast<std::streamsize>(std::min(SAMPLE, size - offset)));
    d.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  };
  sample(0);
  // The samples may overlap: at 1.5 MiB the tail starts at 0.5 MiB, and a file of at most 1 MiB is
  // hashed whole twice.
  sample(size > SAMPLE ? size - SAMPLE : 0);
  return d.hex();
}

Assembly assemble(const std::filesystem::path& dir, std::uint64_t part_count, const std::filesystem::path& out) {
  std::filesystem::create_directories(out.parent_path());
  Assembly a;
  Digest sha("SHA256");
  {
    std::ofstream dst(out, std::ios::binary | std::ios::trunc);
    if (!dst) throw std::runtime_error("cannot write assembled file");
    std::vector<char> buf(1 << 20);
    for (std::uint64_t n = 1; n <= part_count; ++n) {
      std::ifstream src(dir / ("part-" + std::to_string(n)), std::ios::binary);
      // Throwing here leaves the parts joined so far in the output file; a later call truncates
      // it.
      if (!src) throw std::runtime_error("part " + std::to_string(n) + " is missing");
      while (src) {
        src.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto got = static_cast<std::size_t>(src.gcount());
        // A short last read fails the stream but still delivers its bytes, so the count decides,
        // not the stream state.
        if (got == 0) break;
        dst.write(buf.data(), static_cast<std::streamsize>(got));
        sha.update(buf.data(), got);
        a.size += got;
      }
    }
    // Flushing brings out write errors still buffered, and the block's end closes the file before
    // the fingerprint reads it.
    if (!dst.flush()) throw std::runtime_error("cannot write assembled file");
  }
  a.sha256 = sha.hex();
  a.fingerprint = head_tail_fingerprint(out);
  return a;
}

}  // namespace devsvc
