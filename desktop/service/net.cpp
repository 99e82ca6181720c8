/*
 * Runs HTTP requests through libcurl and turns their failures into texts for the user and the log.
 * A session built by new_session fixes the proxy and CA file once; each perform then takes a slot
 * from a pool, builds headers, sets options and drives the transfer until it ends or is stopped.
 * Libcurl's callbacks report through one Transfer on perform's stack, and perform decides from its
 * flags whether to return the response or throw. The session's threads share the slot pool, the
 * default headers and libcurl's share object, each under locks. Free functions reduce URLs to what
 * may be shown and convert the system's proxy settings to libcurl's form.
 */
#include "service/net.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "platform/system.hpp"
#include "platform/system_certificates.hpp"
#include "base/settings.hpp"

namespace norv::net {

// what() carries "kind: text" while kind_name() and text() keep the halves apart for describe. The
// base is initialized first, so it copies both strings before the members move from them.
TransportError::TransportError(FailureKind kind, std::string kind_name, std::string text)
    : std::runtime_error(kind_name + ": " + text), kind_(kind), kind_name_(std::move(kind_name)), text_(std::move(text)) {}

namespace {

// libcurl's buffer for a streaming request body; a part's reads fill it whole.
constexpr long UPLOAD_BUFFER = 262144;
// The longest wait for socket activity before libcurl looks at its timers and
// calls the progress callback; a stop does not wait for it (it wakes the poll).
constexpr int POLL_MS = 1000;

// Compares ASCII names such as "Content-Type" and "content-type" as equal. The size test comes
// first because this form of std::equal reads as many characters from `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char, which any byte above
           // 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's characters, so the result is valid only as long as they are.
// Text of spaces alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// There is no default case, so a compiler can warn when a new kind lacks a label. `other` leaves
// the switch and takes the label at the end.
const char* kind_label(FailureKind kind) {
  switch (kind) {
    case FailureKind::certificate: return "certificate error";
    case FailureKind::timeout: return "timeout";
    case FailureKind::proxy: return "proxy error";
    case FailureKind::connection: return "connection error";
    case FailureKind::other: break;
  }
  return "transfer error";
}

// Maps libcurl's result to the kind that selects the user's message in describe. The CONNECT
// status is looked at before the code: a proxy answering 407 gives `proxy` whatever libcurl
// reports, while 0 (no CONNECT made) or 200 goes on to the switch.
FailureKind classify(CURLcode code, long connect_code) {
  // A proxy that answers CONNECT with a refusal.
  if (connect_code >= 300) return FailureKind::proxy;
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return FailureKind::certificate;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return FailureKind::proxy;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    // A failed TLS handshake counts as a connection problem; only the codes about certificates
    // above lead to the certificate message.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return FailureKind::connection;
    default:
      return FailureKind::other;
  }
}

// Everything one perform() call shares with libcurl's callbacks.
struct Transfer {
  // The request, response and handle are borrowed. They have to outlive the transfer, which holds
  // because perform keeps them until drive has returned.
  const Request* request = nullptr;
  Response* response = nullptr;
  CURL* easy = nullptr;
  std::exception_ptr failure;  // thrown by a caller's callback; rethrown after perform
  // A callback can only tell libcurl to abort, which ends in a general error code. This flag and
  // the ones below keep the real reason for perform.
  bool receiver_stopped = false;
  bool body_capped = false;  // the collected body reached request->max_body
  bool idle_timeout = false;
  bool stopped = false;      // request->stop was set
  bool head_complete = false;  // a final response's head has arrived whole
  // Set by touch in the data callbacks and by on_progress; the read time-out is measured from
  // here.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool status_told = false;  // request->on_status has been called

