// The updater's pieces on their own: versions, addresses, strict Base64,
// the manifest's signature and content, the download's stream against a
// scripted client, and the hand-over (a recording runner for Windows, the
// real process runner with fake macOS tools on PATH).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "service/crypto.hpp"
#include "platform/process.hpp"
#include "base/shell_quote.hpp"
#include "signing.hpp"
#include "test_support.hpp"
#include "update/updater.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One key pair for the whole binary, made here: no key is kept in the tree.
const release::KeyPair& keys() {
  // A function-local static is built on the first call and kept until the binary ends, so
  // signature_of and the tests that pass public_key work with the same pair. A fresh pair per call
  // would make signatures fail against the key handed to verify_manifest.
  static const release::KeyPair pair = release::generate_key_pair();
  return pair;
}
// Adds the line feed a text file usually ends with, so tests using this helper also depend on
// verify_manifest accepting it. Tests that need the bare signature call release::sign themselves.
std::string signature_of(const std::string& body) { return release::sign(keys().private_pem, body) + "\n"; }

// An empty result means that the action raised no UpdateError, so comparing with a message fails
// when nothing was thrown. Other exception types pass through and fail the test, which keeps them
// from being mistaken for a message meant for the user.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const UpdateError& e) {
    return e.message;
  }
  return "";
}

// ---- versions and addresses ---------------------------------------------------------------

TEST(Versions, CompareAsIntegerSequences) {
  struct Case {
    std::string a, b;
    int order;
  };
  // 1.10 beats 1.9 because 10 is greater than 9 as a number, and 1.02 equals 1.2 because leading
  // zeros carry no value. When one sequence is the beginning of the other, the longer one is
  // greater, so 1.0 comes before 1.0.0.
  const std::vector<Case> cases = {
      {"1.10", "1.9", 1},  {"1.0", "1.0.0", -1},   {"1.0.7.0", "1.0.7", 1},
      {"1.02", "1.2", 0},  {"1.0.7", "1.0.7", 0}, {"2.0", "1.99.99.99", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    int order = compare_versions(parse_version(c.a), parse_version(c.b));
    // Only the sign of the result is checked: the expression turns a positive value into 1, a
    // negative one into -1 and zero into 0, so compare_versions may return other magnitudes.
    EXPECT_EQ((order > 0) - (order < 0), c.order);
  }
  // The leading zero in 02 goes, but the part 0 stays. Dropping zero parts would change the length
  // of the sequence, and length decides between otherwise equal versions.
  EXPECT_EQ(parse_version("1.02.0.10"), (std::vector<std::uint64_t>{1, 2, 0, 10}));
}

TEST(Versions, RefusedTextsAreNamedInQuotes) {
  // The texts probe the edges of two to four dot-separated parts of ASCII digits: too few, too
  // many, empty parts, signs, blanks and a full-width digit one, which is a digit in Unicode but
  // not in ASCII. The last one exceeds 64 bits and must be refused rather than wrapped to a small
  // number.
  for (std::string text : {"1", "1.2.3.4.5", "1..2", ".1.2", "1.2.", "1.a", "v1.2", " 1.2", "1.2\n", "", "1.-2",
                           "1,2", "\xEF\xBC\x91.2", "99999999999999999999.0"}) {
    SCOPED_TRACE(text);
    // The refused text appears unchanged between the quotes, including a line feed or nothing at
    // all, so even an empty version gives a readable message.
    EXPECT_EQ(message_of([&] { (void)parse_version(text); }), "Geçersiz sürüm: '" + text + "'");
  }
}

TEST(Versions, NewerAndMandatoryAreIndependent) {
  struct Case {
    std::string version, minimum, current;
    bool newer, mandatory;
  };
  const std::vector<Case> cases = {
      {"1.0.8", "0.0", "1.0.7", true, false},
      {"1.0.7", "1.0.8", "1.0.7", false, true},  // a floor above the running version, nothing newer
      {"1.0.7.0", "1.0.7", "1.0.7", true, false},
      {"1.0", "0.0", "1.0.0", false, false},
      {"2.0", "1.0.7.1", "1.0.7", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " min " + c.minimum + " on " + c.current);
    // The fields go in the order version, minimum, notes, address, digest, size. The two questions
    // asked below take just the first two into account, and the rest are well-formed fillers.
    Release r{c.version, c.minimum, "", "https://x.test/a", std::string(64, 'a'), 1};
    EXPECT_EQ(r.is_newer_than(c.current), c.newer);
    EXPECT_EQ(r.is_mandatory_for(c.current), c.mandatory);
  }
}

TEST(AllowedUrl, HttpsAnywhereHttpOnlyOnLoopbackNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://www.norvane.com/desktop-apps/latest.json", true},
      {"HTTPS://Example.COM/x", true},
      {"http://localhost:8080/latest.json", true},
      {"http://LOCALHOST/x", true},
      {"http://127.0.0.1/x", true},
      {"http://example.com/latest.json", false},
      {"http://localhost.example.com/x", false},
      {"http://127.0.0.1@evil.test/x", false},
      {"http://[::1]/x", false},
      {"ftp://localhost/x", false},
      {"localhost/latest.json", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(allowed_url(url), allowed);
  }
}

TEST(StrictBase64, OneSpellingPerValue) {
  // An empty brace stands for no value, which differs from the empty string that "" decodes to.
  // Zh== is refused although a lenient decoder would read it as f: h is 33, binary 100001, and its
  // last four bits belong to no byte, so they must be zero as in Zg==. Zm9= fails likewise on its
  // last two bits. The URL alphabet, white space and a byte-order mark are refused as well.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},           {"Zg==", "f"},           {"Zm8=", "fo"},          {"Zm9v", "foo"},
      {"Zg=", {}},        {"Zg", {}},              {"Zh==", {}},            {"Zm9=", {}},
      {"Zm9v\n", {}},     {" Zm9v", {}},           {"Zm 9v", {}},           {"Z===", {}},
      {"====", {}},       {"Zm9v====", {}},        {"Zg==Zg==", {}},        {"Zm-v", {}},
      {"Zm_v", {}},       {"\xEF\xBB\xBFZm9v", {}},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(crypto::decode_base64_strict(text), bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 5 cover each remainder modulo 3, so the round trip meets no padding, one sign and
  // two signs. The pieces end at byte 249, for example 245 to 249 for n = 5, which exposes code
  // that treats char as signed.
  for (std::size_t n = 0; n < 6; ++n) {
    std::string piece = all.substr(250 - n, n);
    EXPECT_EQ(crypto::decode_base64_strict(crypto::encode_base64(piece)), piece);
  }
}

TEST(ShellQuote, PlainWordsStayOthersGoInSingleQuotes) {
  // An empty word needs '' or the shell would drop the argument. A single quote cannot stand
  // inside single quotes, so the quoting closes, adds the quote within double quotes and opens
  // again: Ayşe's becomes 'Ayşe', then "'", then 's'. Inside single quotes the dollar sign,
  // backticks and line feeds stay plain text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"/Applications/Norvane.app", "/Applications/Norvane.app"},
      {"a_b@c%d+e=f:g,h.i/j-k", "a_b@c%d+e=f:g,h.i/j-k"},
      {"/Uygulamalar/My App.app", "'/Uygulamalar/My App.app'"},
      {"Ayşe's", "'Ayşe'\"'\"'s'"},
      {"$(reboot)`x`", "'$(reboot)`x`'"},
      {"a\nb", "'a\nb'"},
      {"''", "''\"'\"''\"'\"''"},
  };
  for (const auto& [word, quoted] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(shell_quote(word), quoted);
  }
}

TEST(WindowsCommandLine, EachArgumentComesBackWhole) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {windows_install_command("C:\\Users\\Ayse\\Setup.exe"),
       "C:\\Users\\Ayse\\Setup.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS"},
      {{"C:\\Users\\Ayşe Kaya\\AppData\\Roaming\\Norvane\\updates\\1.0.8-Setup.exe", "/VERYSILENT"},
       "\"C:\\Users\\Ayşe Kaya\\AppData\\Roaming\\Norvane\\updates\\1.0.8-Setup.exe\" /VERYSILENT"},
      {{"a\"b"}, "\"a\\\"b\""},
      {{"C:\\My Dir\\"}, "\"C:\\My Dir\\\\\""},
      {{"a\\\"b c"}, "\"a\\\\\\\"b c\""},
      {{"x", ""}, "x \"\""},
  };
  for (const auto& [argv, line] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(platform::windows_command_line(argv), line);
  }
}

