// The release manifest and the installer's download.

#include "update/updater.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <limits>
#include <system_error>

#include "service/crypto.hpp"
#include "base/json_input.hpp"
#include "base/version.hpp"

namespace norv {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Texts of the UpdateErrors thrown below. Those ending in a colon and a space get the short name
// of the failure's kind appended.
constexpr const char* MANIFEST_URL_REFUSED = "Sürüm dosyası adresi https olmalı";
constexpr const char* MANIFEST_UNREACHABLE = "Sürüm dosyasına ulaşılamadı: ";
constexpr const char* MANIFEST_TOO_LARGE = "Sürüm dosyası çok büyük";
constexpr const char* SIGNATURE_INVALID = "Sürüm dosyasının imzası geçersiz";
constexpr const char* MANIFEST_UNREADABLE = "Sürüm dosyası okunamadı";
constexpr const char* MANIFEST_NOT_OBJECT = "Sürüm dosyası biçimi geçersiz";
constexpr const char* INSTALLER_URL_REFUSED = "Kurulum adresi https olmalı";
constexpr const char* INSTALLER_DIGEST_INVALID = "Kurulum özeti geçersiz";
constexpr const char* INSTALLER_SIZE_INVALID = "Kurulum boyutu geçersiz";
constexpr const char* DOWNLOAD_STOPPED = "İndirme durduruldu";
constexpr const char* DOWNLOAD_TOO_LARGE = "Kurulum dosyası beklenenden büyük";
constexpr const char* DOWNLOAD_FAILED = "Kurulum indirilemedi: ";
constexpr const char* DOWNLOAD_MISMATCH = "İndirilen kurulum doğrulanamadı (özet eşleşmedi)";

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Texts handed out by curl_url_get belong to the caller and must go back through curl_free, not
// delete.
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;
using CurlText = std::unique_ptr<char, CurlTextFree>;

// A parsed address; absent when libcurl's parser refuses it.
std::optional<CurlUrl> parse_url(std::string_view url, unsigned int flags = 0) {
  CurlUrl handle(curl_url());
  if (!handle) return std::nullopt;
  // libcurl needs a null-terminated text, which a string_view does not promise.
  // CURLU_NON_SUPPORT_SCHEME lets schemes unknown to libcurl parse, so judging the scheme is left
  // to allowed_url.
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return handle;
}

std::optional<std::string> url_part(const CurlUrl& url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url.get(), part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // Ownership is taken before the copy, so the libcurl text is freed even when building the string
  // throws.
  CurlText owned(raw);
  return std::string(raw);
}

// Changes ASCII letters only and does not depend on the locale; other bytes stay as they are.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text) {
  // n is the number of continuation bytes and cp the code point gathered so far. For E2 82 AC, n
  // is 2 and cp starts at 0x02, becomes 0x82, then 0x20AC. The lead bytes C0 and C1 could only
  // begin overlong forms and are refused at once, so the check after the loop needs no case for n
  // == 1.
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so that index must still lie inside the text.
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(SPACE);
  return text.substr(first, last - first + 1);
}

// A version value of the manifest as text: a text as it is, anything else as its JSON form.
std::string version_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// True for an empty text as well; release_for checks the length of 64 first.
bool is_lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A path built from a u8string is read as UTF-8 on every system; a plain string would be read in
// the system's narrow encoding on Windows.
fs::path from_utf8(const std::string& text) { return std::u8string(text.begin(), text.end()); }

// One GET of the manifest or its signature, read up to `limit` bytes. The
// body of an answer other than 200 is not read.
struct Fetched {
  // Stays 0 until an answer has arrived.
  long status = 0;
  std::string body;
  bool too_large = false;
};

// The handlers stop the transfer by returning false, and the client may report that stop as a
// TransportError. The catch block therefore swallows the error only when the stop was made here; a
// connection that breaks within the limit under status 200 still becomes an UpdateError.
Fetched get_limited(net::Session& client, const std::string& url, std::size_t limit, const FetchOptions& options) {
  Fetched fetched;
  bool told = false;
  net::Request request;
  request.method = "GET";
  request.url = url;
  request.connect_timeout = options.connect_timeout;
  request.read_timeout = options.read_timeout;
  request.on_status = [&](long status) {
    fetched.status = status;
    told = true;
    return status == 200;
  };
  request.on_data = [&](const char* data, std::size_t size) {
    if (fetched.body.size() + size > limit) {
      // Keeps exactly limit + 1 bytes. With a limit of 10, 8 bytes held and 5 arriving, 3 are
      // appended, making 11.
      fetched.body.append(data, limit + 1 - fetched.body.size());
      fetched.too_large = true;
      return false;
    }
    fetched.body.append(data, size);
    return true;
  };
  try {
    net::Response response = client.perform(request);
    fetched.status = response.status;
  } catch (const net::TransportError& e) {
    // Stopped here: a body past the limit, or one under a status that is not read.
    if (!(told && (fetched.too_large || fetched.status != 200))) throw UpdateError(MANIFEST_UNREACHABLE + e.kind_name());
  }
  return fetched;
}

