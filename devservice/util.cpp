/*
 * Supplies what the routes share: random tokens, digests and keyed hashes in hex, UTC timestamps,
 * HTML escaping, the JSON reply envelope and a locked list of JSON records. The free functions
 * keep no changing state of their own. A Digest is fed through update and closed by one call of
 * hex, while Records guards its list with its own mutex and hands out copies.
 */
#include "service.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace devsvc {

// Writes unpadded base64url, 6 bits per character: 16 bytes are 128 bits, so 21 full characters
// and one for the last 2 bits, 22 in all. The alphabet fits the share route's pattern and file
// names.
std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes");
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    // Bits shifted out on the left have already been written; at most 4 + 8 = 12 low bits are
    // still in use.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string to_hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string hmac_sha256_hex(const std::string& key, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return to_hex(out, len);
}

// The time does not depend on where the contents differ; a difference in length does return early.
bool equal_constant_time(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string iso_ms(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // Fills a local tm, where gmtime would share one between threads.
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Takes just the form iso_ms writes, so an offset such as +03:00 is refused. date.ok() turns down
// days like 02-30 that the pattern lets through.
std::optional<Clock::time_point> parse_iso_ms(const std::string& text) {
  static const std::regex FORM(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z)");
  std::smatch m;
  if (!std::regex_match(text, m, FORM)) return std::nullopt;
  auto number = [&](int i) { return std::stoi(m[i]); };
  std::chrono::year_month_day date{std::chrono::year{number(1)}, std::chrono::month{static_cast<unsigned>(number(2))},
                                   std::chrono::day{static_cast<unsigned>(number(3))}};
  if (!date.ok() || number(4) > 23 || number(5) > 59 || number(6) > 59) return std::nullopt;
  return std::chrono::time_point_cast<Clock::duration>(
      std::chrono::sys_days(date) + std::chrono::hours(number(4)) + std::chrono::minutes(number(5)) +
      std::chrono::seconds(number(6)) + std::chrono::milliseconds(number(7)));
}

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string lower(std::string text) {
  // The cast matters because tolower is undefined for the negative values a plain char can have.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<std::uint64_t> content_length(const httplib::Request& req) {
  auto text = req.get_header_value("Content-Length");
  // Nineteen digits fit: 9999999999999999999 is below 2^64 - 1. Signs and blanks give nothing.
  if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  return std::stoull(text);
}

void send_ok(httplib::Response& res, const json& data, int status) {
  res.status = status;
  res.set_content(json{{"isSuccess", true}, {"data", data}}.dump(), "application/json");
}

// The code goes into "message" and the readable text into "exceptionMessage"; null data is left
// out.
void send_fail(httplib::Response& res, int status, const std::string& code, const std::string& message,
               const json& data) {
  res.status = status;
  json body{{"isSuccess", false}, {"message", code}, {"exceptionMessage", message}};
  if (!data.is_null()) body["data"] = data;
  res.set_content(body.dump(), "application/json");
}

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

// A name other than "MD5" selects SHA-256.
Digest::Digest(const char* name) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = std::string(name) == "MD5" ? EVP_md5() : EVP_sha256();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) throw std::runtime_error("digest init");
}

Digest::~Digest() { EVP_MD_CTX_free(impl_->ctx); }

void Digest::update(const void* data, std::size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

// Finalizes the context, so no update may follow.
std::string Digest::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  return to_hex(out, len);
}

void Records::add(json record) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(record));
}

json Records::all() const {
  std::lock_guard lock(mu_);
  return json(records_);
}

void Records::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace devsvc
