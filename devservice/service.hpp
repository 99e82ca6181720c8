// Shared pieces of the development service: options, state, fault rules,
// request records and the helpers the route files use.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace devsvc {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::filesystem::path data;      // where uploaded parts and assembled files live
  std::filesystem::path releases;  // served under /desktop-apps/ when set
  std::string tls_cert, tls_key;   // HTTPS when both are set
  std::uint64_t part_size = 8ull * 1024 * 1024;
  std::uint64_t seed = 1;          // drives probabilistic fault rules
  int sign_ttl_seconds = 900;      // lifetime of a signed storage address
  int keepalive_ms = 5000;         // blanks keep a slow completion's reply alive this often
};

// ---- helpers (util.cpp) ----
std::string random_token(std::size_t bytes = 32);  // URL-safe Base64 without padding
std::string to_hex(const unsigned char* data, std::size_t n);
std::string hmac_sha256_hex(const std::string& key, const std::string& message);
bool equal_constant_time(const std::string& a, const std::string& b);
std::string iso_ms(Clock::time_point t);
// The instant of a time stamp in exactly the form of iso_ms (YYYY-MM-DDTHH:MM:SS.mmmZ)
// holding a real date and time; absent for anything else.
std::optional<Clock::time_point> parse_iso_ms(const std::string& text);
std::string html_escape(const std::string& text);
std::string lower(std::string text);
// The request's Content-Length; absent when it has none or it is not a decimal number.
std::optional<std::uint64_t> content_length(const httplib::Request& req);
void send_ok(httplib::Response& res, const json& data, int status = 200);
void send_fail(httplib::Response& res, int status, const std::string& code, const std::string& message,
               const json& data = nullptr);

// Incremental SHA-256 or MD5 over OpenSSL's EVP interface.
class Digest {
 public:
  explicit Digest(const char* name);  // "SHA256" or "MD5"
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const void* data, std::size_t n);
  std::string hex();  // finishes the digest

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- request records ----
class Records {
 public:
  void add(json record);
  json all() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<json> records_;
};

// ---- fault rules (faults.cpp) ----
// A rule matches by method ("" or "*" = any) and a regular expression searched
// in the path; it fires `count` times (-1 = always) after letting `skip`
// matches pass, each time with `probability` drawn from the seeded generator.
struct FaultRule {
  int id = 0;
  std::string method;
  std::string path;
  // status | unauthorized | drop | drop_after | delay | delay_reply | stall |
  // expire | sign_etag | reject | no_etag | short_body | long_body | flip_byte | slow_body |
  // slow_assembly
  std::string action;
  int status = 500;
  json body;           // for status: the reply body (object → JSON, string → text)
  int delay_ms = 0;    // for delay, delay_reply, stall, slow_body and slow_assembly
  bool until_released = false;  // delay, delay_reply, stall: held until released, not for delay_ms
  std::int64_t bytes = -1;  // for stall: body bytes read before it (-1 = half the declared length);
                            // for slow_body: the size of each piece (-1 = 16 KiB)
  int part = 0;        // the part number aimed at (0 = every part)
  int count = 1;
  int skip = 0;
  double probability = 1.0;
  int fired = 0;
  int holding = 0;     // requests it holds at this moment
  // Releases are counted across all rules; a hold lets go once its rule was released
  // (or removed, or all were) after the count it fired at.
  std::uint64_t released_at = 0;  // the count at this rule's latest release
  std::uint64_t fired_at = 0;     // in the copy that take gives: the count when it fired
  std::regex pattern;
};

class Faults {
 public:
  explicit Faults(std::uint64_t seed) : rng_(seed) {}
  int add(const json& rule);  // throws std::invalid_argument on a bad rule
  void clear();               // and lets go every hold
  // Removes rule `id`, letting go what it holds; false when there is no such rule.
  bool remove(int id);
  json list() const;
  // Lets go the requests that rule `id` holds now (later matches are held again);
  // gives how many, absent when there is no such rule.
  std::optional<int> release(int id);
  int release_all();  // lets go the requests that every rule holds now; gives how many
  // True once the hold of a request that `fired` (a copy that take gave) may end:
  // its rule was released, removed or cleared since.
  [[nodiscard]] bool let_go(const FaultRule& fired) const;
  // Counts a hold of rule `id` in its `holding` while it lasts.
  void holding(int id, int change);
  // The first live rule for the request with one of `actions`; consumes one firing.
  // `part` (when not 0) skips rules aimed at another part number.
  std::optional<FaultRule> take(const std::string& method, const std::string& path,
                                std::initializer_list<const char*> actions, int part = 0);
  // As take, for a request about several parts: skips rules aimed at a part not among `parts`.
  std::optional<FaultRule> take_for_parts(const std::string& method, const std::string& path,
                                          std::initializer_list<const char*> actions,
                                          const std::set<std::uint64_t>& parts);

 private:
  std::optional<FaultRule> take_if(const std::string& method, const std::string& path,
                                   std::initializer_list<const char*> actions,
                                   const std::function<bool(int)>& part_matches);

  mutable std::mutex mu_;
  std::vector<FaultRule> rules_;
  std::mt19937_64 rng_;
  int next_id_ = 1;
  std::uint64_t releases_ = 0;     // every release, removal and clearing counts one
  std::uint64_t all_released_ = 0; // the count at the latest release of every rule
};

// ---- service state ----
struct Account {
  std::string email;
  std::string name;
  std::optional<std::set<std::string>> workspaces;  // visible subset; all when absent
  [[nodiscard]] bool sees(const std::string& ws) const { return !workspaces || workspaces->count(ws) > 0; }
};

struct Workspace {
  std::string id, name, storage_connection, storage_mode;
  bool refuse = false;  // readiness check answers with a refusal
};