// The partial file of a download; data is only ever appended.
class PartFile {
 public:
  explicit PartFile(const fs::path& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) fail("cannot create");
  }
  // Each piece reaches the file before the next one is taken.
  void write(const char* data, std::size_t size) {
    out_.write(data, static_cast<std::streamsize>(size));
    out_.flush();
    if (!out_) fail("cannot write");
  }
  void close() {
    // Closing can still fail to store data, so the stream is tested once more before the file
    // counts as written.
    out_.close();
    if (!out_) fail("cannot write");
  }

 private:
  [[noreturn]] void fail(const char* what) {
    // errno may be 0 although the stream failed; EIO then stands in, so that the exception carries
    // a real error code.
    throw fs::filesystem_error(what, path_, std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  fs::path path_;
  std::ofstream out_;
};

// The short name of a failure's kind, for "Kurulum indirilemedi: {kind}".
std::string kind_of(const std::exception& e) {
  if (const auto* transport = dynamic_cast<const net::TransportError*>(&e)) return transport->kind_name();
  if (dynamic_cast<const fs::filesystem_error*>(&e) || dynamic_cast<const std::ios_base::failure*>(&e)) {
    return "file error";
  }
  return "error";
}

}  // namespace

const char* current_version() { return VERSION; }

// Accepts two to four groups of decimal digits: "1.2.3" gives {1, 2, 3}, while "1", "1..2" and
// "1.2." are refused. A trailing dot leads to an empty last group, which is what refuses it.
std::vector<std::uint64_t> parse_version(std::string_view text) {
  auto refuse = [&]() -> UpdateError { return UpdateError("Geçersiz sürüm: '" + std::string(text) + "'"); };
  std::vector<std::uint64_t> groups;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view group = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (group.empty()) throw refuse();
    std::uint64_t value = 0;
    for (char c : group) {
      if (c < '0' || c > '9') throw refuse();
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, because unsigned overflow would wrap silently. The maximum is
      // 18446744073709551615: after 1844674407370955161 a digit 5 still fits, while for a 6 the
      // bound drops to 1844674407370955160 and the text is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) throw refuse();
      value = value * 10 + digit;
    }
    groups.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (groups.size() < 2 || groups.size() > 4) throw refuse();
  return groups;
}

// Groups compare as numbers, so 1.10 is above 1.9. When all shared groups are equal the shorter
// list is the lower one: 1.2 comes before 1.2.0, and they are not equal.
int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Throws UpdateError when either text is no valid version; is_mandatory_for does the same.
bool Release::is_newer_than(const std::string& current) const {
  return compare_versions(parse_version(version), parse_version(current)) > 0;
}

bool Release::is_mandatory_for(const std::string& current) const {
  // A minimum of "0.0", which release_for fills in when none is given, makes no update mandatory:
  // no valid version compares below it.
  return compare_versions(parse_version(current), parse_version(minimum)) < 0;
}

const char* platform_key(System system) {
  switch (system) {
    case System::windows:
      return "windows";
    case System::macos:
      return "macos";
    case System::other:
      break;
  }
  return "linux";
}

// Plain http passes only for the two loopback names, compared whole, so a longer host name that
// merely starts with localhost is refused. fetch_release applies this to the manifest's address
// and release_for to the installer's.
bool allowed_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  auto scheme = url_part(*parsed, CURLUPART_SCHEME);
  auto host = url_part(*parsed, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  std::string s = lower(*scheme);
  std::string h = lower(*host);
  return s == "https" || (s == "http" && (h == "localhost" || h == "127.0.0.1"));
}

Json verify_manifest(std::string_view body, std::string_view signature, std::string_view public_key) {
  // An empty public_key selects the key built into the program.
  std::string_view key_text = public_key.empty() ? std::string_view(release_public_key()) : public_key;
  auto key = crypto::decode_base64_strict(key_text);
  auto sig = crypto::decode_base64_strict(trim_space(signature));
  // The signature covers the raw bytes of the body, so it is checked before any decoding or
  // parsing; content that fails here never reaches the JSON parser. A key or signature that does
  // not decode gives the same error as a wrong signature.
  if (!key || key->size() != 32 || !sig || !crypto::ed25519_verify(*key, *sig, body)) {
    throw UpdateError(SIGNATURE_INVALID);
  }
  // A byte-order mark is not JSON, whatever the parser would forgive.
  if (body.substr(0, 3) == "\xEF\xBB\xBF" || !valid_utf8(body)) throw UpdateError(MANIFEST_UNREADABLE);
  Json manifest = parse_outside_json(body);
  if (manifest.is_discarded()) throw UpdateError(MANIFEST_UNREADABLE);
  if (!manifest.is_object()) throw UpdateError(MANIFEST_NOT_OBJECT);
  return manifest;
}