// ---- the manifest ----------------------------------------------------------------------------

const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Returns a new object on each call, so a test may change its copy. The entries have different
// sizes, 4 and 5, so reading the wrong platform's entry shows. The JSON type keeps its keys
// sorted, hence two dumps with the same indentation give the same bytes, which the signatures rely
// on.
Json sample_manifest() {
  return Json{{"version", "1.0.8"},
              {"minimumVersion", "1.0.0"},
              {"notes", "Daha hızlı yükleme."},
              {"windows", {{"url", "https://www.norvane.com/desktop-apps/Norvane-Setup.exe"}, {"sha256", DIGEST}, {"size", 4}}},
              {"macos", {{"url", "https://www.norvane.com/desktop-apps/Norvane.dmg"}, {"sha256", DIGEST}, {"size", 5}}}};
}

// What verify_manifest and release_for make of a body and its signature:
// the failure's message, "absent", or the release's version/minimum/notes.
std::string outcome(const std::string& body, const std::string& signature, const std::string& platform = "windows",
                    const std::string& key = keys().public_key) {
  try {
    // Verification comes first, and release_for works on what it returns, so a bad signature is
    // reported before any fault in the content. Only UpdateError is turned into text: a JSON
    // library exception that leaked out would fail the test.
    auto release = release_for(verify_manifest(body, signature, key), platform);
    if (!release) return "absent";
    return release->version + "|" + release->minimum + "|" + release->notes;
  } catch (const UpdateError& e) {
    return e.message;
  }
}

TEST(Manifest, ARightlySignedManifestGivesItsPlatformsRelease) {
  std::string body = sample_manifest().dump(2);
  auto release = release_for(verify_manifest(body, signature_of(body), keys().public_key), "macos");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "1.0.8");
  EXPECT_EQ(release->minimum, "1.0.0");
  EXPECT_EQ(release->notes, "Daha hızlı yükleme.");
  EXPECT_EQ(release->url, "https://www.norvane.com/desktop-apps/Norvane.dmg");
  EXPECT_EQ(release->sha256, DIGEST);
  EXPECT_EQ(release->size, 5);
}

TEST(Manifest, EachSystemReadsOnlyItsOwnEntry) {
  // The added entry has an address and a size unlike the other two, so a mix-up between platforms
  // cannot pass unnoticed.
  Json with_linux = sample_manifest();
  with_linux["linux"] = {{"url", "https://www.norvane.com/desktop-apps/norvane_1.0.8_amd64.deb"}, {"sha256", DIGEST}, {"size", 6}};
  const std::string both = with_linux.dump(2), without = sample_manifest().dump(2);
  struct Case {
    System system;
    std::string key;
    std::string body;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {System::windows, "windows", both, "https://www.norvane.com/desktop-apps/Norvane-Setup.exe"},
      {System::macos, "macos", both, "https://www.norvane.com/desktop-apps/Norvane.dmg"},
      {System::other, "linux", both, "https://www.norvane.com/desktop-apps/norvane_1.0.8_amd64.deb"},
      // A manifest without a Linux entry offers Linux nothing, never the Windows installer.
      {System::other, "linux", without, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // System::other maps to the key "linux", and that same key then selects the entry, so the test
    // covers the mapping and the lookup together.
    EXPECT_EQ(platform_key(c.system), c.key);
    auto release = release_for(verify_manifest(c.body, signature_of(c.body), keys().public_key), platform_key(c.system));
    // Turning the release into an optional address lets one comparison cover both outcomes: the
    // right address, or no release at all where the entry is absent.
    EXPECT_EQ(release ? std::optional<std::string>(release->url) : std::nullopt, c.url);
  }
}

TEST(Manifest, TheSignatureCoversTheExactBytes) {
  const std::string body = sample_manifest().dump(2);
  // Signed without signature_of, so there is no trailing line feed and each row below decides
  // exactly which characters surround the signature.
  const std::string sig = release::sign(keys().private_pem, body);
  const std::string ok = "1.0.8|1.0.0|Daha hızlı yükleme.";
  const std::string invalid = "Sürüm dosyasının imzası geçersiz";
  std::string tampered = body;
  // The first match is the version value itself, which becomes 2.0.8. The text is still valid JSON
  // with a valid version, so nothing but the signature check can refuse it.
  tampered[tampered.find("1.0.8")] = '2';
  const auto other = release::generate_key_pair();
  // Blanks and line ends around the signature are trimmed, but a break inside it or a byte-order
  // mark before it is not forgiven. The body gets no such tolerance: the same content without
  // indentation, or with one blank added, no longer matches. Malformed keys must end in the same
  // message as a wrong signature, not in an exception of another type.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> cases = {
      // name, body, signature, key, outcome
      {"signature with a line feed", body, sig + "\n", keys().public_key, ok},
      {"blanks and CR LF around it", body, "  " + sig + "\r\n", keys().public_key, ok},
      {"line break inside", body, sig.substr(0, 40) + "\n" + sig.substr(40), keys().public_key, invalid},
      {"byte-order mark before it", body, "\xEF\xBB\xBF" + sig, keys().public_key, invalid},
      {"a changed byte", tampered, sig, keys().public_key, invalid},
      {"other white space", sample_manifest().dump(), sig, keys().public_key, invalid},
      {"a blank added at the end", body + " ", sig, keys().public_key, invalid},
      {"another key's signature", body, release::sign(other.private_pem, body), keys().public_key, invalid},
      {"no signature", body, "", keys().public_key, invalid},
      {"key of 31 bytes", body, sig, crypto::encode_base64(std::string(31, 'k')), invalid},
      {"key with a blank", body, sig, keys().public_key + " ", invalid},
      {"the built-in placeholder key", body, sig, "", invalid},
  };
  for (const auto& [name, b, s, key, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(b, s, "windows", key.empty() ? std::string() : key), expected);
  }
}

