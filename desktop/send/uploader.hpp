#pragma once

// The upload engine. One run of a send (Uploader::run) on the send's worker:
//
//   create transfer ─► add recipients ─► the files not yet uploaded, up to
//   FILES_IN_FLIGHT at a time ("norv-file_0".."norv-file_3"), each:
//     open session (same Idempotency-Key per file, in list order) ─► read
//     session detail ─► verify the parts stored before ─► upload_missing_parts
//     ─► complete session
//   ─► publish ─► public share (link)
//
// Each step that changes something at the service is marked in the Delivery as
// soon as it succeeded, so a later run of the same Delivery resumes at the first
// unmarked step; so is every part that storage took, with its ETag, before it
// is verified. upload_missing_parts runs up to four parts of its file at a time
// on a pool of workers ("norv-part_0".."norv-part_3"), and the whole send never
// has more than CONCURRENCY PUTs on the network: a file alone gets every slot,
// several share them. It signs addresses twenty at a time, streams every part
// from disk, verifies finished parts in batches and sends rejected parts again.
// Its sign-ahead ("norv-sign_0") and verification calls ("norv-verify_N") run
// on workers of their own while the parts go on: a worker that finishes a part
// finds the next one signed and is never kept waiting for a verification.
//
// The run's cancel event stops it at once wherever it waits: a service call
// made before the files are through, a sign call, a PUT (mid-body or waiting
// for its reply), a back-off wait, a verification call. So does the failure of
// one of the files for the others in flight; the run then fails with that
// file's failure. The calls that close a file's session, publish and make the
// link are not stopped.

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/api.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/threads.hpp"
#include "send/rate_limit.hpp"

namespace norv {

// A file's upload session as it was opened, with the fingerprint it was opened with.
struct OpenedSession {
  std::string id;
  std::string fingerprint;
};

// The record of one send, kept across its runs, with the marks of the steps done.
struct Delivery {
  std::string workspace_id;
  std::vector<std::shared_ptr<const LocalFile>> files;
  int days = 30;
  std::vector<nlohmann::json> recipients;  // input records
  std::optional<std::string> transfer_id;
  std::optional<std::string> title;
  std::set<std::string> uploaded;
  std::map<std::string, OpenedSession> sessions;  // file id → its session, once opened
  // File id → the parts storage took (part number → ETag) that may not be
  // verified yet; dropped once the file is uploaded.
  std::map<std::string, std::map<int, std::string>> stored;
  bool recipients_added = false;
  bool published = false;
  std::optional<std::string> url;
};

inline constexpr int SIGN_BATCH = 20;
inline constexpr int VERIFY_BATCH = 8;
// Most part PUTs of the whole send on the network at once.
inline constexpr int CONCURRENCY = 4;
// Most files worked on at once.
inline constexpr int FILES_IN_FLIGHT = 4;
// The next SIGN_BATCH addresses are asked for as soon as one of the next
// SIGN_AHEAD pending parts lacks a usable signature.
inline constexpr int SIGN_AHEAD = 10;
// Parts handed to the part pool beyond its CONCURRENCY workers: they wait in
// its queue (not yet begun, so not in flight) for the next worker to be free.
inline constexpr int QUEUED_AHEAD = CONCURRENCY;
// Verification calls under way at once beside the parts.
inline constexpr int VERIFY_WORKERS = 2;
inline constexpr int MAX_PART_ATTEMPTS = 6;
inline constexpr std::size_t READ_BLOCK = 262144;
inline constexpr double SIGN_REUSE_MARGIN = 60;  // seconds a cached signature must still be valid
// A PUT's reply is read for its status and ETag only; its body is cut here.
inline constexpr std::size_t PUT_REPLY_CAP = 64 * 1024;

inline constexpr const char* ETAG_MISSING_MESSAGE =
    "Depolama parça özetini (ETag) döndürmedi; alan yöneticinize bildirin.";
inline constexpr const char* SESSION_INVALID_MESSAGE =
    "Yükleme oturumu artık geçerli değil; dosyayı yeniden gönderin.";
inline constexpr const char* SHARE_FAILED_MESSAGE = "Bağlantı oluşturulamadı. Yeniden deneyin.";
// The code of a file that changed, vanished or could not be read while its
// parts were sent: sending it again cannot succeed.
inline constexpr const char* FILE_CHANGED = "FILE_CHANGED";
// The code of a part that storage could not be reached for, attempt after attempt.
inline constexpr const char* UPLOAD_NETWORK_ERROR = "NETWORK_ERROR";
[[nodiscard]] std::string file_changed_message(const std::string& name);
// The text when a file could not be opened for want of descriptors or memory
// (SystemShortage), after the last attempt.
[[nodiscard]] std::string file_shortage_message(const std::string& name);

// The user stopped the send (the cancel event was set).
class Cancelled : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "cancelled"; }
};