  void touch() { last_activity = std::chrono::steady_clock::now(); }
};

// Called once for each header line, with data that is not null-terminated, hence the view with a
// length. Returning anything but `n` makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->touch();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect or an interim answer).
    t->response->headers.clear();
    // With two heads in one transfer, say 302 and then 200, only the last one's headers remain,
    // and its head counts as incomplete until its own blank line.
    t->head_complete = false;
    return n;
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // A blank line ends a head. An interim answer such as 100 leaves this false, since the real
    // answer is still to come.
    t->head_complete = status >= 200;
    return n;
  }
  auto colon = line.find(':');
  // Lines without a colon carry no name and value; they are skipped without failing the transfer.
  if (colon == std::string_view::npos) return n;
  try {
    t->response->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  } catch (...) {
    // An exception must not pass through libcurl's C code. It is stored here, the 0 aborts the
    // transfer, and perform rethrows it on the caller's stack.
    t->failure = std::current_exception();
    return 0;
  }
  return n;
}

// Hands each piece of the body to on_data, or collects it in the response when there is no
// on_data. Only the collected form is limited by max_body; a receiver that streams sets its own
// limit by returning false.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->touch();
  try {
    // on_status is called once, just before the first body bytes, so a receiver can turn down an
    // error page before taking data. A response without a body never gets here and on_status is
    // not called for it.
    if (t->request->on_status && !std::exchange(t->status_told, true)) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (!t->request->on_status(status)) {
        t->receiver_stopped = true;
        return 0;
      }
    }
    if (t->request->on_data) {
      if (!t->request->on_data(data, n)) {
        t->receiver_stopped = true;
        return 0;
      }
    } else {
      std::string& body = t->response->body;
      // The min keeps the unsigned subtraction from wrapping. With max_body 100 and 90 bytes held,
      // room is 10: a piece of 30 adds 10 bytes and ends the transfer as capped, while a piece of
      // 10 fits and the body counts as whole.
      std::size_t room = t->request->max_body - std::min(body.size(), t->request->max_body);
      if (n > room) {
        body.append(data, room);
        t->body_capped = true;
        return 0;
      }
      body.append(data, n);
    }
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
  return n;
}

// Fills libcurl's buffer from the caller's reader; a return of 0 tells libcurl that the body is at
// its end, so errors use the separate abort value below.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->touch();
  try {
    return t->request->body_reader(buffer, size * count);
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// Libcurl calls this regularly, also while nothing moves, which makes it the place for the idle
// time-out. A nonzero return aborts the transfer. The stop is tested first, so it wins over a
// time-out that is due in the same call.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stop != nullptr && t->request->stop->is_set()) {
    t->stopped = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  // A changed byte count in either direction restarts the idle clock, so a slow transfer that
  // keeps moving is never cut off.
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  // The connect time-out covers the set-up; the read time-out starts once connected.
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // Zero means the connection is not ready for the request yet. Moving the clock along keeps
  // set-up time out of the read time-out: with 8 seconds of set-up and a read_timeout of 30,
  // silence ends the transfer at about 38 seconds, not 30.
  if (pretransfer == 0) {
    t->last_activity = now;
    return 0;
  }
  if (std::chrono::duration<double>(now - t->last_activity).count() > t->request->read_timeout) {
    t->idle_timeout = true;
    return 1;
  }
  return 0;
}