TEST(Manifest, ContentRules) {
  // Edits a fresh copy and returns its text, which the loop signs afterwards. The signature is
  // therefore valid for the altered content, and the expected message comes from the content rules
  // alone.
  auto with = [](const std::function<void(Json&)>& change) {
    Json m = sample_manifest();
    change(m);
    return m.dump();
  };
  struct Case {
    std::string name, body, platform, expected;
  };
  // Text that does not parse and valid JSON of the wrong shape have different messages. The depth
  // limit counts the outer object: 63 arrays inside it make 64 and pass, 64 make 65 and fail. A
  // missing platform entry ends the reading before the version is looked at, so a bad version
  // there still gives "absent". The size must be written as an integer, so 4.0 and 4e0 are
  // refused; these rows are raw text because a dump would not keep the exponent.
  const std::vector<Case> cases = {
      {"BOM before the JSON", "\xEF\xBB\xBF" + sample_manifest().dump(), "windows", "Sürüm dosyası okunamadı"},
      {"not UTF-8", "{\"version\":\"1.0.8\",\"notes\":\"\xFF\"}", "windows", "Sürüm dosyası okunamadı"},
      {"not JSON", "version=1.0.8", "windows", "Sürüm dosyası okunamadı"},
      {"an array", "[1]", "windows", "Sürüm dosyası biçimi geçersiz"},
      {"nested 65 deep", R"({"version":"1.0.8","notes":)" + test::nested_arrays(64) + "}", "windows",
       "Sürüm dosyası okunamadı"},
      {"nested 100 000 deep", test::nested_arrays(test::HOSTILE_DEPTH), "windows", "Sürüm dosyası okunamadı"},
      {"nested 64 deep", with([](Json& m) { m["extra"] = Json::parse(test::nested_arrays(63)); }), "windows",
       "1.0.8|1.0.0|Daha hızlı yükleme."},
      {"no entry for the platform, bad version", with([](Json& m) { m.erase("windows"); m["version"] = "x"; }),
       "windows", "absent"},
      {"an entry that is no object", with([](Json& m) { m["windows"] = "https://x.test/a.exe"; }), "windows", "absent"},
      {"no minimum", with([](Json& m) { m.erase("minimumVersion"); }), "windows", "1.0.8|0.0|Daha hızlı yükleme."},
      {"null minimum", with([](Json& m) { m["minimumVersion"] = nullptr; }), "windows", "1.0.8|0.0|Daha hızlı yükleme."},
      {"empty minimum", with([](Json& m) { m["minimumVersion"] = ""; }), "windows", "1.0.8|0.0|Daha hızlı yükleme."},
      {"notes not text", with([](Json& m) { m["notes"] = Json{{"tr", "x"}}; }), "windows", "1.0.8|1.0.0|"},
      {"bad version", with([](Json& m) { m["version"] = "1.0.x"; }), "windows", "Geçersiz sürüm: '1.0.x'"},
      {"no version", with([](Json& m) { m.erase("version"); }), "windows", "Geçersiz sürüm: ''"},
      {"bad minimum", with([](Json& m) { m["minimumVersion"] = "1"; }), "windows", "Geçersiz sürüm: '1'"},
      {"version checked before minimum", with([](Json& m) { m["version"] = "a"; m["minimumVersion"] = "b"; }),
       "windows", "Geçersiz sürüm: 'a'"},
      {"http installer on another host", with([](Json& m) { m["windows"]["url"] = "http://example.com/a.exe"; }),
       "windows", "Kurulum adresi https olmalı"},
      {"installer address missing", with([](Json& m) { m["windows"].erase("url"); }), "windows",
       "Kurulum adresi https olmalı"},
      {"upper-case digest", with([](Json& m) { m["windows"]["sha256"] = std::string(64, 'A'); }), "windows",
       "Kurulum özeti geçersiz"},
      {"digest of 63 digits", with([](Json& m) { m["windows"]["sha256"] = std::string(63, 'a'); }), "windows",
       "Kurulum özeti geçersiz"},
      {"size 0", with([](Json& m) { m["windows"]["size"] = 0; }), "windows", "Kurulum boyutu geçersiz"},
      {"negative size", with([](Json& m) { m["windows"]["size"] = -4; }), "windows", "Kurulum boyutu geçersiz"},
      {"size with a fraction", R"({"version":"1.0.8","windows":{"url":"https://x.test/a","sha256":")" + DIGEST +
                                   R"(","size":4.0}})",
       "windows", "Kurulum boyutu geçersiz"},
      {"size with an exponent", R"({"version":"1.0.8","windows":{"url":"https://x.test/a","sha256":")" + DIGEST +
                                     R"(","size":4e0}})",
       "windows", "Kurulum boyutu geçersiz"},
      {"size as text", with([](Json& m) { m["windows"]["size"] = "4"; }), "windows", "Kurulum boyutu geçersiz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Even text that is not JSON gets a valid signature here. Without it these rows would stop at
    // the signature message and test none of the content rules.
    EXPECT_EQ(outcome(c.body, signature_of(c.body), c.platform), c.expected);
  }
}

// ---- a scripted client ------------------------------------------------------------------------

// Answers each address with its script, the way the real client does: the
// status first, then the body's pieces through on_data, honouring a refusal.
class ScriptedSession : public net::Session {
 public:
  struct Script {
    long status = 200;
    std::vector<std::string> pieces;
    // Left empty, the transfer ends normally and perform returns the status. When set, the pieces
    // are still delivered first, so a test can break a transfer halfway.
    std::optional<net::FailureKind> fail_after;  // a transport failure after the pieces
  };
  // Looked up by the full address, query included. An address without a script behaves like a
  // refused connection, so a wrongly built address shows up as a transport failure.
  std::map<std::string, Script> scripts;
  std::vector<std::string> performed;                   // the addresses, in order
  std::vector<std::pair<double, double>> timeouts;      // (connect, read) of each
  std::function<void(std::size_t piece)> before_piece;  // looks at the disk between pieces

  net::Response perform(const net::Request& request) override {
    // Recorded before the lookup, so requests that go on to fail are counted too. Tests rely on
    // this to prove that a second request went out, or that none did.
    performed.push_back(request.url);
    timeouts.emplace_back(request.connect_timeout, request.read_timeout);
    auto it = scripts.find(request.url);
    if (it == scripts.end()) throw net::TransportError(net::FailureKind::connection, "connection error", "refused");
    const Script& script = it->second;
    net::Response response;
    response.status = script.status;
    // A hook returning false ends the transfer with this general error. The tests nevertheless
    // expect messages about size, status or cancelling, so the caller has to work out for itself
    // why it refused.
    auto stopped = [] { return net::TransportError(net::FailureKind::other, "transfer error", "stopped"); };
    bool told = false;
    for (std::size_t i = 0; i < script.pieces.size(); ++i) {
      // Runs before the status hook and before this piece is delivered, so the observer sees the
      // disk as the previous pieces left it. At index 0 nothing of the body has been handed over.
      if (before_piece) before_piece(i);
      // The exchange sets told on the first pass, so on_status is called once and before any data.
      // With no pieces the loop never runs and the status reaches the caller in the response
      // alone, which is why callers must judge response.status as well.
      if (request.on_status && !std::exchange(told, true) && !request.on_status(script.status)) throw stopped();
      const std::string& piece = script.pieces[i];
      if (request.on_data) {
        if (!request.on_data(piece.data(), piece.size())) throw stopped();
      } else {
        // Without a data hook the body is gathered in the response; with one, the response body
        // stays empty.
        response.body += piece;
      }
    }
    if (script.fail_after) {
      throw net::TransportError(*script.fail_after,
                                *script.fail_after == net::FailureKind::timeout ? "timeout" : "connection error", "x");
    }
    return response;
  }
  void set_default_header(const std::string&, const std::string&) override {}
};