struct Team { std::string id, name; int members; std::string status = "ACTIVE"; };
struct Member { std::string user_id, name, email; std::string status = "ACTIVE"; };
struct Contact { std::string key, email, name, user_id; bool registered; };

struct Session {
  std::string id, workspace, transfer, name, mime, fingerprint_algorithm, fingerprint;
  std::uint64_t size = 0, part_size = 0, part_count = 0;
  std::string state = "CREATED";
  std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> stored;  // part → (etag, size)
  std::set<std::uint64_t> verified;
  std::string sha256;  // of the assembled file
};

struct Transfer {
  std::string id, workspace, title;
  json recipients = json::array();
  bool published = false;
  bool notify = false;
  std::vector<std::string> sessions;
  std::string share, share_expires;
};

struct Context {
  explicit Context(Options o) : opt(std::move(o)), faults(opt.seed), secret(random_token(32)) {}

  Options opt;
  std::string base_url;
  Faults faults;
  Records records;
  std::string secret;  // per-run HMAC key for storage addresses
  std::atomic<std::uint64_t> connections{0};
  std::atomic<bool> stopping{false};  // set once when the service shuts down; ends every hold
  std::atomic<int> holding{0};        // requests held at this moment
  // One count for the arrivals and replies of recorded requests, so that
  // records tell what overlapped what; times are microseconds since the start.
  std::atomic<std::uint64_t> sequence{0};
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::mutex mu;  // guards everything below
  std::map<std::string, Account> tokens;
  std::vector<Workspace> workspaces;
  std::vector<Team> teams;
  std::vector<Member> members;
  std::vector<Contact> contacts;
  std::map<std::string, Transfer> transfers;
  std::map<std::string, Session> sessions;
  std::map<std::string, std::string> transfer_keys, session_keys;  // idempotency
  std::map<std::string, std::string> shares;                        // share id → transfer id
  std::uint64_t next_id = 1;

  std::string new_id(const char* prefix);  // under mu
  std::string issue_token(Account account);
  // The account of the request's bearer token; answers 401 and gives absent otherwise.
  std::optional<Account> authorize(const httplib::Request& req, httplib::Response& res);
  // The workspace `id` when the account may see it; answers 404 and gives
  // null otherwise. Under mu.
  const Workspace* find_workspace(const Account& account, const std::string& id, httplib::Response& res) const;
  // As find_workspace, and a suspended workspace answers 403 and gives null.
  const Workspace* usable_workspace(const Account& account, const std::string& id, httplib::Response& res) const;
  std::filesystem::path session_dir(const std::string& session) const;
  std::filesystem::path assembled_path(const std::string& session) const;
};

// ---- holding a request (hold.cpp) ----
// How a hold ended.
struct Hold {
  std::chrono::milliseconds held{0};
  bool client_left = false;  // the client closed its side of the connection
};
// Holds the request's thread for the `delayMs` of the rule that fired on it (a copy
// that take gave), or until the rule is released when it holds until released. The
// hold ends early when the client closes its connection or the service shuts down.
// A client whose closing waits behind body bytes that the service has not read yet
// cannot be seen.
Hold hold_request(Context& ctx, const httplib::Request& req, const FaultRule& rule);
// The request's connection socket; -1 when it cannot be found.
int request_socket(const httplib::Request& req);
// While it lives, the request socket's receive buffer stays small (and stops growing
// with the traffic), so a client cannot hand the body's bytes that the service does
// not read to the system: it stays blocked in its own send. The size is put back after.
class SmallReceiveBuffer {
 public:
  explicit SmallReceiveBuffer(const httplib::Request& req);
  ~SmallReceiveBuffer();
  SmallReceiveBuffer(const SmallReceiveBuffer&) = delete;
  SmallReceiveBuffer& operator=(const SmallReceiveBuffer&) = delete;

 private:
  int fd_;
  int old_ = 0;
};
// Marks the reply so that its request record tells how the hold went.
void note_hold(httplib::Response& res, const Hold& hold);

// ---- storage (storage.cpp) ----
// Signed relative address of one part's PUT. With `signed_etag`, storage records the
// part under signed_part_etag instead of its MD5 (the sign reply gives that value).
std::string sign_part_url(const Context& ctx, const std::string& session, std::uint64_t part, std::int64_t expires,
                          bool signed_etag = false);
// Checks a PUT's expires/etag/sig query values; empty when good, else the reason.
std::string check_part_signature(const Context& ctx, const std::string& session, const std::string& part,
                                 const std::string& expires, const std::string& etag_mode, const std::string& sig);
// The ETag that a sign_etag reply gives for the part: quoted, opaque, fixed per session and part.
std::string signed_part_etag(const Context& ctx, const std::string& session, std::uint64_t part);
// SHA-256 over the 8-byte big-endian size, the first MiB and the last MiB of the file.
std::string head_tail_fingerprint(const std::filesystem::path& file);
struct Assembly {
  std::uint64_t size = 0;
  std::string sha256, fingerprint;
};
// Concatenates part-1..part-N of `dir` into `out` (streamed), giving its size and digests.
Assembly assemble(const std::filesystem::path& dir, std::uint64_t part_count, const std::filesystem::path& out);

void seed(Context& ctx);
void install_hooks(httplib::Server& svr, Context& ctx);           // /_dev/... and record/fault plumbing
void install_account_routes(httplib::Server& svr, Context& ctx);  // me, workspaces, lists, connect page
void install_approve_hook(httplib::Server& svr, Context& ctx);     // /_dev/approve
void install_transfer_routes(httplib::Server& svr, Context& ctx); // transfers, sessions, storage, shares
void install_release_routes(httplib::Server& svr, Context& ctx);  // /desktop-apps/ from --releases

}  // namespace devsvc