// Adds the system's certificates to the store that already holds the
// program's CA file. Failures are ignored: the CA file alone still works.
CURLcode add_system_certificates(CURL*, void* ssl_ctx, void*) {
  // Runs for each new TLS context before its handshake. SSL_CTX_get_cert_store hands out the
  // context's own store without giving up ownership, so the store must not be freed here.
  platform::add_system_certificates(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

// perform may run on several threads at once: each call has a slot of its own, the pool and
// default headers have their mutexes, and the proxy and trust settings are written only in the
// constructor.
class CurlSession final : public Session {
 public:
  explicit CurlSession(const SessionOptions& options)
      : system_certificates_(options.system_certificates), proxy_(options.proxy), no_proxy_(options.no_proxy) {
    // A proxy given in the options wins and the system's settings are not read. If neither names
    // one, proxy_ stays empty, configure sets no proxy, and libcurl falls back to the proxy
    // environment variables.
    if (proxy_.empty()) {
      InternetSettingsReader reader = options.internet_settings ? options.internet_settings : system_internet_settings();
      std::optional<InternetSettings> settings;
      try {
        settings = reader();
      } catch (const std::exception&) {
        settings.reset();  // unreadable settings: the proxy variables still apply
      }
      if (settings) {
        ProxyChoice choice = proxy_from_internet_settings(*settings);
        proxy_ = choice.proxy;
        // The bypass list is taken only together with the system's proxy; otherwise the no_proxy
        // from the options stays.
        if (!choice.proxy.empty()) no_proxy_ = choice.no_proxy;
      }
    }
    std::filesystem::path ca = options.ca_file;
    if (ca.empty()) {
      try {
        ca = settings::resource_path({"cacert.pem"});
      } catch (const std::exception&) {
        ca.clear();
      }
    }
    std::error_code ec;
    // A path that is missing or not a regular file leaves ca_file_ empty. The error_code overload
    // keeps a file system error from throwing out of the constructor.
    if (!ca.empty() && std::filesystem::is_regular_file(ca, ec)) ca_file_ = ca.string();

    share_.reset(curl_share_init());
    if (!share_) throw std::runtime_error("curl_share_init failed");
    // Connections stay with the pooled easy handles (libcurl does not support
    // sharing one connection cache between concurrent threads); name lookups
    // and TLS sessions are shared by all of them.
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlSession::lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlSession::unlock);
    // The share keeps this address for its lock callbacks, so the session must stay where it is;
    // copying is deleted for that reason too.
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // A slot in use by perform is not in idle_, so every perform must have returned before the
  // session is destroyed.
  ~CurlSession() override {
    std::lock_guard guard(pool_mutex_);
    idle_.clear();  // before the share they point at
  }

  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  void set_default_header(const std::string& name, const std::string& value) override {
    std::lock_guard guard(headers_mutex_);
    // A name already present keeps its spelling and place and gets the new value, so a default
    // never appears twice. Requests whose headers are already built are not affected.
    auto it = std::find_if(defaults_.begin(), defaults_.end(), [&](const auto& h) { return iequals(h.first, name); });
    if (it != defaults_.end()) {
      it->second = value;
    } else {
      defaults_.emplace_back(name, value);
    }
  }

  // Returns a response for any HTTP status, 404 and 500 included; it throws only when the transfer
  // itself fails, is stopped or a callback throws. Waits on the calling thread until then.
  Response perform(const Request& request) override {
    Slot slot = acquire();
    Response response;
    Transfer transfer;
    transfer.request = &request;
    transfer.response = &response;
    transfer.easy = slot.easy.get();

    SlistPtr headers = build_headers(request);
    std::array<char, CURL_ERROR_SIZE> error{};
    configure(slot.easy.get(), request, transfer, headers.get(), error.data());

    CURLcode code = drive(slot, request, transfer);
    long connect_code = 0;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
    curl_easy_getinfo(slot.easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    // Everything needed from the handle has been read by now. Releasing before the checks below
    // returns the slot to the pool on the failing paths as well.
    release(std::move(slot));

    // The order of these checks matters, because an abort by a callback also leaves an error in
    // `code`. The recorded reasons are looked at before the general classification, a caller's own
    // exception first.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.stopped) {
      throw TransportError(FailureKind::other, kind_label(FailureKind::other), "the request was stopped");
    }
    if (code == CURLE_OK) return response;
    if (transfer.body_capped) {
      // A body cut at max_body is a result, not an error; `partial` tells the caller that bytes
      // are missing.
      response.partial = true;
      return response;
    }
    // A server may refuse a streamed body before it is through and close the
    // connection under it; its answer counts once the head is in.
    if (request.body_reader && transfer.head_complete && response.status >= 400) {
      // For example, a 413 sent while the upload is still running breaks the sending side, yet the
      // caller gets the 413 instead of a connection error. Below 400 the broken upload remains a
      // failure.
      response.partial = true;
      return response;
    }
    if (transfer.idle_timeout) {
      throw TransportError(FailureKind::timeout, kind_label(FailureKind::timeout),
                           "no data for " + std::to_string(request.read_timeout) + " seconds");
    }
    if (transfer.receiver_stopped) {
      throw TransportError(FailureKind::other, kind_label(FailureKind::other), "the receiver stopped the transfer");
    }
    FailureKind kind = classify(code, connect_code);
    // The error buffer holds details of this transfer but may stay empty; the general text for the
    // code then takes its place. The text can quote a URL, so scrub is applied before it is
    // thrown.
    std::string text = error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(code));
    text = std::string(trim(text));
    if (connect_code >= 300) text += " (proxy answered " + std::to_string(connect_code) + ")";
    throw TransportError(kind, kind_label(kind), scrub(text));
  }

 private:
  // Libcurl names the kind of data it is about to use, and each kind has a mutex of its own, so a
  // name lookup does not wait for the TLS session cache.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlSession*>(user)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlSession*>(user)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  // One request at a time runs on a slot: an easy handle driven by a multi
  // handle of its own, which keeps the slot's open connections between
  // requests and whose poll a stop can wake from any thread.
  struct Slot {
    // The multi handle must belong to this slot alone: a wake-up is addressed to the multi handle,
    // so a shared one would disturb other requests.
    EasyPtr easy;
    MultiPtr multi;
  };

  Slot acquire() {
    {
      std::lock_guard guard(pool_mutex_);
      if (!idle_.empty()) {
        // Takes the slot returned last, whose connections are the likeliest to be still open.
        // Creating a new slot happens outside the lock so that other threads need not wait for it.
        Slot slot = std::move(idle_.back());
        idle_.pop_back();
        return slot;
      }
    }
    Slot slot{EasyPtr(curl_easy_init()), MultiPtr(curl_multi_init())};
    if (!slot.easy || !slot.multi) {
      throw TransportError(FailureKind::other, kind_label(FailureKind::other), "curl_easy_init failed");
    }
    return slot;
  }

  // Back into the pool with its open connections; options are cleared.
  void release(Slot slot) {
    // The options point at the request, Transfer, header list and error buffer of the perform that
    // is ending. They must be cleared before another thread can take the slot; the reset leaves
    // open connections and the share in place.
    curl_easy_reset(slot.easy.get());
    std::lock_guard guard(pool_mutex_);
    // Limits idle slots, not running ones: when 40 parallel requests end, 32 slots are kept and
    // the other 8 are destroyed with their connections.
    if (idle_.size() < MAX_IDLE) idle_.push_back(std::move(slot));
  }

  // Runs the slot's transfer to its end, or until request.stop is set: a set
  // stop wakes the poll at once, and the transfer is taken off mid-way (its
  // connection is closed, not reused).
  static CURLcode drive(Slot& slot, const Request& request, Transfer& transfer) {
    CURLM* multi = slot.multi.get();
    if (CURLMcode added = curl_multi_add_handle(multi, slot.easy.get()); added != CURLM_OK) {
      throw TransportError(FailureKind::other, kind_label(FailureKind::other), curl_multi_strerror(added));
    }
    Event::Subscription wake;
    // curl_multi_wakeup is the multi call that other threads may make. A wake-up sent between the
    // check of the stop and the poll is not lost: the next poll returns at once.
    if (request.stop != nullptr) wake = request.stop->on_set([multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    CURLMcode failed = CURLM_OK;
    for (bool done = false; !done;) {
      // Checked at the top of each round, which also catches a stop set before the subscription
      // was made.
      if (request.stop != nullptr && request.stop->is_set()) {
        transfer.stopped = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        // The transfer's own result comes only through this message; curl_multi_perform's return
        // value speaks for the multi handle alone.
        if (message->msg == CURLMSG_DONE && message->easy_handle == slot.easy.get()) {
          result = message->data.result;
          done = true;
        }
      }
      // Sleeps only while the transfer is unfinished; polling after its end would hold back a
      // finished response for up to POLL_MS.
      if (!done && code == CURLM_OK && running > 0) code = curl_multi_poll(multi, nullptr, 0, POLL_MS, nullptr);
      if (code != CURLM_OK) {
        failed = code;  // the multi handle failed: nothing more can happen on it
        break;
      }
      if (running == 0) done = true;
    }
    wake.reset();  // before the multi handle can go to another request or away
    // The easy handle has to leave the multi handle on every path, including the throwing one
    // below, before it can be reset, reused or destroyed.
    curl_multi_remove_handle(multi, slot.easy.get());
    if (failed != CURLM_OK) {
      throw TransportError(FailureKind::other, kind_label(FailureKind::other), curl_multi_strerror(failed));
    }
    return result;
  }

  SlistPtr build_headers(const Request& request) {
    Headers all;
    {
      std::lock_guard guard(headers_mutex_);
      // Copied under the lock, so a change by set_default_header during the build cannot disturb
      // the list.
      all = defaults_;
    }
    for (const auto& header : request.headers) {
      // A request header replaces the default of the same name in any case: default "Accept: a"
      // and request "accept: b" send only the second. Headers repeated within the request itself
      // are all sent.
      std::erase_if(all, [&](const auto& h) { return iequals(h.first, header.first); });
    }
    all.insert(all.end(), request.headers.begin(), request.headers.end());
    auto has = [&all](std::string_view name) {
      return std::any_of(all.begin(), all.end(), [name](const auto& h) { return iequals(h.first, name); });
    };
    // Headers that libcurl would add on its own, removed unless the caller sets them:
    // no "Expect: 100-continue" round trip before streamed bodies, and no form
    // content type on a POST that has no body.
    std::vector<std::string> removed;
    if (!has("Expect")) removed.emplace_back("Expect");
    if (!request.body_reader && !request.has_body && request.method == "POST" && !has("Content-Type")) {
      removed.emplace_back("Content-Type");
    }

    SlistPtr list;
    auto append = [&list](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      // On failure curl_slist_append returns null and leaves the old list as it was, still owned
      // by `list`. On success it returns the head, usually the same pointer, so ownership is
      // released first; a plain reset would free the list just extended.
      if (!next) throw std::bad_alloc();
      (void)list.release();
      list.reset(next);
    };
    for (const auto& name : removed) append(name + ":");  // "Name:" removes a header
    for (const auto& [name, value] : all) {
      // "Name;" sends a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      append(line);
    }
    return list;
  }

  void configure(CURL* h, const Request& request, Transfer& transfer, curl_slist* headers, char* error) const {
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    // Keeps libcurl from using signals for time-outs, which is required when several threads run
    // transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so a server cannot send the client on to a local
    // file or another protocol.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);  // "Authorization" stays with its host
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    if (!proxy_.empty()) curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
    if (!no_proxy_.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_.c_str());

    // Trust: the program's CA file plus the system's certificates.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host; it is a separate check from the
    // chain verified above.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.empty() ? nullptr : ca_file_.c_str());
    if (system_certificates_) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_system_certificates);
    } else {
      // Clears the certificate directory built into libcurl, so that with system certificates
      // turned off only the CA file counts.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }

    // Libcurl reads 0 as its own long default, so the value is kept at 1 ms or more: a time-out of
    // 0.0004 seconds gives 0.4 and becomes 1.
    auto connect_ms = static_cast<long>(std::max(1.0, request.connect_timeout * 1000.0));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    // Progress calls are off by default; without this line on_progress would never run and the
    // idle time-out would not work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    const std::string& method = request.method;
    // The first matching case decides: a body_reader is used even when has_body is set too.
    if (request.body_reader) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_length));
      // Larger reads than libcurl's 64 KiB default: fewer calls per part.
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER);
      // CURLOPT_UPLOAD makes the request a PUT. For another method only the word in the request
      // line changes; the streaming stays the same.
      if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (request.has_body || method == "POST") {
      // The explicit size lets a body contain zero bytes, and a POST without a body sends length
      // 0. Libcurl does not copy POSTFIELDS, so request.body must stay unchanged until perform
      // returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
      // Naming HEAD through CURLOPT_CUSTOMREQUEST would leave libcurl waiting for a body that
      // never comes.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  static constexpr std::size_t MAX_IDLE = 32;

  bool system_certificates_;
  std::string proxy_;
  std::string no_proxy_;
  std::string ca_file_;
  // Declared before share_ so that it is destroyed after it: curl_share_cleanup still calls the
  // lock callbacks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks_;
  SharePtr share_;
  std::mutex headers_mutex_;
  Headers defaults_;
  std::mutex pool_mutex_;
  std::vector<Slot> idle_;
};

}  // namespace

