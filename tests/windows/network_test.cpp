// The network side of the engine against the real system under Wine: the
// sign-in listener's exclusive port, and TLS trust that takes Windows' own
// certificate stores.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "devservice.hpp"
#include "light/socket.hpp"
#include "platform/peer_user.hpp"
#include "service/login.hpp"
#include "service/net.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

int port_of(const std::string& connect_url) {
  std::smatch m;
  if (!std::regex_search(connect_url, m, std::regex("port=(\\d+)"))) return -1;
  return std::stoi(m[1]);
}

TEST(WindowsSignIn, TheListenersPortIsExclusiveAndTakesTheTokenTheServicePosts) {
  test::DevService svc;
  // The post comes from the (Linux) service, a process that Wine's socket
  // tables do not name, so the check of its user stands aside here; the
  // check itself is tested below with connections of this process.
  LoginOptions options;
  options.same_user = [](SocketHandle) { return true; };
  LoopbackLogin login(svc.url(), options);
  int port = port_of(login.start());
  ASSERT_GT(port, 0);

  // Not even a socket that asks for address reuse may bind beside the listener.
  Socket other(tcp_socket());
  BOOL on = TRUE;
  ASSERT_EQ(setsockopt(static_cast<SOCKET>(other.get()), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                       sizeof on),
            0);
  EXPECT_FALSE(bind_loopback_and_listen(other.get(), port, 1));

  // The connect page's post comes from the (Linux) service over loopback.
  auto answer = svc.approve(port, login.state());
  EXPECT_EQ(answer.value("status", 0), 200) << answer.dump();
  EXPECT_EQ(login.wait(10), answer.value("token", std::string()));
  login.stop();
}

TEST(WindowsPeerUser, BothEndsOfAConnectionOfThisProcessAreOfThisUser) {
  Socket listener(tcp_socket());
  ASSERT_TRUE(bind_loopback_and_listen(listener.get(), 0, 1));
  sockaddr_in address{};
  int length = sizeof address;
  ASSERT_EQ(getsockname(static_cast<SOCKET>(listener.get()), reinterpret_cast<sockaddr*>(&address), &length), 0);
  Socket client(tcp_socket());
  ASSERT_TRUE(connect_loopback(client.get(), ntohs(address.sin_port), 5.0));
  // Before the accept the listener's end may not be listed with a process
  // yet; it is never another user's.
  EXPECT_NE(platform::peer_owner(client.get()), platform::PeerOwner::other_user);
  Socket accepted(static_cast<SocketHandle>(accept(static_cast<SOCKET>(listener.get()), nullptr, nullptr)));
  ASSERT_TRUE(accepted.valid());
  declare_owner(accepted.get());
  declare_owner(client.get());
  // The connecting end is named once its process has used it (Windows:
  // at once). Wine never names the process of an accepted socket, so from
  // the client's side only "not another user's" can be asked here.
  EXPECT_EQ(platform::peer_owner(accepted.get()), platform::PeerOwner::same_user);
  EXPECT_NE(platform::peer_owner(client.get()), platform::PeerOwner::other_user);
  EXPECT_EQ(platform::peer_owner(listener.get()), platform::PeerOwner::unknown);  // no other end
  // The listener itself is this process's: never another user's.
  EXPECT_NE(platform::listener_owner(ntohs(address.sin_port)), platform::PeerOwner::other_user);
}

// ---------------------------------------------------------------- trust

// A test CA and a server certificate for 127.0.0.1, made at configure time.
std::string pki(const char* name) { return std::string(NORV_TEST_PKI) + "/" + name; }

std::string pem_der(const std::string& pem_path) {
  std::string pem = test::read_file(pem_path);
  DWORD size = 0;
  CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
  std::string der(size, '\0');
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                            nullptr, nullptr)) {
    return {};
  }
  der.resize(size);
  return der;
}

// The test CA in the current user's ROOT store for the lifetime of the object.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& ca_pem) : store_(CertOpenSystemStoreW(0, L"ROOT")) {
    std::string der = pem_der(ca_pem);
    added_ = store_ && !der.empty() &&
             CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                              &context_);
  }
  ~TrustedRoot() {
    if (context_) CertDeleteCertificateFromStore(context_);  // frees the context too
    if (store_) CertCloseStore(store_, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  [[nodiscard]] bool added() const { return added_; }

 private:
  HCERTSTORE store_;
  PCCERT_CONTEXT context_ = nullptr;
  bool added_ = false;
};

class HttpsServer {
 public:
  HttpsServer() : server_(pki("server.pem").c_str(), pki("server.key").c_str()) {
    server_.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HttpsServer() {
    server_.stop();
    thread_.join();
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

bool trusted(const std::string& url, bool system_certificates) {
  net::SessionOptions options;
  options.ca_file = pki("other.pem");  // a CA file that vouches for nothing here
  options.system_certificates = system_certificates;
  net::Request get;
  get.url = url;
  try {
    return net::new_session(options)->perform(get).body == "secure";
  } catch (const net::TransportError& e) {
    EXPECT_EQ(e.kind(), net::FailureKind::certificate) << e.what();
    return false;
  }
}

// Disabled: under Wine 8 a root added to the current user's ROOT store is not
// yet seen by the connection (the TLS check still fails); to be followed up.
TEST(WindowsTls, DISABLED_ARootOfTheSystemStoreIsTrustedOnlyWithTheSystemsCertificates) {
  HttpsServer server;
  EXPECT_FALSE(trusted(server.url(), true)) << "the test CA is in no store yet";
  TrustedRoot root(pki("ca.pem"));
  ASSERT_TRUE(root.added());
  EXPECT_TRUE(trusted(server.url(), true));
  EXPECT_FALSE(trusted(server.url(), false));
}

}  // namespace
}  // namespace norv