TEST(FetchRelease, BothRequestsGoOutBeforeEitherStatusIsJudged) {
  const std::string url = "https://norvane.test/desktop-apps/latest.json?kanal=beta";
  const std::string body = sample_manifest().dump();
  struct Case {
    std::string name;
    ScriptedSession::Script manifest, signature;
    std::string expected;
  };
  // Each script lists status, pieces and an optional failure. The rows fix an order of precedence:
  // a transport failure of either request outranks an HTTP status, as in the last row, where the
  // 404 is passed over for the timeout. If both transfers fail, the manifest's failure is the one
  // told. The HTTP message shows both statuses, manifest first.
  const std::vector<Case> cases = {
      {"both answered", {200, {body}, {}}, {200, {signature_of(body)}, {}}, "1.0.8"},
      {"manifest missing", {404, {"<html>yok</html>"}, {}}, {200, {signature_of(body)}, {}},
       "Sürüm dosyası alınamadı (HTTP 404/200)"},
      {"signature missing", {200, {body}, {}}, {500, {}, {}}, "Sürüm dosyası alınamadı (HTTP 200/500)"},
      {"connection lost", {200, {"{\"ver"}, net::FailureKind::connection}, {200, {signature_of(body)}, {}},
       "Sürüm dosyasına ulaşılamadı: connection error"},
      {"signature timed out", {200, {body}, {}}, {200, {}, net::FailureKind::timeout},
       "Sürüm dosyasına ulaşılamadı: timeout"},
      {"both lost, the manifest's told", {200, {}, net::FailureKind::connection}, {200, {}, net::FailureKind::timeout},
       "Sürüm dosyasına ulaşılamadı: connection error"},
      {"manifest missing, signature timed out", {404, {}, {}}, {200, {}, net::FailureKind::timeout},
       "Sürüm dosyasına ulaşılamadı: timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession session;
    session.scripts[url] = c.manifest;
    session.scripts[url + ".sig"] = c.signature;  // behind the query
    std::string got;
    try {
      auto release = fetch_release(session, url, "windows", keys().public_key);
      got = release ? release->version : "absent";
    } catch (const UpdateError& e) {
      got = e.message;
    }
    EXPECT_EQ(got, c.expected);
    // Whatever became of the first, the second went out too.
    EXPECT_EQ(session.performed, (std::vector<std::string>{url, url + ".sig"}));
    // The pair is connect and read timeout in seconds, and it must be the same for the manifest
    // and the signature.
    for (const auto& t : session.timeouts) EXPECT_EQ(t, std::make_pair(15.0, 15.0));
  }
}

TEST(FetchRelease, AManifestPastTheLimitIsNotReadOn) {
  const std::string url = "https://norvane.test/latest.json";
  ScriptedSession session;
  // 64 KiB and then ten more pieces of 64 KiB: reading stops one byte past the limit.
  std::vector<std::string> pieces(11, std::string(65536, ' '));
  session.scripts[url] = {200, pieces, {}};
  // This is no valid signature of the body, so the message about size also shows that the limit is
  // applied before the signature is checked.
  session.scripts[url + ".sig"] = {200, {"AAAA"}, {}};
  std::size_t pieces_read = 0;
  // Counts pieces offered, not pieces accepted: i + 1 is stored before piece i is delivered.
  session.before_piece = [&](std::size_t i) { pieces_read = i + 1; };
  EXPECT_EQ(message_of([&] { (void)fetch_release(session, url, "windows", keys().public_key); }),
            "Sürüm dosyası çok büyük");
  // The first piece fills the 64 KiB and the second goes past it, so a reader that refuses at once
  // sees two pieces. The bound leaves room for one more, far below the eleven scripted.
  EXPECT_LE(pieces_read, 2u + 1u) << "the whole body was read";

  // Plain http to another host must be turned down before anything is sent, which the empty list
  // of performed requests proves. No key is needed because the call never gets as far as a
  // signature.
  ScriptedSession refused;
  EXPECT_EQ(message_of([&] { (void)fetch_release(refused, "http://example.com/latest.json"); }),
            "Sürüm dosyası adresi https olmalı");
  EXPECT_TRUE(refused.performed.empty());
}

// ---- the download ----------------------------------------------------------------------------

class DownloadTest : public ::testing::Test {
 protected:
  // Digest and size are taken from the given bytes, so a script that sends exactly these bytes
  // succeeds and any difference is a real mismatch. The default address carries a query, which
  // must not end up in the file name.
  Release release_of(const std::string& bytes, const std::string& url = "https://cdn.test/dl/Setup.exe?x=1") {
    return Release{"1.0.8", "0.0", "", url, crypto::sha256_hex(bytes), static_cast<std::int64_t>(bytes.size())};
  }
  // The download's failure message, or "" when it succeeded.
  std::string run(const Release& release, const ScriptedSession::Script& script, const Event* cancel = nullptr) {
    session.scripts[release.url] = script;
    // A test may call run several times on the same fixture, and calls left from an earlier run
    // would spoil the comparison.
    progress.clear();
    try {
      // result is assigned only when download returns, so after a failure it still holds its
      // earlier value and says nothing about that run.
      result = download(session, release, folder(), [&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); },
                        cancel);
    } catch (const UpdateError& e) {
      return e.message;
    }
    return "";
  }
  // The fixture does not create this folder, so a successful run also shows that download makes it
  // when it is missing.
  fs::path folder() const { return home.path() / "updates"; }
  std::vector<std::string> left_on_disk() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder yields an empty list instead of an exception. The order
    // of directory entries is unspecified, which does no harm here because the tests expect one
    // name at most.
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }

  test::TempDir home;
  ScriptedSession session;
  fs::path result;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

TEST_F(DownloadTest, StreamsToThePartialFileAndRenamesItOnceVerified) {
  const std::string bytes = "installer bytes";
  auto release = release_of(bytes);
  // Before each piece: the final name does not exist yet.
  session.before_piece = [&](std::size_t) { EXPECT_FALSE(fs::exists(folder() / "1.0.8-Setup.exe")); };
  EXPECT_EQ(run(release, {200, {"", "installer", "", " bytes"}, {}}), "");
  EXPECT_EQ(result, folder() / "1.0.8-Setup.exe");
  EXPECT_EQ(test::read_file(result), bytes);
  EXPECT_EQ(left_on_disk(), std::vector<std::string>{"1.0.8-Setup.exe"});
  // Empty pieces make no progress call; the last one reports the whole size.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{9, 15}, {15, 15}}));
  // The connect timeout is the same as for the manifest, but the read timeout is 120 seconds
  // instead of 15.
  EXPECT_EQ(session.timeouts.back(), std::make_pair(15.0, 120.0));
}

TEST_F(DownloadTest, LargePiecesAreWrittenAtMostAChunkAtATime) {
  // One piece of 600000 bytes has to be split by the download itself: two chunks of 262144 make
  // 524288, and the remaining 75712 complete the total. Each chunk brings one progress call.
  const std::string bytes(600000, 'q');
  EXPECT_EQ(run(release_of(bytes), {200, {bytes}, {}}), "");
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{262144, 600000}, {524288, 600000}, {600000, 600000}}));
}

TEST_F(DownloadTest, ASecondDownloadEmptiesTheOldPartialFileAndReplacesTheFinalOne) {
  fs::create_directories(folder());
  // The temporary stream is closed at the end of the statement, so the old contents are on disk
  // before the download begins.
  std::ofstream(folder() / "1.0.8-Setup.exe.part") << "left over from a crash";
  std::ofstream(folder() / "1.0.8-Setup.exe") << "an older download";
  const std::string bytes = "new";
  session.before_piece = [&](std::size_t i) {
    // At index 1 the first piece has been handled. Finding exactly "n" proves that the old text
    // was cut off rather than overwritten at its start, and that the bytes reach the file without
    // waiting in a buffer for the end.
    if (i == 1) {
      EXPECT_EQ(test::read_file(folder() / "1.0.8-Setup.exe.part"), "n");
    }
  };
  EXPECT_EQ(run(release_of(bytes), {200, {"n", "ew"}, {}}), "");
  EXPECT_EQ(test::read_file(result), "new");
  EXPECT_EQ(left_on_disk(), std::vector<std::string>{"1.0.8-Setup.exe"});
}

TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
  const std::string bytes = "0123456789";
  auto release = release_of(bytes);
  // The event is set before the transfer starts, so cancelling does not depend on timing: the
  // first time the download looks, it must stop.
  Event cancelled;
  cancelled.set();
  struct Case {
    std::string name;
    ScriptedSession::Script script;
    const Event* cancel;
    std::string expected;
  };
  // The release promises ten bytes. Nine plus two is eleven, so the second piece is refused for
  // its size while the transfer is running. Too few bytes show only at the end and are reported as
  // a digest mismatch, as is an empty body. The rows run in the same folder, so a file left by one
  // would also disturb the next.
  const std::vector<Case> cases = {
      {"one byte over", {200, {"012345678", "9!"}, {}}, nullptr, "Kurulum dosyası beklenenden büyük"},
      {"one byte short", {200, {"012345678"}, {}}, nullptr, "İndirilen kurulum doğrulanamadı (özet eşleşmedi)"},
      {"another digest", {200, {"0123456788"}, {}}, nullptr, "İndirilen kurulum doğrulanamadı (özet eşleşmedi)"},
      {"empty body", {200, {}, {}}, nullptr, "İndirilen kurulum doğrulanamadı (özet eşleşmedi)"},
      {"not found", {404, {"<html>bulunamadı</html>"}, {}}, nullptr, "Kurulum indirilemedi (HTTP 404)"},
      {"connection lost", {200, {"01234"}, net::FailureKind::connection}, nullptr,
       "Kurulum indirilemedi: connection error"},
      {"silence", {200, {"01234"}, net::FailureKind::timeout}, nullptr, "Kurulum indirilemedi: timeout"},
      {"cancelled", {200, {"01234", "56789"}, {}}, &cancelled, "İndirme durduruldu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The partial file never holds more than the release's size.
    session.before_piece = [&](std::size_t) {
      std::error_code ec;
      // The error code form is needed because the partial file need not exist yet, for instance
      // before the first piece.
      auto size = fs::file_size(folder() / "1.0.8-Setup.exe.part", ec);
      if (!ec) {
        EXPECT_LE(size, 10u);
      }
      if (c.script.status != 200) {
        EXPECT_TRUE(ec) << "a partial file under status " << c.script.status;
      }
    };
    EXPECT_EQ(run(release, c.script, c.cancel), c.expected);
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
  }
}

TEST_F(DownloadTest, FileNamesComeFromTheAddressPath) {
  // The name is the version, a hyphen and the last part of the path, without query, fragment or
  // closing slash; an address without a path gets a fixed name. Percent signs are not decoded, so
  // %5C stays three harmless-looking characters, while a real backslash becomes an underscore.
  // Otherwise Windows would take it for a folder separator and the file could land elsewhere.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cdn.test/dl/Setup.exe?token=abc#frag", "1.0.8-Setup.exe"},
      {"https://cdn.test/", "1.0.8-Norvane-update"},
      {"https://cdn.test", "1.0.8-Norvane-update"},
      {"https://cdn.test/dl/Norvane.dmg/", "1.0.8-Norvane.dmg"},
      {"https://cdn.test/dl/Norvane%20Kurulum.exe", "1.0.8-Norvane%20Kurulum.exe"},
      {"https://cdn.test/dl/..%5C..%5Cevil.exe", "1.0.8-..%5C..%5Cevil.exe"},
      {"https://cdn.test/dl/a\\..\\..\\evil.exe", "1.0.8-a_.._.._evil.exe"},
  };
  for (const auto& [url, name] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(download_file_name(release_of("x", url)), name);
  }
}

TEST_F(DownloadTest, AFolderThatCannotBeMadeIsReportedAsItIs) {
  // A plain file takes the folder's name, so creating "inner" below it must fail whatever rights
  // the user has.
  std::ofstream(home.path() / "updates") << "a file where the folder should be";
  auto release = release_of("x");
  session.scripts[release.url] = {200, {"x"}, {}};
  // The file system's own exception must come through and not be wrapped in UpdateError. The empty
  // braces pass no progress callback.
  EXPECT_THROW((void)download(session, release, folder() / "inner", {}), fs::filesystem_error);
  // The folder is made before the request goes out, so nothing is fetched that could not be
  // stored.
  EXPECT_TRUE(session.performed.empty());
}

// ---- the hand-over on Windows ---------------------------------------------------------------------

// Records what is started, and in which order the exit hook came.
class RecordingRunner : public platform::ProcessRunner {
 public:
  platform::ProcessResult run(const std::vector<std::string>& argv) override {
    events->push_back("run " + join(argv));
    return {};
  }
  void start_detached(const std::vector<std::string>& argv) override {
    // Thrown before the event is recorded, so a start that failed leaves no trace in the list.
    if (fail_start) throw std::system_error(ENOENT, std::generic_category(), "cannot start " + argv[0]);
    events->push_back("start " + join(argv));
  }
  static std::string join(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
  }
  // The test's exit hook appends to this same list, which puts starts and the hook in one sequence
  // and makes their order comparable.
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  bool fail_start = false;
};

TEST(InstallWindows, TheExitHookComesOnlyAfterTheInstallerStarted) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "start fails" : "start succeeds");
    auto runner = std::make_shared<RecordingRunner>();
    runner->fail_start = fail;
    InstallServices services;
    services.system = System::windows;
    services.processes = runner;
    auto hook = [&] { runner->events->push_back("exit"); };
    if (fail) {
      // The system error has to reach the caller, and the empty list proves the hook was not
      // called. A program that quit here would leave the user with neither the old program running
      // nor an installer.
      EXPECT_THROW(install("C:\\Data\\updates\\1.0.8-Setup.exe", hook, services), std::system_error);
      EXPECT_EQ(*runner->events, std::vector<std::string>{});
    } else {
      install("C:\\Data\\updates\\1.0.8-Setup.exe", hook, services);
      EXPECT_EQ(*runner->events,
                (std::vector<std::string>{
                    "start C:\\Data\\updates\\1.0.8-Setup.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS",
                    "exit"}));
    }
  }
}

// ---- the hand-over on macOS, with fake tools on PATH ---------------------------------------------

TEST(MacBundle, TheNearestFolderNamedApp) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "Apps/Norvane.app/Contents/MacOS");
  fs::create_directories(dir.path() / "Links");
  // The program may be reached through a link whose own path holds no .app folder, so the bundle
  // can be found only after the link is resolved.
  fs::create_symlink(dir.path() / "Apps/Norvane.app/Contents/MacOS", dir.path() / "Links/bin");
  // The temporary folder may itself lie behind a link, so the expected paths are resolved in the
  // same way as the results.
  const fs::path real = fs::canonical(dir.path());
  // No file named norvane was created, so the resolution must also cope with a last part that does
  // not exist.
  EXPECT_EQ(macos_bundle_path(dir.path() / "Links/bin/norvane"), real / "Apps/Norvane.app");
  EXPECT_EQ(macos_bundle_path(dir.path() / "Apps/Norvane.app/Contents/MacOS"), real / "Apps/Norvane.app");
  EXPECT_EQ(macos_bundle_path(dir.path() / "Apps/Norvane.APP/Contents/MacOS/norvane"), std::nullopt);
  EXPECT_EQ(macos_bundle_path(dir.path() / "build/norvane"), std::nullopt);
  // The prefix begins with a dot, which hides the folder from ordinary listings, and drops the
  // .app ending of the bundle's name.
  EXPECT_EQ(macos_staging_prefix("/Applications/Norvane.app"), ".Norvane-update-");
}