// Gives the first header of that name, in any case; for a repeated header the later values are
// found only in `headers`.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::shared_ptr<Session> new_session(const SessionOptions& options) {
  // Libcurl's global set-up must come before any handle is made, and sessions may be created from
  // several threads; later callers wait here until the first has finished it.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlSession>(options);
}

// Cuts every query string out of a text, since queries can carry signatures or tokens:
// "path?sig=abc failed" becomes "path?… failed". It works on any text, so the word after an
// ordinary question mark is lost as well.
std::string scrub(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (c != '?') {
      out += c;
      continue;
    }
    out += "?\u2026";
    while (i < text.size()) {
      char r = text[i];
      // These characters end a URL inside a sentence. The one found is not consumed, so the outer
      // loop copies it and the text after it.
      if (std::isspace(static_cast<unsigned char>(r)) || r == '\'' || r == '"' || r == ')') break;
      ++i;
    }
  }
  return out;
}

// Reduces a URL to its host in lower case, leaving out user name, password, port and path:
// "me:pw@Files:8443" as the authority gives "files". Anything without a scheme or host gives "?",
// never an exception.
std::string host_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "?";
  auto authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" is the divider, so one inside the password does not leave part of it in the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 host contains colons itself, so it is taken from between its brackets; the port search
  // below would cut it at its first colon.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "?";
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return "?";
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns the user's text first and the log line second; both are strings, so a swap would go
// unnoticed by the compiler. The URL itself appears in neither, only its host.
std::pair<std::string, std::string> describe(std::exception_ptr failure, std::string_view url) {
  std::string host = host_of(url);
  FailureKind kind = FailureKind::other;
  std::string detail;
  try {
    // Rethrowing is the way to reach the type behind an exception_ptr. A null one throws nothing
    // and falls through to the unknown failure.
    if (failure) std::rethrow_exception(failure);
    detail = "error: unknown failure";
  } catch (const TransportError& e) {
    // This handler must stand before the std::exception one, which would also match a
    // TransportError and lose its kind.
    kind = e.kind();
    detail = e.kind_name() + ": " + e.text();
  } catch (const std::exception& e) {
    detail = std::string("error: ") + e.what();
  } catch (...) {
    detail = "error: unknown failure";
  }
  std::string log = host + " \u2192 " + scrub(detail);
  std::string user;
  switch (kind) {
    case FailureKind::certificate:
      user = "Depolama sunucusunun (" + host +
             ") güvenlik sertifikası doğrulanamadı. Şirket ağındaysanız BT ekibinize bu adresin HTTPS "
             "denetiminden muaf tutulmasını veya kök sertifikanın kurulmasını sorun.";
      break;
    case FailureKind::timeout:
      user = "Depolama sunucusu (" + host + ") zamanında yanıt vermedi. Bağlantınızı kontrol edip yeniden deneyin.";
      break;
    case FailureKind::proxy:
      user = "Vekil sunucu (proxy) bağlantıya izin vermedi. BT ekibinize " + host +
             " adresine erişim gerektiğini iletin.";
      break;
    case FailureKind::connection:
      user = "Depolama sunucusuna (" + host +
             ") bağlanılamadı. İnternet bağlantınızı veya güvenlik duvarını kontrol edip yeniden deneyin.";
      break;
    case FailureKind::other:
      user = "Ağ hatası nedeniyle parça yüklenemedi. Yeniden deneyin; sürerse desktop.log dosyasını destek ekibine "
             "gönderin.";
      break;
  }
  return {user, log};
}