// Absent means the manifest has no object for this platform; a malformed entry throws instead. The
// version, minimum and notes come from the top level and are shared by all platforms, while url,
// sha256 and size come from the platform's own entry.
std::optional<Release> release_for(const Json& manifest, std::string_view platform) {
  if (!manifest.is_object()) return std::nullopt;
  auto entry_it = manifest.find(std::string(platform));
  if (entry_it == manifest.end() || !entry_it->is_object()) return std::nullopt;
  const Json& entry = *entry_it;

  Release release;
  auto version = manifest.find("version");
  // A missing version becomes an empty text, which parse_version refuses below.
  release.version = version == manifest.end() ? "" : version_text(*version);
  auto minimum = manifest.find("minimumVersion");
  if (minimum == manifest.end() || minimum->is_null() || (minimum->is_string() && minimum->get_ref<const std::string&>().empty())) {
    release.minimum = "0.0";
  } else {
    release.minimum = version_text(*minimum);
  }
  (void)parse_version(release.version);
  (void)parse_version(release.minimum);

  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string() || !allowed_url(url->get_ref<const std::string&>())) {
    throw UpdateError(INSTALLER_URL_REFUSED);
  }
  release.url = url->get<std::string>();

  auto sha = entry.find("sha256");
  // The digest is later compared as text with the computed one, so upper-case digits are refused
  // here rather than failing after a whole download.
  if (sha == entry.end() || !sha->is_string() || sha->get_ref<const std::string&>().size() != 64 ||
      !is_lower_hex(sha->get_ref<const std::string&>())) {
    throw UpdateError(INSTALLER_DIGEST_INVALID);
  }
  release.sha256 = sha->get<std::string>();

  auto size = entry.find("size");
  if (size == entry.end() || !size->is_number_integer()) throw UpdateError(INSTALLER_SIZE_INVALID);
  // The JSON library keeps signed and unsigned integers apart. An unsigned value above the int64
  // maximum would turn negative in the cast, so the range is checked first; zero is refused in
  // both branches.
  if (size->is_number_unsigned()) {
    auto value = size->get<std::uint64_t>();
    if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw UpdateError(INSTALLER_SIZE_INVALID);
    }
    release.size = static_cast<std::int64_t>(value);
  } else {
    release.size = size->get<std::int64_t>();
    if (release.size <= 0) throw UpdateError(INSTALLER_SIZE_INVALID);
  }

  auto notes = manifest.find("notes");
  release.notes = notes != manifest.end() && notes->is_string() ? notes->get<std::string>() : "";
  return release;
}

// Judges in a fixed order: transport failures, HTTP statuses, sizes, the signature, and last the
// platform's entry. The returned release therefore always comes from a manifest whose signature
// was verified.
std::optional<Release> fetch_release(net::Session& client, const std::string& manifest_url, std::string_view platform,
                                     std::string_view public_key, const FetchOptions& options) {
  if (!allowed_url(manifest_url)) throw UpdateError(MANIFEST_URL_REFUSED);
  // Both requests go out before either answer is judged, the signature's
  // too when the manifest's could not be made; then each is judged, the
  // manifest's first.
  auto fetch = [&](const std::string& url, std::exception_ptr& failed) {
    try {
      return get_limited(client, url, MANIFEST_LIMIT, options);
    } catch (const UpdateError&) {
      // Only UpdateError is held back for later; any other exception leaves at once.
      failed = std::current_exception();
      return Fetched{};
    }
  };
  std::exception_ptr manifest_failed, signature_failed;
  Fetched manifest = fetch(manifest_url, manifest_failed);
  // A real signature is 88 characters; a file past the manifest's limit is refused unread.
  Fetched signature = fetch(manifest_url + ".sig", signature_failed);
  if (manifest_failed) std::rethrow_exception(manifest_failed);
  if (signature_failed) std::rethrow_exception(signature_failed);
  if (manifest.status != 200 || signature.status != 200) {
    throw UpdateError("Sürüm dosyası alınamadı (HTTP " + std::to_string(manifest.status) + "/" +
                      std::to_string(signature.status) + ")");
  }
  if (manifest.too_large) throw UpdateError(MANIFEST_TOO_LARGE);
  // An overlong signature file cannot be a valid signature, so it gets that error and not the one
  // about the manifest's size.
  if (signature.too_large) throw UpdateError(SIGNATURE_INVALID);
  Json parsed = verify_manifest(manifest.body, signature.body, public_key);
  return release_for(parsed, platform.empty() ? std::string_view(platform_key()) : platform);
}