TEST(MacBundle, TheTeamIsTakenOnlyInTheFormAppleGivesIt) {
  const std::string before = "Executable=/Applications/Norvane.app/Contents/MacOS/norvane\nIdentifier=com.norvane.Desktop\n";
  // The key must stand at the start of a line, and its value must be exactly ten upper-case
  // letters or digits; a carriage return after it is tolerated. The strict form matters because
  // the value is later placed between quotes in a signing requirement, where K7Q2" or 1 would
  // close the quote and alter the condition.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {before + "TeamIdentifier=K7Q2M4X9PA\nSealed Resources version=2\n", "K7Q2M4X9PA"},
      {before + "TeamIdentifier=K7Q2M4X9PA\r\n", "K7Q2M4X9PA"},
      {"TeamIdentifier=K7Q2M4X9PA", "K7Q2M4X9PA"},
      {before + "TeamIdentifier=not set\n", std::nullopt},                    // ad-hoc signed
      {before, std::nullopt},                                                  // no signature
      {before + "TeamIdentifier=k7q2m4x9pa\n", std::nullopt},
      {before + "TeamIdentifier=K7Q2M4X9PA1\n", std::nullopt},
      {before + "TeamIdentifier=K7Q2\" or 1\n", std::nullopt},
      {before + "TeamIdentifier=\n", std::nullopt},
      {"Authority=TeamIdentifier=K7Q2M4X9PA\n", std::nullopt},
  };
  for (const auto& [output, team] : cases) {
    SCOPED_TRACE(output);
    EXPECT_EQ(macos_team_in(output), team);
  }
  EXPECT_EQ(macos_requirement("K7Q2M4X9PA"), "anchor apple generic and certificate leaf[subject.OU] = \"K7Q2M4X9PA\"");
}

TEST(MacBundle, SwapScriptQuotesEveryPath) {
  // The four names are the bundle, its .old copy, the staging folder and the staged bundle. All
  // contain an apostrophe, blanks and a non-ASCII letter, so a path left unquoted anywhere in the
  // script would change the text.
  const std::string b = "'/Users/ayşe/Uygulamalar/Ayşe'\"'\"'nin Norvane.app'";
  const std::string o = "'/Users/ayşe/Uygulamalar/Ayşe'\"'\"'nin Norvane.app.old'";
  const std::string f = "'/Users/ayşe/Uygulamalar/.Ayşe'\"'\"'nin Norvane-update-x1Y2z3'";
  const std::string s = "'/Users/ayşe/Uygulamalar/.Ayşe'\"'\"'nin Norvane-update-x1Y2z3/Ayşe'\"'\"'nin Norvane.app'";
  // The way out before anything has been moved: clear the staging folder, open the existing
  // application again so the user is not left without it, and end with an error.
  const std::string give_up = "{ rm -rf " + f + "; open " + b + "; exit 1; }";
  // The loop waits at most 200 times 0.3 seconds, one minute. kill -0 still succeeds for a zombie,
  // so the ps state is checked too. The staged copy is then verified again, since time has passed
  // since the first check. The old bundle is moved aside before the new one takes its place; if
  // that second move fails, the old one is moved back, and it is deleted only after the move
  // succeeded.
  const std::string expected =
      "set -u\n"
      "i=0\n"
      "while kill -0 4242 2>/dev/null && [ $i -lt 200 ]; do\n"
      "  case \"$(ps -o stat= -p 4242 2>/dev/null)\" in Z*) break;; esac\n"
      "  i=$((i+1)); sleep 0.3\n"
      "done\n"
      "codesign --verify --deep --strict '-R=anchor apple generic and certificate leaf[subject.OU] = \"K7Q2M4X9PA\"' " +
      s + " || " + give_up + "\n" +
      "rm -rf " + o + "\n" +
      "mv " + b + " " + o + " || " + give_up + "\n" +
      "if mv " + s + " " + b + "; then rm -rf " + o + "; else mv " + o + " " + b + "; fi\n" +
      "rm -rf " + f + "\n" +
      "open " + b;
  const fs::path bundle = "/Users/ayşe/Uygulamalar/Ayşe'nin Norvane.app";
  // The staging folder lies beside the bundle, so both are normally on one volume and mv is a
  // rename instead of a slow copy that could stop halfway.
  const fs::path staged = bundle.parent_path() / (macos_staging_prefix(bundle) + "x1Y2z3") / bundle.filename();
  EXPECT_EQ(macos_swap_script(4242, staged, bundle, "K7Q2M4X9PA"), expected);
}

