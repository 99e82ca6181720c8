/*
 * Tests the text and address helpers around network transfers, the choice of a proxy and the form
 * of idempotency keys. Most tests run a table of inputs against exact results and name the failing
 * row. Scrubbing and host extraction are tested alone first, then together in describe(), which
 * turns a failure and its address into one text for the user and one for the log. Query strings
 * hold signatures, so several checks make sure they do not reach either text.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "service/api.hpp"
#include "service/net.hpp"

namespace norv::net {
namespace {

struct ScrubCase {
  const char* input;
  const char* expected;
};

// A run goes from a question mark to the next white space, quote or closing parenthesis, or to the
// end. A second question mark belongs to the same run, so "two?a?b c" gets one ellipsis; a lone
// question mark gets one too, though nothing follows it.
TEST(Scrub, ReplacesEveryQueryRunAndKeepsTheRest) {
  const ScrubCase cases[] = {
      {"no question mark here", "no question mark here"},
      {"", ""},
      {"PUT https://s.example/b/k?X-Sig=abc&Expires=9 (timeout)", "PUT https://s.example/b/k?\u2026 (timeout)"},
      {"url 'https://h/p?sig=1' failed", "url 'https://h/p?\u2026' failed"},
      {"\"https://h/p?sig=1\"", "\"https://h/p?\u2026\""},
      {"(https://h/p?sig=1)", "(https://h/p?\u2026)"},
      {"a?b\tc?d\ne", "a?\u2026\tc?\u2026\ne"},
      {"lone ? mark", "lone ?\u2026 mark"},
      {"ends with?", "ends with?\u2026"},
      {"two?a?b c", "two?\u2026 c"},
      {"?x=ğüş y", "?\u2026 y"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.input), c.expected) << c.input;
}

struct HostCase {
  const char* url;
  const char* host;
};

TEST(HostOf, TakesTheLowerCaseHostWithoutPortOrUser) {
  const HostCase cases[] = {
      {"", "?"},
      {"not an address", "?"},
      {"https://Storage.Example.COM/bucket/key?sig=1", "storage.example.com"},
      {"http://127.0.0.1:8080/x", "127.0.0.1"},
      {"https://user:pw@host.example:443/p", "host.example"},
      {"https://host.example?q=1", "host.example"},
      {"https://host.example#frag", "host.example"},
      {"http://[::1]:9000/p", "::1"},
      {"https:///path-only", "?"},
      {"file:///etc/passwd", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.url), c.host) << c.url;
}

// user_start is only the beginning of the text for the user, so the advice after it can change
// without touching the table.
struct DescribeCase {
  std::exception_ptr failure;
  const char* user_start;
};

// An exception that is not a TransportError must get the same text as FailureKind::other.
TEST(Describe, PicksTheRowOfTheFailureKind) {
  const std::string url = "https://s3.example.com/b/k?X-Amz-Signature=secret&X-Amz-Expires=60";
  const DescribeCase cases[] = {
      {std::make_exception_ptr(TransportError(FailureKind::certificate, "certificate error", "bad issuer")),
       "Depolama sunucusunun (s3.example.com) güvenlik sertifikası doğrulanamadı."},
      {std::make_exception_ptr(TransportError(FailureKind::timeout, "timeout", "connect timed out")),
       "Depolama sunucusu (s3.example.com) zamanında yanıt vermedi."},
      {std::make_exception_ptr(TransportError(FailureKind::proxy, "proxy error", "CONNECT 403")),
       "Vekil sunucu (proxy) bağlantıya izin vermedi. BT ekibinize s3.example.com adresine"},
      {std::make_exception_ptr(TransportError(FailureKind::connection, "connection error", "refused")),
       "Depolama sunucusuna (s3.example.com) bağlanılamadı."},
      {std::make_exception_ptr(TransportError(FailureKind::other, "transfer error", "odd")),
       "Ağ hatası nedeniyle parça yüklenemedi."},
      {std::make_exception_ptr(std::runtime_error("something else")), "Ağ hatası nedeniyle parça yüklenemedi."},
  };
  for (const auto& c : cases) {
    auto [user, log] = describe(c.failure, url);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with".
    EXPECT_EQ(user.rfind(c.user_start, 0), 0u) << user;
    EXPECT_EQ(user.find("secret"), std::string::npos);
    EXPECT_EQ(log.rfind("s3.example.com \u2192 ", 0), 0u) << log;
  }
}

// The log text is the host, an arrow, the kind and the message. The host is reduced from "H:9" to
// "h", and the address inside the message loses its query.
TEST(Describe, LogTextIsScrubbedKindAndText) {
  auto failure = std::make_exception_ptr(
      TransportError(FailureKind::connection, "connection error", "PUT https://h/p?sig=secret failed (reset)"));
  auto [user, log] = describe(failure, "https://H:9/p?sig=secret");
  EXPECT_EQ(log, "h \u2192 connection error: PUT https://h/p?\u2026 failed (reset)");
  EXPECT_EQ(user.find("secret"), std::string::npos);
}

struct ProxyCase {
  const char* name;
  InternetSettings settings;
  const char* proxy;
  const char* no_proxy;
};

// With one entry per scheme, https is preferred, then http, then socks; an entry that brings its
// own scheme keeps it.
TEST(InternetSettingsProxy, ChoosesTheHttpsProxyAndTranslatesTheBypassList) {
  // In the bypass list "<local>" becomes three loopback names and "*.Corp.Example" a lower-case
  // suffix. Each fixed number of an address pattern counts 8 bits: "10.*" gives /8 and
  // "192.168.1.*" gives /24. "*mid*" is dropped, as are "300.*", beyond the range of an address
  // byte, and "a.*".
  const ProxyCase cases[] = {
      {"switched off", {false, "proxy.corp:8080", ""}, "", ""},
      {"no server", {true, "  ", "<local>"}, "", ""},
      {"one proxy for all", {true, "proxy.corp:8080", ""}, "http://proxy.corp:8080", ""},
      {"per scheme: https wins", {true, "ftp=f:21;http=h:80;https=s:443", ""}, "http://s:443", ""},
      {"per scheme: http next", {true, "http=h:80; socks=k:1080", ""}, "http://h:80", ""},
      {"socks only", {true, "socks=k:1080", ""}, "socks4://k:1080", ""},
      {"scheme kept", {true, "https=https://s:443", ""}, "https://s:443", ""},
      {"bypass list", {true, "p:1", "<local>;*.Corp.Example; 10.*;192.168.1.*;intra.example;*mid*;*"},
       "http://p:1", "localhost,127.0.0.1,::1,.corp.example,10.0.0.0/8,192.168.1.0/24,intra.example,*"},
      {"not an address range", {true, "p:1", "300.*;a.*"}, "http://p:1", ""},
  };
  for (const auto& c : cases) {
    ProxyChoice choice = proxy_from_internet_settings(c.settings);
    EXPECT_EQ(choice.proxy, c.proxy) << c.name;
    EXPECT_EQ(choice.no_proxy, c.no_proxy) << c.name;
  }
}

// Any build that is not for Apple must report Windows, a Linux test run included.
TEST(PlatformName, IsWindowsOffMacOS) {
#if defined(__APPLE__)
  EXPECT_STREQ(platform_name(), "macOS");
#else
  EXPECT_STREQ(platform_name(), "Windows");
#endif
}

}  // namespace
}  // namespace norv::net

namespace norv {
namespace {

TEST(IdempotencyKey, IsPrefixAndFreshVersion4Uuid) {
  // The third group must begin with the version digit 4, the fourth with the variant digit 8, 9, a
  // or b.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // A set keeps equal keys once, so 50 entries at the end mean 50 different keys.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string key = idempotency_key();
    ASSERT_EQ(key.rfind("desktop-", 0), 0u) << key;
    EXPECT_TRUE(std::regex_match(key.substr(8), shape)) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
  std::string custom = idempotency_key("upload");
  EXPECT_EQ(custom.rfind("upload-", 0), 0u);
  // "upload-" is 7 characters and a UUID 36: 32 hex digits and 4 hyphens.
  EXPECT_EQ(custom.size(), 7u + 36u);
}

}  // namespace
}  // namespace norv