namespace {

// Trims the parts and drops empty ones, so "a; ;b" gives "a" and "b". The parts are views into
// `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    auto part = trim(text.substr(0, at));
    if (!part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "10.*" or "192.168.*" as a CIDR range; empty when it is not such a pattern.
std::string ip_wildcard_to_cidr(std::string_view pattern) {
  auto parts = split(pattern, '.');
  if (parts.size() < 2 || parts.size() > 4 || parts.back() != "*") return {};
  std::string out;
  std::size_t fixed = parts.size() - 1;
  for (std::size_t i = 0; i < fixed; ++i) {
    // The limit of three digits also keeps std::stoi below from overflowing. A second star, as in
    // "10.*.*", fails the digit test and gives an empty result.
    if (parts[i].empty() || parts[i].size() > 3 ||
        !std::all_of(parts[i].begin(), parts[i].end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return {};
    }
    if (std::stoi(std::string(parts[i])) > 255) return {};
    out += std::string(parts[i]) + ".";
  }
  for (std::size_t i = fixed; i < 4; ++i) out += i == 3 ? "0" : "0.";
  return out + "/" + std::to_string(8 * fixed);
}

}  // namespace

// Turns one server string and one bypass string into libcurl's form. An empty `proxy` in the
// result means that no usable setting was found, and the bypass list is then left empty too.
ProxyChoice proxy_from_internet_settings(const InternetSettings& settings) {
  ProxyChoice choice;
  if (!settings.enabled || trim(settings.server).empty()) return choice;

  std::string https, http, socks, single;
  for (auto entry : split(settings.server, ';')) {
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // An entry without "=" stands for all schemes. The first such entry is kept, whereas a
      // repeated "https=" entry replaces the one before it.
      if (single.empty()) single = std::string(entry);
      continue;
    }
    std::string scheme(trim(entry.substr(0, eq)));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string address(trim(entry.substr(eq + 1)));
    if (address.empty()) continue;
    if (scheme == "https") https = address;
    if (scheme == "http") http = address;
    if (scheme == "socks") socks = address;
  }
  auto with_scheme = [](const std::string& address, const char* scheme) {
    return address.find("://") == std::string::npos ? scheme + address : address;
  };
  // An entry for https is preferred, then http, then socks; the general one serves only when none
  // of these is set.
  if (!https.empty()) {
    choice.proxy = with_scheme(https, "http://");
  } else if (!http.empty()) {
    choice.proxy = with_scheme(http, "http://");
  } else if (!socks.empty()) {
    choice.proxy = with_scheme(socks, "socks4://");
  } else if (!single.empty()) {
    choice.proxy = with_scheme(single, "http://");
  } else {
    // Reached when there are only entries for other schemes, such as "ftp=".
    return choice;
  }

  std::vector<std::string> bypass;
  for (auto entry : split(settings.bypass, ';')) {
    std::string item(entry);
    std::transform(item.begin(), item.end(), item.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (item == "<local>") {
      for (const char* local : {"localhost", "127.0.0.1", "::1"}) bypass.emplace_back(local);
    } else if (item == "*") {
      bypass.emplace_back("*");
    } else if (item.rfind("*.", 0) == 0 && item.find('*', 2) == std::string::npos && item.size() > 2) {
      // Drops the star and keeps the dot, so "*.corp" becomes ".corp". The conditions leave out a
      // bare "*." and patterns with a second star.
      bypass.push_back(item.substr(1));
    } else if (std::string cidr = ip_wildcard_to_cidr(item); !cidr.empty()) {
      bypass.push_back(cidr);
    } else if (item.find('*') == std::string::npos) {
      // Plain names and full addresses pass unchanged. The range test before this rejects them
      // because their last part is not a star.
      bypass.push_back(item);
    }
    // Other wildcard forms have no counterpart in libcurl and are left out.
  }
  for (const auto& b : bypass) {
    // The comma goes before each item except the first, as libcurl expects a comma-separated list
    // without a leading one.
    if (!choice.no_proxy.empty()) choice.no_proxy += ',';
    choice.no_proxy += b;
  }
  return choice;
}

const char* platform_name() { return platform_label(running_system()); }

}  // namespace norv::net