// A folder of fake hdiutil, ditto, codesign, open and sleep put first on PATH.
// Each records its arguments in tools/log; a file tools/fail-<tool> makes
// that tool fail, tools/no-app leaves the image without an application, and
// tools/hold makes sleep wait until tools/go exists. codesign --display shows
// the team in tools/team (K7Q2M4X9PA when there is none) unless
// tools/fail-display exists; its n-th --verify fails when tools/fail-verify-n
// exists.
class MacInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools = dir.path() / "tools";
    fs::create_directories(tools);
    // The positions follow the expected command lines: for attach the mount folder is the fifth
    // argument and the image the sixth, for detach the folder is the third. "Mounting" copies the
    // image file, whose whole content is a version number, into a small bundle, so the installed
    // version can be read back later.
    script("hdiutil", R"(echo "hdiutil $*" >> "$T/log"
if [ "$1" = attach ]; then
  [ -f "$T/fail-hdiutil" ] && exit 1
  [ -f "$T/no-app" ] && exit 0
  mkdir -p "$5/Norvane.app/Contents" && cp "$6" "$5/Norvane.app/Contents/version"
else
  rm -rf "$3/Norvane.app"
fi)");
    script("ditto", R"(echo "ditto $*" >> "$T/log"
[ -f "$T/fail-ditto" ] && exit 1
cp -R "$1" "$2")");
    // The display output goes to standard error, as with the real tool, so the team is found only
    // if the runner captures that stream too. The verify calls are counted in a file because each
    // call is a new process; that lets a test fail the first or the second one alone.
    script("codesign", R"sh(echo "codesign $*" >> "$T/log"
if [ "$1" = --display ]; then
  [ -f "$T/fail-display" ] && exit 1
  echo "Executable=$3/Contents/MacOS/norvane" >&2
  if [ -f "$T/team" ]; then echo "TeamIdentifier=$(cat "$T/team")" >&2; else echo "TeamIdentifier=K7Q2M4X9PA" >&2; fi
  exit 0
fi
n=$(( $(cat "$T/verifies" 2>/dev/null || echo 0) + 1 ))
echo $n > "$T/verifies"
[ -f "$T/fail-verify-$n" ] && exit 3
exit 0)sh");
    script("open", R"(echo "open $*" >> "$T/log")");
    // Each call adds a line to ticks, so the number of waits can be counted. The inner wait uses
    // /bin/sleep by its full path, since the bare name would find this script again through PATH.
    script("sleep", R"(echo tick >> "$T/ticks"
if [ -f "$T/hold" ]; then while [ ! -f "$T/go" ]; do /bin/sleep 0.01; done; fi)");
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Child processes inherit the environment, so both install's direct calls and the detached
    // swap script find the fakes first and write to the folder in T. The old PATH stays behind it
    // for tools that are not faked, such as mv and rm.
    setenv("PATH", (tools.string() + ":" + old_path).c_str(), 1);
    setenv("T", tools.c_str(), 1);

    apps = dir.path() / "Uygulamalar";
    // The awkward name is deliberate: every test that swaps the bundle runs the quoted script in a
    // real shell with an apostrophe and a blank in its paths.
    bundle = apps / "Ayşe'nin Norvane.app";
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/version") << "1.0.7";
    image = dir.path() / "updates/1.0.8-Norvane.dmg";
    fs::create_directories(image.parent_path());
    std::ofstream(image) << "1.0.8";

    services.system = System::macos;
    services.processes = platform::system_process_runner();
    services.executable = bundle / "Contents/MacOS";
    // A path missing from the map counts as writable, so a test lists only what it wants to lock.
    services.may_write = [this](const fs::path& p) { return writable.count(p) == 0 || writable[p]; };
    services.make_mount_dir = [this] {
      // Succeeds if the folder already exists, so one test can call install repeatedly.
      fs::create_directories(dir.path() / "mnt/norv-update-1");
      return dir.path() / "mnt/norv-update-1";
    };
    // The real private folder, remembered so that the test can look at it.
    services.make_private_dir = [this](const fs::path& folder, const std::string& prefix) {
      staging = platform::make_private_dir(folder, prefix);
      return staging;
    };
  }
  void TearDown() override {
    // The environment belongs to the whole process, so without this the tests that follow would
    // run the fake tools.
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("T");
  }
  void script(const std::string& name, const std::string& body) {
    // The stream closes at the end of the statement. The file must not be open for writing when it
    // is run, or the system may refuse to execute it.
    std::ofstream(tools / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(tools / name, fs::perms::owner_all);
  }
  // The scripts mostly test for mere existence, so empty text is enough; "team" is the flag whose
  // content is read.
  void flag(const std::string& name, const std::string& text = "") { std::ofstream(tools / name) << text; }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    // If no tool has run there is no log, the stream does not open and the list is empty, which is
    // what tests expecting no action compare with.
    std::ifstream in(tools / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string bundle_version() const { return test::read_file(bundle / "Contents/version"); }

 public:
  // What the folder holding the bundle holds, by name.
  std::vector<std::string> apps_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(apps)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // This helper and the ones below give the exact log lines of the commands. They are public
  // because the function table of the failure test calls them through a reference to the fixture,
  // which protected access would not allow.
  std::string display() const { return "codesign --display --verbose=2 " + bundle.string(); }
  std::string attach() const {
    return "hdiutil attach -nobrowse -readonly -mountpoint " + mount() + " " + image.string();
  }
  std::string detach() const { return "hdiutil detach -force " + mount(); }
  std::string mount() const { return (dir.path() / "mnt/norv-update-1").string(); }
  // Meaningful only after install has asked for a private folder, because the random part of its
  // name is not known before.
  std::string staged() const { return (staging / bundle.filename()).string(); }
  std::string ditto() const { return "ditto " + mount() + "/Norvane.app " + staged(); }
  std::string verify() const {
    // The log joins arguments with blanks, so the requirement appears here without shell quotes
    // although it is passed as one argument.
    return "codesign --verify --deep --strict -R=anchor apple generic and certificate leaf[subject.OU] = "
           "\"K7Q2M4X9PA\" " + staged();
  }
  // A process that has ended and been reaped: the swap needs not wait for it.
  static int ended_pid() {
    pid_t pid = fork();
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // program.
    if (pid == 0) _exit(0);
    // Reaping removes the process entirely, so kill -0 fails at the first look. Without it the pid
    // would still belong to a zombie.
    waitpid(pid, nullptr, 0);
    return pid;
  }

  test::TempDir dir;
  fs::path tools, apps, bundle, image, staging;
  std::string old_path;
  InstallServices services;
  std::map<fs::path, bool> writable;
};

TEST_F(MacInstallTest, TheSwapScriptReplacesTheBundleOnceTheProgramHasEnded) {
  services.pid = ended_pid();
  bool exited = false;
  install(image, [&] { exited = true; }, services);
  EXPECT_TRUE(exited);
  // install returns while the detached script is still working, so the test has to wait. Five
  // lines come from install and two from the script; open is the script's last command, so at
  // seven lines the swap is complete.
  ASSERT_TRUE(test::wait_for([&] { return log().size() == 7; }));
  EXPECT_EQ(staging.parent_path(), apps) << "staged on another volume";
  EXPECT_EQ(log(), (std::vector<std::string>{display(), attach(), ditto(), detach(), verify(), verify(),
                                             "open " + bundle.string()}));
  EXPECT_EQ(bundle_version(), "1.0.8");
  EXPECT_EQ(apps_entries(), std::vector<std::string>{bundle.filename().string()}) << "left the staging folder or .old";
  EXPECT_FALSE(fs::exists(dir.path() / "mnt/norv-update-1")) << "the empty mount folder stays behind";
  // The fake sleep creates this file on its first call, so its absence proves that the loop body
  // never reached a wait.
  EXPECT_FALSE(fs::exists(tools / "ticks")) << "waited for a process that had ended";
}

TEST_F(MacInstallTest, TheSwapWaitsWhileTheProgramRunsAndGoesOnOnceItIsAZombie) {
  pid_t program = fork();
  if (program == 0) {
    pause();
    _exit(0);
  }
  services.pid = program;
  // Set before install starts the script, otherwise the first sleep could return at once and the
  // state in between would be missed.
  flag("hold");
  install(image, [] {}, services);
  // The first tick shows that the script is inside its waiting loop, so the checks below look at a
  // swap that is really held back.
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(tools / "ticks"); }));
  EXPECT_EQ(bundle_version(), "1.0.7") << "swapped while the program still ran";
  // While it waits, the checked copy sits in a folder only this user may enter.
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(test::read_file(fs::path(staged()) / "Contents/version"), "1.0.8");
  EXPECT_EQ(log(), (std::vector<std::string>{display(), attach(), ditto(), detach(), verify()}))
      << "checked again before the program ended";
  kill(program, SIGKILL);  // not reaped: the program stays a zombie, as under a slow parent
  // Lets the held sleep return. The next look finds the pid still answering kill -0 but in state
  // Z, and the loop ends there.
  flag("go");
  ASSERT_TRUE(test::wait_for([&] { return bundle_version() == "1.0.8"; }));
  ASSERT_TRUE(test::wait_for([&] { return log().size() == 7; }));
  // The sixth entry is the script's own check. It was absent while the program ran, so it took
  // place after the program had ended.
  EXPECT_EQ(log()[5], verify());
  // The zombie was needed until now; reaping it earlier would have tested the simpler case of a
  // vanished process.
  waitpid(program, nullptr, 0);
}

TEST_F(MacInstallTest, TheSwapMovesNothingWhenTheSecondCheckFails) {
  services.pid = ended_pid();
  // The counter makes install's own check number 1, which passes, and the script's check number 2,
  // which fails. The program has already been told to exit by then, so the script alone must
  // handle the failure.
  flag("fail-verify-2");
  bool exited = false;
  install(image, [&] { exited = true; }, services);
  EXPECT_TRUE(exited);
  ASSERT_TRUE(test::wait_for([&] { return log().size() == 7; }));
  // The log is the same as after a successful swap, because giving up also ends with open. What
  // tells the two apart is the bundle's version and the folder's content below.
  EXPECT_EQ(log(), (std::vector<std::string>{display(), attach(), ditto(), detach(), verify(), verify(),
                                             "open " + bundle.string()}));
  EXPECT_EQ(bundle_version(), "1.0.7");
  EXPECT_EQ(apps_entries(), std::vector<std::string>{bundle.filename().string()});
}