std::string download_file_name(const Release& release) {
  std::string name;
  if (auto parsed = parse_url(release.url, CURLU_PATH_AS_IS)) {
    std::string path = url_part(*parsed, CURLUPART_PATH).value_or("");
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Takes the text after the last slash: for version 1.2.0 the path /files/setup.exe gives
    // 1.2.0-setup.exe. Query and fragment are not part of the path, and percent escapes are not
    // decoded. A path of slashes only leaves the name empty, and the default name is used.
    name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  }
  // The name comes from outside: it may not leave the folder or break the file system.
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  if (name.empty()) name = DEFAULT_DOWNLOAD_NAME;
  return release.version + "-" + name;
}

// Streams the installer into a ".part" file, hashing and counting on the way, and renames it only
// after size and digest match, so a file this call leaves under the final name has been checked in
// full. Failures of the transfer and of the checks arrive as UpdateError; those of creating the
// folder or renaming pass through as file-system errors.
fs::path download(net::Session& client, const Release& release, const fs::path& folder,
                  const DownloadProgress& progress, const Event* cancel, const DownloadOptions& options) {
  fs::create_directories(folder);
  const std::string name = download_file_name(release);
  const fs::path final_path = folder / from_utf8(name);
  const fs::path part_path = folder / from_utf8(name + ".part");

  crypto::Sha256 digest;
  std::int64_t count = 0;
  long status = 0;
  std::unique_ptr<PartFile> part;
  // Closes the file before removing it, since Windows refuses to delete a file that is open this
  // way. A failed removal is ignored so that the original error is the one reported.
  auto discard = [&] {
    part.reset();
    std::error_code ignored;
    fs::remove(part_path, ignored);
  };

  net::Request request;
  request.method = "GET";
  request.url = release.url;
  request.connect_timeout = options.connect_timeout;
  request.read_timeout = options.read_timeout;
  request.on_status = [&](long answered) {
    status = answered;
    if (answered != 200) return false;
    part = std::make_unique<PartFile>(part_path);  // empties an earlier one
    return true;
  };
  request.on_data = [&](const char* data, std::size_t size) {
    std::size_t offset = 0;
    do {
      // The flag is looked at only when data arrives, so a stalled transfer ends through its
      // timeouts. The exception is expected to come out of perform and is caught below as an
      // UpdateError.
      if (cancel != nullptr && cancel->is_set()) throw UpdateError(DOWNLOAD_STOPPED);
      std::size_t length = std::min(DOWNLOAD_CHUNK, size - offset);
      if (length == 0) break;  // an empty piece counts for nothing
      // Counted before it is written: no byte past the size reaches the disk.
      count += static_cast<std::int64_t>(length);
      if (count > release.size) throw UpdateError(DOWNLOAD_TOO_LARGE);
      if (!part) throw std::logic_error("a body before its status");
      digest.update(data + offset, length);
      part->write(data + offset, length);
      if (progress) progress(count, release.size);
      offset += length;
    } while (offset < size);
    return true;
  };

  try {
    net::Response response = client.perform(request);
    status = response.status;
    // Covers a 200 answer for which no file was opened, so that there is always one to close.
    if (status == 200 && !part) part = std::make_unique<PartFile>(part_path);
    if (status == 200) part->close();
  } catch (const UpdateError&) {
    discard();
    throw;
  } catch (const net::TransportError& e) {
    // A body under a status other than 200 is not read; anything else failed.
    if (status == 200 || status == 0) {
      discard();
      throw UpdateError(DOWNLOAD_FAILED + e.kind_name());
    }
  } catch (const std::exception& e) {
    discard();
    throw UpdateError(DOWNLOAD_FAILED + kind_of(e));
  }
  if (status != 200) {
    discard();
    throw UpdateError("Kurulum indirilemedi (HTTP " + std::to_string(status) + ")");
  }
  // The count catches a body that ended early; one that is too long was already stopped in
  // on_data. The digest then catches changed content of the right length.
  if (count != release.size || digest.hex() != release.sha256) {
    discard();
    throw UpdateError(DOWNLOAD_MISMATCH);
  }
  part.reset();
  try {
    // Replaces a file of the same name left by an earlier download.
    fs::rename(part_path, final_path);
  } catch (...) {
    discard();
    throw;
  }
  return final_path;
}

}  // namespace norv