// A failure of the upload engine; what() is the user's message.
class UploadError : public std::runtime_error {
 public:
  explicit UploadError(std::string message, std::optional<std::string> code = std::nullopt);
  std::string message;
  std::optional<std::string> code;  // "ETAG_MISSING", FILE_CHANGED, UPLOAD_NETWORK_ERROR or absent
};

// The byte counter of one run: done stays within [0, total]; every add calls
// the callback with (done, total) outside the mutex, on the changing thread.
class Progress {
 public:
  Progress(std::int64_t total, std::function<void(std::int64_t, std::int64_t)> on_change);
  void add(std::int64_t delta);
  [[nodiscard]] std::int64_t done() const;
  [[nodiscard]] std::int64_t total() const { return total_; }

 private:
  const std::int64_t total_;
  mutable std::mutex mutex_;
  std::int64_t done_ = 0;
  std::function<void(std::int64_t, std::int64_t)> on_change_;
};

// A signed part address.
struct Signed {
  std::string url;     // absolute
  double expires_at;   // seconds since the epoch
  std::optional<std::string> etag;
};

// The upload state of one file in one session. `lock` guards signatures,
// attempts and pending; `verified` belongs to the scheduler's thread.
struct FileState {
  std::string workspace_id;
  std::string session_id;
  std::shared_ptr<const LocalFile> file;
  std::int64_t part_size = 0;
  int part_count = 0;
  std::set<int> verified;
  std::map<int, Signed> signatures;
  std::map<int, int> attempts;
  std::deque<int> pending;  // parts still to send, front first
  std::mutex lock;
  // Called on the scheduler's thread for each part that storage took, with
  // its ETag, before the part goes to verification.
  std::function<void(int, const std::string&)> on_stored;

  [[nodiscard]] std::int64_t part_bytes(int n) const;
};

// The size, modification time and identity that a LocalFile recorded of its file.
struct FileStamp {
  std::int64_t size = 0;
  double modified = 0;
  platform::FileIdentity identity;  // unknown: not compared
};

// A streaming body over bytes [offset, offset + size) of a file, read from its
// own handle in reads of at most READ_BLOCK bytes; a link at the path is never
// followed. Throws FileReadError when the file cannot be opened or read, ends
// before the body does, or (with `expected`) is not the recorded file or no
// longer has its size and time when the handle opens or when the body's last
// bytes have been read; Cancelled when `stopped`
// holds at a read.
class PartBody {
 public:
  PartBody(const std::string& path, std::int64_t offset, std::int64_t size, std::function<void(std::size_t)> on_read,
           std::function<bool()> stopped, std::optional<FileStamp> expected = std::nullopt);
  ~PartBody();
  PartBody(const PartBody&) = delete;
  PartBody& operator=(const PartBody&) = delete;

  [[nodiscard]] std::int64_t length() const { return size_; }
  // Up to `amount` bytes (negative: all that is left); empty at the end.
  std::string read(std::int64_t amount = -1);
  // The same read into a caller's buffer (the HTTP client's read callback); 0 at the end.
  std::size_t read_into(char* buffer, std::size_t max);
  void close();

 private:
  void check_unchanged() const;

  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::optional<FileStamp> expected_;
  std::int64_t size_;
  std::int64_t left_;
  std::function<void(std::size_t)> on_read_;
  std::function<bool()> stopped_;
};

// Wait in seconds before the next attempt after `attempt` failed attempts:
// min(30, 2^(attempt-1)) times a factor from [0.75, 1.25) drawn by `jitter`
// (default: uniform random).
[[nodiscard]] double backoff_seconds(int attempt, const std::function<double()>& jitter = {});
// A url beginning with "/" resolved against the service's origin; any other unchanged.
[[nodiscard]] std::string absolute_part_url(std::string_view api_base, std::string_view url);
// ISO 8601 date and time ("Z" or an offset; none: local time) → seconds since
// the epoch. Throws std::invalid_argument on anything else.
[[nodiscard]] double parse_iso(std::string_view text);
// YYYY-MM-DDTHH:MM:SS.mmmZ of `seconds` since the epoch (UTC).
[[nodiscard]] std::string iso(double seconds);
// iso of `now` plus `days` × 24 hours.
[[nodiscard]] std::string expiry_from(double now, int days);

// What tests replace so that they never wait real back-off or time-out lengths.
struct UploaderOptions {
  // The back-off wait: waits `seconds` on `stop`, which is set when the send
  // is cancelled or the file's upload stops; true when it was set. Default: stop.wait_for.
  std::function<bool(double seconds, const Event& stop)> sleeper;
  // The back-off factor from [0.75, 1.25). Default: uniform random.
  std::function<double()> jitter;
  Clock clock;  // wall clock: signature reuse and the link's expiry
  double scheduler_wait = 0.5;        // longest wait for a running part or call to finish
  double put_connect_timeout = 15;
  double put_read_timeout = 300;
  // The send's speed limit, shared by all its PUTs (and by the runs that
  // share these options); absent: none.
  std::shared_ptr<RateLimit> limit;
};