TEST_F(MacInstallTest, AfterTwoHundredLooksTheSwapGoesOnAllTheSame) {
  pid_t program = fork();
  if (program == 0) {
    pause();
    _exit(0);
  }
  services.pid = program;
  // This fake reports a sleeping process at each look and so never a zombie. Together with a child
  // that stays alive, it leaves the counter as the only way out of the loop.
  script("ps", "echo S");  // the program keeps running, looked at quickly
  install(image, [] {}, services);
  EXPECT_TRUE(test::wait_for([&] { return bundle_version() == "1.0.8"; }, std::chrono::seconds(30)));
  std::ifstream ticks(tools / "ticks");
  std::size_t count = 0;
  for (std::string line; std::getline(ticks, line);) ++count;
  // One wait per look: the loop runs for i from 0 to 199 and stops when i reaches 200. The fake
  // sleep returns immediately, so the test does not last the full minute.
  EXPECT_EQ(count, 200u);
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
}

TEST_F(MacInstallTest, FailuresOfThePreparationLeaveNoStagingFolder) {
  struct Case {
    std::string flag, text, expected;
    // A function rather than a ready list, because staged() depends on the folder created during
    // the run. Lambdas without captures convert to this pointer type.
    std::vector<std::string> (*log)(const MacInstallTest&);
  };
  // Each row stops one step later than the one before, and the log shows how far it came. Once
  // attach has succeeded the image is detached even when no application is found or the copy
  // fails; after a failed attach there is nothing to detach. An unreadable team stops the work
  // before the image is touched, as the new bundle could not be checked against it.
  const std::vector<Case> cases = {
      {"fail-display", "", "Çalışan uygulamanın imzası okunamadı", [](const MacInstallTest& t) {
         return std::vector<std::string>{t.display()};
       }},
      {"team", "not set", "Çalışan uygulamanın imzası okunamadı", [](const MacInstallTest& t) {
         return std::vector<std::string>{t.display()};
       }},
      {"fail-hdiutil", "", "Kurulum hazırlanamadı (hdiutil)", [](const MacInstallTest& t) {
         return std::vector<std::string>{t.display(), t.attach()};
       }},
      {"no-app", "", "Kurulum dosyasında uygulama bulunamadı", [](const MacInstallTest& t) {
         return std::vector<std::string>{t.display(), t.attach(), t.detach()};
       }},
      {"fail-ditto", "", "Kurulum hazırlanamadı (ditto)", [](const MacInstallTest& t) {
         return std::vector<std::string>{t.display(), t.attach(), t.ditto(), t.detach()};
       }},
      {"fail-verify-1", "", "Yeni sürümün imzası doğrulanamadı", [](const MacInstallTest& t) {
         return std::vector<std::string>{t.display(), t.attach(), t.ditto(), t.detach(), t.verify()};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    flag(c.flag, c.text);
    staging.clear();
    bool exited = false;
    EXPECT_EQ(message_of([&] { install(image, [&] { exited = true; }, services); }), c.expected);
    EXPECT_FALSE(exited);
    EXPECT_EQ(log(), c.log(*this));
    EXPECT_EQ(apps_entries(), std::vector<std::string>{bundle.filename().string()});
    EXPECT_EQ(bundle_version(), "1.0.7");
    // The verify counter must go along with the log, or the next run would start counting at 2 and
    // a flag meant for the first check would miss it.
    for (const char* file : {"log", "verifies"}) fs::remove(tools / file);
    fs::remove(tools / c.flag);
  }
}

TEST_F(MacInstallTest, ABundleThatCannotBeReplacedOpensTheImageInstead) {
  // Swapping renames the bundle within its folder, so both the bundle and the folder holding it
  // must be writable, and each is locked in turn.
  for (const fs::path& locked : {bundle, apps}) {
    SCOPED_TRACE(locked.string());
    // Assigning the map replaces the earlier entry, so exactly one path is locked in each round.
    writable = {{locked, false}};
    bool exited = false;
    EXPECT_EQ(message_of([&] { install(image, [&] { exited = true; }, services); }),
              "Uygulamalar klasörüne yazma izniniz yok. Açılan pencereden Norvane'yu Uygulamalar klasörüne "
              "sürükleyin.");
    EXPECT_FALSE(exited);
    // Opening the image is the sole command: the rights are tested before the signature is read or
    // the image mounted. The hook is not called, since the program has to stay open to show its
    // message.
    EXPECT_EQ(log(), std::vector<std::string>{"open " + image.string()});
    EXPECT_EQ(apps_entries(), std::vector<std::string>{bundle.filename().string()});
    fs::remove(tools / "log");
  }
}

TEST_F(MacInstallTest, ADevelopmentRunInstallsNothing) {
  // No folder above this path ends in .app, which is how a development run is recognised. It is
  // refused before any tool is started.
  services.executable = dir.path() / "build/dev";
  EXPECT_EQ(message_of([&] { install(image, [] { FAIL() << "exit hook called"; }, services); }),
            "Geliştirme çalıştırmasında güncelleme kurulmaz");
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST(ProcessRunner, RunsCapturesAndReportsWhatCannotStart) {
  auto runner = platform::system_process_runner();
  // Both output streams must arrive in one text in the order written. The read ends only if the
  // child's standard input gives end of file, so a runner that passed on a terminal would hang
  // here. The status is the shell's own exit code.
  auto result = runner->run({"sh", "-c", "echo out; echo err >&2; read x; exit 7"});
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.output, "out\nerr\n");
  EXPECT_THROW((void)runner->run({"norv-no-such-tool"}), std::system_error);
  // A detached start must also report a program that cannot be run, although nobody waits for its
  // end. The Windows hand-over test relies on the same contract, where this error keeps the exit
  // hook from being called.
  EXPECT_THROW(runner->start_detached({"norv-no-such-tool"}), std::system_error);

  // A detached process leads a session of its own and inherits no open file.
  test::TempDir dir;
  int fd = ::open((dir.path() / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // not close-on-exec
  ASSERT_GE(fd, 0);
  // The argument after the script becomes $0, which passes the folder without quoting it into the
  // text. The session id is written first and the list of descriptors is renamed into place last,
  // so once "fds" exists both files are complete. The list comes from /proc, so this part needs
  // Linux.
  runner->start_detached({"sh", "-c", "ps -o sid= -p $$ > \"$0/sid\"; ls /proc/$$/fd > \"$0/fds.tmp\"; mv \"$0/fds.tmp\" \"$0/fds\"",
                          dir.path().string()});
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(dir.path() / "fds"); }));
  ::close(fd);
  std::string sid = test::read_file(dir.path() / "sid");
  // getsid(0) is the test's own session. A different number shows that the child left it, so
  // ending the program's session does not take the child along.
  EXPECT_NE(std::stoi(sid), static_cast<int>(getsid(0)));
  std::istringstream fds(test::read_file(dir.path() / "fds"));
  std::vector<std::string> open_fds;
  for (std::string line; std::getline(fds, line);) open_fds.push_back(line);
  EXPECT_EQ(std::count(open_fds.begin(), open_fds.end(), std::to_string(fd)), 0) << "inherited an open file";
}

}  // namespace
}  // namespace norv