// One step that was marked in a Delivery.
struct Step {
  enum class Kind { transfer, recipients, session, stored, uploaded, published, link };
  Kind kind;
  std::string file_id;  // session, stored, uploaded
  int part = 0;         // stored
};

// The PUT slots of one send: CONCURRENCY of them, shared by its files.
class PutSlots {
 public:
  explicit PutSlots(int count) : free_(count) {}
  // Takes a slot; false when `stop` was set first (wake() ends the wait to look).
  bool acquire(const Event& stop);
  void release();
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int free_;
};

// What a file's upload tells the run, and what the run knows of it from before.
struct FileHooks {
  // Right before the session's creation call; may throw (Cancelled).
  std::function<void()> before_open;
  // (session id, fingerprint) of a file's session once it is open.
  std::function<void(const std::string&, const std::string&)> on_open;
  // A part that storage took, with its ETag.
  std::function<void(int, const std::string&)> on_stored;
  // Parts stored in an earlier run (part number → ETag): verified first, and
  // only those the service does not take are sent again.
  std::map<int, std::string> stored;
};

// The engine of one run. Made for each run with the client and the run's cancel event.
class Uploader {
 public:
  // (done bytes, total bytes, name of the file being uploaded); any thread.
  using ProgressCallback = std::function<void(std::int64_t, std::int64_t, const std::string&)>;
  // Called right after each step is marked in the Delivery (transfer
  // created, recipients added, a file's session opened, a part stored, a file
  // uploaded, published, link made), so that others can copy what they need
  // of it. Files in flight mark from their own threads; the calls come one at
  // a time, and the Delivery does not change during one.
  using StepHook = std::function<void(const Delivery&, const Step&)>;

  Uploader(std::shared_ptr<ApiClient> client, std::shared_ptr<Event> cancel, UploaderOptions options = {});

  // The link, or absent for a send with recipients. Throws ApiError,
  // UploadError, Cancelled, a file-read failure, or a failure reading a reply.
  std::optional<std::string> run(Delivery& delivery, const ProgressCallback& on_progress,
                                 const StepHook& on_step = {});
  void upload_file(const std::string& workspace_id, const std::string& transfer_id, const LocalFile& file,
                   Progress& progress, const FileHooks& hooks = {});

  // --- part transfer ---
  void upload_missing_parts(FileState& state, Progress& progress);
  // One part with its attempts; returns its ETag. It stops (Cancelled) at
  // once, wherever it waits, when the cancel event or `abort` (the file's
  // stop) is set.
  std::string put_part(FileState& state, int part, Progress& progress, const Event& abort);
  // The part's signature, from the cache or a sign call for up to SIGN_BATCH
  // parts; a set `stop` ends the call (ApiError "NETWORK_ERROR").
  Signed signed_part(FileState& state, int part, const Event* stop = nullptr);
  void check_cancel() const;
  [[nodiscard]] static std::string session_path(const FileState& state);

  // Signs, in one call, up to SIGN_BATCH pending parts (front first) whose
  // signature is missing or no longer usable; no call when there are none.
  // A set `stop` ends the call (ApiError "NETWORK_ERROR").
  void sign_ahead(FileState& state, const Event* stop);
  // Whether one of the next SIGN_AHEAD pending parts lacks a usable signature.
  [[nodiscard]] bool needs_signing_ahead(FileState& state) const;

 private:
  // Posts the signing call for `numbers` and caches the addresses of the reply.
  void request_signatures(FileState& state, const Json& numbers, const Event* stop);
  [[nodiscard]] bool usable(const Signed& sig) const;
  // The verification call of one batch (any thread); the reply's data, or absent.
  std::optional<Json> send_verification(const FileState& state, Json batch, const Event& stop);
  // The reply of a batch of `sent` parts applied on the scheduler's thread.
  void apply_verification(FileState& state, const std::set<int>& sent, const std::optional<Json>& reply,
                          Progress& progress);
  // A service call that the cancel event ends at once, as Cancelled.
  std::optional<Json> call(std::string_view method, std::string_view path, RequestOptions options = {});
  // Has the service verify `stored` parts (number → ETag) that `state` does
  // not count as verified, in batches; adds those it verifies to `verified`.
  void verify_stored(FileState& state, const std::map<int, std::string>& stored);
  // The files not yet uploaded, FILES_IN_FLIGHT at a time.
  // `marking` serialises the changes of the Delivery and their hook `on_step`.
  void upload_files(Delivery& delivery, Progress& progress, const std::function<void(std::string)>& started,
                    std::mutex& marking, const StepHook& on_step);

  std::shared_ptr<ApiClient> client_;
  std::shared_ptr<Event> cancel_;
  // Set by the cancel event, and by a file's failure for the files beside it:
  // everything the run waits on stops on it.
  std::shared_ptr<Event> halt_ = std::make_shared<Event>();
  Event::Subscription halt_on_cancel_;
  std::shared_ptr<PutSlots> slots_ = std::make_shared<PutSlots>(CONCURRENCY);
  UploaderOptions options_;
};

}  // namespace norv
