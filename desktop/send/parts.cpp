// The part transfer: the worker pool, part bodies streamed from disk, signing
// with its cache, one part's attempts, the scheduler and verification; and the
// engine's small shared pieces (failures, the byte counter, time stamps).

#include "send/parts.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>


#include <curl/curl.h>

#include "base/files.hpp"
#include "platform/folders.hpp"
#include "base/log.hpp"
#include "service/net.hpp"
#include "send/uploader.hpp"


namespace norv {

// ---------------------------------------------------------------- failures, progress, stamps

UploadError::UploadError(std::string message_, std::optional<std::string> code_)
    : std::runtime_error(message_), message(std::move(message_)), code(std::move(code_)) {}

std::string file_changed_message(const std::string& name) {
  return "\"" + name + "\" dosyası gönderim sırasında değişti veya okunamadı. Dosyayı listeden çıkarıp yeniden ekleyin.";
}

std::string file_shortage_message(const std::string& name) {
  return "\"" + name + "\" dosyası açılamadı: sistemde açık dosya sınırına ulaşıldı. Başka programları kapatıp "
         "yeniden deneyin.";
}

// ---------------------------------------------------------------- progress

Progress::Progress(std::int64_t total, std::function<void(std::int64_t, std::int64_t)> on_change)
    : total_(total), on_change_(std::move(on_change)) {}

void Progress::add(std::int64_t delta) {
  std::int64_t now;
  {
    std::lock_guard lock(mutex_);
    done_ = std::clamp<std::int64_t>(done_ + delta, 0, std::max<std::int64_t>(total_, 0));
    now = done_;
  }
  if (on_change_) on_change_(now, total_);
}

std::int64_t Progress::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

std::int64_t FileState::part_bytes(int n) const {
  return std::min<std::int64_t>(part_size, file->size - static_cast<std::int64_t>(n - 1) * part_size);
}

// ---------------------------------------------------------------- time stamps and addresses

namespace {

std::string two(unsigned value) {
  std::string s = std::to_string(value);
  return s.size() < 2 ? "0" + s : s;
}

// Whole digits of `text` at [at, at + count), or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string iso(double seconds) {
  using namespace std::chrono;
  // Microseconds as the service's own clock would give them, then truncated to milliseconds.
  auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
  auto tp = sys_time<microseconds>(microseconds(micros));
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> time{tp - day};
  auto millis = time.subseconds().count() / 1000;
  std::string ms = std::to_string(millis);
  ms.insert(0, 3 - ms.size(), '0');
  std::string year = std::to_string(static_cast<int>(ymd.year()));
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + two(static_cast<unsigned>(ymd.month())) + "-" + two(static_cast<unsigned>(ymd.day())) + "T" +
         two(static_cast<unsigned>(time.hours().count())) + ":" + two(static_cast<unsigned>(time.minutes().count())) +
         ":" + two(static_cast<unsigned>(time.seconds().count())) + "." + ms + "Z";
}

std::string expiry_from(double now, int days_) { return iso(now + static_cast<double>(days_) * 86400.0); }

double parse_iso(std::string_view input) {
  using namespace std::chrono;
  std::string text;
  for (char c : input) {
    if (c == 'Z') text += "+00:00";
    else text += c;
  }
  auto bad = [&] { return std::invalid_argument("not an ISO 8601 date and time"); };
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':') {
    throw bad();
  }
  int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (y < 1 || mo < 1 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) throw bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) throw bad();
  std::size_t at = 19;
  double fraction = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::size_t count = end - at - 1;
    if (count != 3 && count != 6) throw bad();
    fraction = digits(text, at + 1, count) / std::pow(10.0, static_cast<double>(count));
    at = end;
  }
  std::optional<int> offset;  // seconds east of UTC
  if (at < text.size()) {
    if ((text[at] != '+' && text[at] != '-') || text.size() != at + 6 || text[at + 3] != ':') throw bad();
    int oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) throw bad();
    offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
  }
  if (offset) {
    auto local_days = sys_days{ymd}.time_since_epoch().count();
    return static_cast<double>(local_days) * 86400.0 + h * 3600 + mi * 60 + s - *offset + fraction;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) throw bad();
  return static_cast<double>(t) + fraction;
}

namespace {
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
}  // namespace

std::string absolute_part_url(std::string_view api_base, std::string_view url) {
  if (url.empty() || url.front() != '/') return std::string(url);
  std::string base(api_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += '/';
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) throw std::bad_alloc();
  if (curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    throw std::invalid_argument("the service address cannot be read");
  }
  std::string relative(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK) {
    throw std::invalid_argument("the part address cannot be read");
  }
  char* joined = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK) {
    throw std::invalid_argument("the part address cannot be joined");
  }
  std::unique_ptr<char, CurlStringDeleter> owned(joined);
  return std::string(joined);
}

// ---------------------------------------------------------------- the pool

struct PartPool::Shared {
  std::mutex mutex;
  std::condition_variable work_cv;      // workers wait for tasks or closing
  std::condition_variable finished_cv;  // the scheduler waits for results and for workers ending
  std::deque<std::pair<int, Task>> queue;
  std::vector<Finished> finished;
  int next_id = 0;
  int alive = 0;
  bool closing = false;
  bool woken = false;
  std::function<void()> on_finished;
};

PartPool::PartPool(const std::string& prefix, int size, std::function<void()> on_finished)
    : shared_(std::make_shared<Shared>()) {
  shared_->on_finished = std::move(on_finished);
  for (int i = 0; i < size; ++i) {
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->alive;
    }
    start_thread(prefix + "_" + std::to_string(i), [shared = shared_] {
      std::unique_lock lock(shared->mutex);
      for (;;) {
        shared->work_cv.wait(lock, [&] { return shared->closing || !shared->queue.empty(); });
        if (shared->queue.empty()) break;  // closing and nothing left
        auto [id, task] = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        Finished result{id, {}, nullptr};
        try {
          result.value = task();
        } catch (...) {
          result.failure = std::current_exception();
        }
        task = nullptr;  // drop what the task holds before reporting
        lock.lock();
        shared->finished.push_back(std::move(result));
        shared->finished_cv.notify_all();
        if (shared->on_finished) {
          lock.unlock();
          shared->on_finished();
          lock.lock();
        }
      }
      --shared->alive;
      shared->finished_cv.notify_all();
    });
  }
}

PartPool::~PartPool() { close(); }

int PartPool::submit(Task task) {
  int id;
  {
    std::lock_guard lock(shared_->mutex);
    id = shared_->next_id++;
    shared_->queue.emplace_back(id, std::move(task));
  }
  shared_->work_cv.notify_one();
  return id;
}

std::vector<PartPool::Finished> PartPool::wait_finished(std::chrono::duration<double> timeout) {
  std::unique_lock lock(shared_->mutex);
  shared_->finished_cv.wait_for(lock, timeout, [&] { return !shared_->finished.empty() || shared_->woken; });
  shared_->woken = false;
  std::vector<Finished> out;
  out.swap(shared_->finished);
  return out;
}

void PartPool::wake() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->woken = true;
  }
  shared_->finished_cv.notify_all();
}

void PartPool::withdraw_pending() {
  std::lock_guard lock(shared_->mutex);
  shared_->queue.clear();
}

void PartPool::close() {
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->work_cv.notify_all();
  shared_->finished_cv.wait(lock, [&] { return shared_->alive == 0; });
}

// ---------------------------------------------------------------- part body

struct PartBody::Handle {
  std::optional<platform::ReadOnlyFile> file;
  std::int64_t at = 0;  // where the next read begins
};

namespace {

// A part number in a reply: a whole number, else the reply cannot be read (a
// failure of its own). A number beyond int's range names no part: 0.
int reply_part_number(const Json& value) {
  if (!value.is_number_integer()) throw std::runtime_error("a part number in the service's reply is not a whole number");
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? 0 : static_cast<int>(n);
  }
  auto n = value.get<std::int64_t>();
  return n < 1 || n > std::numeric_limits<int>::max() ? 0 : static_cast<int>(n);
}

FileReadError read_failure(const char* what, const std::system_error& e) {
  return FileReadError(std::string(what) + ": " + e.code().message());
}

}  // namespace

PartBody::PartBody(const std::string& path, std::int64_t offset, std::int64_t size,
                   std::function<void(std::size_t)> on_read, std::function<bool()> stopped,
                   std::optional<FileStamp> expected)
    : handle_(std::make_unique<Handle>()), expected_(expected), size_(size), left_(size),
      on_read_(std::move(on_read)), stopped_(std::move(stopped)) {
  try {
    // Never through a link: the file listed under this name, or nothing.
    handle_->file.emplace(path);
  } catch (const std::system_error& e) {
    if (platform::is_resource_shortage(e.code())) {
      throw SystemShortage(std::string("cannot open the file: ") + e.code().message());
    }
    throw read_failure("cannot open the file", e);
  }
  check_unchanged();
  handle_->at = offset;
}

PartBody::~PartBody() = default;

// The open file against its record, by the same size and time that the file
// list read when it made the record.
void PartBody::check_unchanged() const {
  if (!expected_) return;
  platform::EntryStatus st;
  try {
    st = handle_->file->status();
  } catch (const std::system_error& e) {
    throw read_failure("cannot read the file's status", e);
  }
  // Another file under the listed name (a folder above it swapped for a link,
  // a file renamed into its place) is no longer the listed one, whatever its size.
  if (expected_->identity.known() && st.identity != expected_->identity) {
    throw FileReadError("another file is at the listed path");
  }
#if defined(_WIN32)
  // The record's time comes from the file list's own source there: only the size is compared.
  const bool same = st.size == expected_->size;
#else
  const bool same = st.size == expected_->size && st.modified == expected_->modified;
#endif
  if (!same) throw FileReadError("the file changed after it was listed");
}

std::size_t PartBody::read_into(char* buffer, std::size_t max) {
  if (stopped_ && stopped_()) throw Cancelled();
  if (left_ <= 0 || !handle_->file || max == 0) return 0;
  std::size_t amount = std::min<std::size_t>({max, static_cast<std::size_t>(left_), READ_BLOCK});
  std::size_t count = 0;
  while (count < amount) {
    std::size_t got = 0;
    try {
      got = handle_->file->read_at(handle_->at, buffer + count, amount - count);
    } catch (const std::system_error& e) {
      throw read_failure("cannot read the file", e);
    }
    if (got == 0) throw FileReadError("the file ends before its part does");
    count += got;
    handle_->at += static_cast<std::int64_t>(got);
  }
  left_ -= static_cast<std::int64_t>(count);
  // Its last bytes are in: a file changed meanwhile would mix old and new contents.
  if (left_ == 0) check_unchanged();
  if (on_read_) on_read_(count);
  return count;
}

std::string PartBody::read(std::int64_t amount) {
  if (stopped_ && stopped_()) throw Cancelled();
  if (left_ <= 0) return {};
  std::int64_t want = amount < 0 ? left_ : std::min<std::int64_t>({amount, left_, std::int64_t(READ_BLOCK)});
  std::string out;
  while (want > 0) {
    std::size_t chunk = std::min<std::size_t>(static_cast<std::size_t>(want), READ_BLOCK);
    std::size_t at = out.size();
    out.resize(at + chunk);
    std::size_t got = read_into(out.data() + at, chunk);
    out.resize(at + got);
    if (got < chunk) break;
    want -= static_cast<std::int64_t>(got);
  }
  return out;
}

void PartBody::close() { handle_->file.reset(); }

// ---------------------------------------------------------------- back-off

double backoff_seconds(int attempt, const std::function<double()>& jitter) {
  double base = std::min(30.0, std::pow(2.0, std::max(0, attempt - 1)));
  double factor;
  if (jitter) {
    factor = jitter();
  } else {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    factor = std::uniform_real_distribution<double>(0.75, 1.25)(engine);
  }
  return base * factor;
}

// ---------------------------------------------------------------- the engine's part transfer

Uploader::Uploader(std::shared_ptr<ApiClient> client, std::shared_ptr<Event> cancel, UploaderOptions options)
    : client_(std::move(client)), cancel_(std::move(cancel)), options_(std::move(options)) {
  halt_on_cancel_ = cancel_->on_set([halt = halt_] { halt->set(); });
}

// ---------------------------------------------------------------- the send's PUT slots

bool PutSlots::acquire(const Event& stop) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return free_ > 0 || stop.is_set(); });
  if (stop.is_set()) return false;
  --free_;
  return true;
}

void PutSlots::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  cv_.notify_one();
}

void PutSlots::wake() {
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}


std::string Uploader::session_path(const FileState& state) {
  return "/api/v1/workspaces/" + state.workspace_id + "/upload-sessions/" + state.session_id;
}

void Uploader::check_cancel() const {
  if (halt_->is_set()) throw Cancelled();
}

std::optional<Json> Uploader::call(std::string_view method, std::string_view path, RequestOptions options) {
  options.stop = halt_.get();
  try {
    return client_->request(method, path, options);
  } catch (const ApiError& e) {
    if (e.status == 0 && halt_->is_set()) throw Cancelled();
    throw;
  }
}

bool Uploader::usable(const Signed& sig) const { return sig.expires_at > options_.clock.wall() + SIGN_REUSE_MARGIN; }

void Uploader::request_signatures(FileState& state, const Json& numbers, const Event* stop) {
  RequestOptions request;
  request.json = Json{{"partNumbers", numbers}};
  request.stop = stop;
  auto reply = client_->post(session_path(state) + "/parts/sign", request);
  if (!reply || !reply->is_object()) throw std::runtime_error("sign reply without parts");
  std::vector<std::pair<int, Signed>> fresh;
  for (const auto& entry : reply->at("parts")) {
    std::optional<std::string> etag;
    if (auto e = entry.find("etag"); e != entry.end() && !e->is_null()) etag = e->get<std::string>();
    const int n = reply_part_number(entry.at("partNumber"));
    if (n == 0) continue;
    fresh.emplace_back(n,
                       Signed{absolute_part_url(client_->base_url(), entry.at("url").get<std::string>()),
                              parse_iso(entry.at("expiresAt").get<std::string>()), std::move(etag)});
  }
  std::lock_guard lock(state.lock);
  for (auto& [n, sig] : fresh) state.signatures.insert_or_assign(n, std::move(sig));
}

Signed Uploader::signed_part(FileState& state, int part, const Event* stop) {
  Json numbers = Json::array({part});
  {
    std::lock_guard lock(state.lock);
    auto it = state.signatures.find(part);
    if (it != state.signatures.end() && usable(it->second)) return it->second;
    for (int n : state.pending) {
      if (numbers.size() >= static_cast<std::size_t>(SIGN_BATCH)) break;
      if (n != part && state.signatures.find(n) == state.signatures.end()) numbers.push_back(n);
    }
  }
  request_signatures(state, numbers, stop);
  std::lock_guard lock(state.lock);
  auto it = state.signatures.find(part);
  if (it == state.signatures.end()) throw std::runtime_error("sign reply lacks the wanted part");
  return it->second;
}

bool Uploader::needs_signing_ahead(FileState& state) const {
  std::lock_guard lock(state.lock);
  int seen = 0;
  for (int n : state.pending) {
    if (seen++ >= SIGN_AHEAD) break;
    auto it = state.signatures.find(n);
    if (it == state.signatures.end() || !usable(it->second)) return true;
  }
  return false;
}

void Uploader::sign_ahead(FileState& state, const Event* stop) {
  Json numbers = Json::array();
  {
    std::lock_guard lock(state.lock);
    for (int n : state.pending) {
      if (numbers.size() >= static_cast<std::size_t>(SIGN_BATCH)) break;
      auto it = state.signatures.find(n);
      if (it == state.signatures.end() || !usable(it->second)) numbers.push_back(n);
    }
  }
  if (!numbers.empty()) request_signatures(state, numbers, stop);
}

std::string Uploader::put_part(FileState& state, int part, Progress& progress, const Event& abort) {
  // The part stops when the send is cancelled or the file's upload stops;
  // `stop` follows both, so that its sign calls, PUTs and waits end on either.
  Event stop;
  auto follow_cancel = halt_->on_set([&stop] { stop.set(); });
  auto follow_abort = abort.on_set([&stop] { stop.set(); });
  auto stopped = [&stop] { return stop.is_set(); };
  auto wake_slots = stop.on_set([slots = slots_] { slots->wake(); });
  const std::int64_t offset = static_cast<std::int64_t>(part - 1) * state.part_size;
  const std::int64_t size = state.part_bytes(part);
  for (;;) {
    if (stopped()) throw Cancelled();
    std::int64_t sent = 0;
    long status = 0;
    std::string url;
    std::exception_ptr failure;
    try {
      Signed sig = signed_part(state, part, &stop);
      url = sig.url;
      // One of the send's PUT slots for the PUT itself, given back when it ends.
      if (!slots_->acquire(stop)) throw Cancelled();
      struct Slot {
        PutSlots& slots;
        ~Slot() { slots.release(); }
      } slot{*slots_};
      PartBody body(
          state.file->path, offset, size,
          [&](std::size_t count) {
            sent += static_cast<std::int64_t>(count);
            progress.add(static_cast<std::int64_t>(count));
          },
          stopped, FileStamp{state.file->size, state.file->modified, state.file->identity});
      net::Request request;
      request.method = "PUT";
      request.url = sig.url;
      request.body_reader = [&body, &stop, limit = options_.limit.get()](char* buffer, std::size_t max) {
        const std::size_t count = body.read_into(buffer, max);
        // The bytes wait here for the send's speed limit before they go out.
        if (limit && count > 0 && !limit->take(count, stop)) throw Cancelled();
        return count;
      };
      request.body_length = size;
      request.connect_timeout = options_.put_connect_timeout;
      request.read_timeout = options_.put_read_timeout;
      request.max_body = PUT_REPLY_CAP;
      request.stop = &stop;
      net::Response reply;
      try {
        reply = client_->http().perform(request);
      } catch (...) {
        body.close();
        throw;
      }
      body.close();
      if (reply.status >= 200 && reply.status <= 299) {
        std::string etag = sig.etag.value_or("");
        if (etag.empty()) etag = reply.header("ETag").value_or("");
        if (etag.empty()) throw UploadError(ETAG_MISSING_MESSAGE, "ETAG_MISSING");
        return etag;
      }
      status = reply.status;
      failure = std::make_exception_ptr(UploadError("Parça yüklenemedi (HTTP " + std::to_string(status) + ")."));
    } catch (const Cancelled&) {
      progress.add(-sent);
      throw;
    } catch (const UploadError&) {
      progress.add(-sent);
      throw;
    } catch (const ApiError& e) {
      progress.add(-sent);
      if (e.status == 0 && stopped()) throw Cancelled();  // the sign call was stopped
      throw;
    } catch (const FileReadError&) {
      // The file is no longer the one that was listed: no attempt can mend that.
      progress.add(-sent);
      if (stopped()) throw Cancelled();
      throw UploadError(file_changed_message(state.file->name), FILE_CHANGED);
    } catch (const SystemShortage& e) {
      // No descriptor or memory left for the file just now: a passing
      // shortage, tried again after the back-off as a network failure is.
      if (stopped()) {
        progress.add(-sent);
        throw Cancelled();
      }
      log::get("uploader")->warn("Parça {} okunamadı, yeniden denenecek: {}", part, e.what());
      failure = std::make_exception_ptr(UploadError(file_shortage_message(state.file->name)));
    } catch (...) {
      if (stopped()) {
        progress.add(-sent);
        throw Cancelled();
      }
      auto [user_text, log_text] = net::describe(std::current_exception(), url);
      int attempt;
      {
        std::lock_guard lock(state.lock);
        attempt = state.attempts[part] + 1;
      }
      log::get("uploader")->warn("Parça {} yüklenemedi (deneme {}): {}", part, attempt, log_text);
      failure = std::make_exception_ptr(UploadError(user_text, UPLOAD_NETWORK_ERROR));
    }
    progress.add(-sent);
    int count;
    {
      std::lock_guard lock(state.lock);
      if (status == 403) state.signatures.erase(part);
      count = ++state.attempts[part];
    }
    if (count >= MAX_PART_ATTEMPTS) std::rethrow_exception(failure);
    double wait = backoff_seconds(count, options_.jitter);
    bool woken = options_.sleeper ? options_.sleeper(wait, stop) : stop.wait_for(std::chrono::duration<double>(wait));
    if (woken || stopped()) throw Cancelled();
  }
}

std::optional<Json> Uploader::send_verification(const FileState& state, Json batch, const Event& stop) {
  RequestOptions request;
  request.json = Json{{"parts", std::move(batch)}};
  request.stop = &stop;
  try {
    return client_->request("POST", session_path(state) + "/parts/complete", request);
  } catch (const ApiError& e) {
    if (e.status == 0 && halt_->is_set()) throw Cancelled();
    throw;
  }
}

void Uploader::apply_verification(FileState& state, const std::set<int>& sent, const std::optional<Json>& reply,
                                  Progress& progress) {
  if (!reply || !reply->is_object()) return;
  // Only the parts of this batch count, each once: a number the batch did not
  // hold (or a repeated one) would count a part twice or send it again while
  // it is elsewhere. A part named both rejected and verified is rejected.
  std::vector<int> rejected;
  if (auto r = reply->find("rejected"); r != reply->end() && !r->is_null()) {
    for (const auto& entry : *r) {
      int n = reply_part_number(entry.at("partNumber"));
      if (sent.count(n) != 0 && std::find(rejected.begin(), rejected.end(), n) == rejected.end()) rejected.push_back(n);
    }
  }
  if (auto v = reply->find("verified"); v != reply->end() && !v->is_null()) {
    for (const auto& entry : *v) {
      int n = reply_part_number(entry);
      if (sent.count(n) != 0 && std::find(rejected.begin(), rejected.end(), n) == rejected.end()) {
        state.verified.insert(n);
      }
    }
  }
  for (int n : rejected) {
    progress.add(-state.part_bytes(n));
    int count;
    {
      std::lock_guard lock(state.lock);
      count = ++state.attempts[n];
      if (count < MAX_PART_ATTEMPTS) state.pending.push_back(n);
    }
    if (count >= MAX_PART_ATTEMPTS) {
      throw UploadError(state.file->name + ": parça " + std::to_string(n) + " doğrulanamadı.");
    }
  }
}

void Uploader::verify_stored(FileState& state, const std::map<int, std::string>& stored) {
  std::vector<int> numbers;
  for (const auto& [n, etag] : stored) {
    if (n >= 1 && n <= state.part_count && state.verified.count(n) == 0 && !etag.empty()) numbers.push_back(n);
  }
  for (std::size_t at = 0; at < numbers.size(); at += VERIFY_BATCH) {
    check_cancel();
    Json batch = Json::array();
    std::set<int> sent;
    for (std::size_t i = at; i < std::min(numbers.size(), at + VERIFY_BATCH); ++i) {
      const int n = numbers[i];
      batch.push_back(Json{{"partNumber", n}, {"etag", stored.at(n)}, {"sizeBytes", state.part_bytes(n)}});
      sent.insert(n);
    }
    auto reply = send_verification(state, std::move(batch), *halt_);
    if (!reply || !reply->is_object()) continue;
    // Only what the service verifies counts; a part it rejects or does not
    // know is sent like any other missing part, with no attempt spent.
    if (auto v = reply->find("verified"); v != reply->end() && v->is_array()) {
      for (const auto& entry : *v) {
        int n = reply_part_number(entry);
        if (sent.count(n) != 0) state.verified.insert(n);
      }
    }
    if (auto r = reply->find("rejected"); r != reply->end() && r->is_array()) {
      for (const auto& entry : *r) {
        if (!entry.is_object() || !entry.contains("partNumber")) continue;
        if (int n = reply_part_number(entry.at("partNumber")); sent.count(n) != 0) state.verified.erase(n);
      }
    }
  }
}

// The scheduler. Parts go to the part pool, whose CONCURRENCY workers send
// one part each at a time; up to QUEUED_AHEAD more wait in its queue, so that
// a worker that finishes a part takes the next one at once rather than after
// this thread has woken to hand it out. The service calls that need no part
// worker go to pools of their own (signing ahead, verification), so that
// neither a sign reply nor a verification reply holds a part back. The
// scheduler's own thread only hands out work and applies the results; a
// result of either pool ends its wait.
void Uploader::upload_missing_parts(FileState& state, Progress& progress) {
  {
    std::lock_guard lock(state.lock);
    state.pending.clear();
    for (int n = 1; n <= state.part_count; ++n) {
      if (state.verified.count(n) == 0) state.pending.push_back(n);
    }
    if (state.pending.empty()) return;
  }
  std::map<int, int> in_flight;                // part task id → part number (sending, or queued in the pool)
  std::map<int, std::set<int>> verifying;      // call task id → the batch's part numbers
  std::optional<int> signing;                  // call task id of the sign-ahead
  std::vector<Json> to_verify;
  auto abort = std::make_shared<Event>();
  // The calls beside the parts stop on a cancel, on the file's failure and when the file is done.
  auto calls_stop = std::make_shared<Event>();
  auto calls_follow_cancel = halt_->on_set([calls_stop] { calls_stop->set(); });
  auto calls_follow_abort = abort->on_set([calls_stop] { calls_stop->set(); });
  PartPool pool("norv-part", CONCURRENCY);
  // Closed before `pool` goes. The sign-ahead has a worker of its own, so that
  // it never waits behind verification calls.
  PartPool signer("norv-sign", 1, [&pool] { pool.wake(); });
  PartPool verifier("norv-verify", VERIFY_WORKERS, [&pool] { pool.wake(); });
  // A cancel ends the scheduler's wait for finished parts at once.
  auto wake_on_cancel = halt_->on_set([&pool] { pool.wake(); });
  auto wait = std::chrono::duration<double>(options_.scheduler_wait);
  // The finished parts that wait, as one verification call on a worker of its own.
  auto verify_waiting = [&] {
    Json batch = Json::array();
    std::set<int> sent;
    for (auto& entry : to_verify) {
      sent.insert(entry.at("partNumber").get<int>());
      batch.push_back(std::move(entry));
    }
    to_verify.clear();
    int id = verifier.submit([this, &state, batch = std::move(batch), calls_stop]() mutable {
      auto reply = send_verification(state, std::move(batch), *calls_stop);
      return reply ? reply->dump() : std::string();
    });
    verifying.emplace(id, std::move(sent));
  };
  // A sign call's ApiError ends the file as a part's own sign call would; any
  // other failure of a sign-ahead leaves the parts to sign themselves.
  auto signing_failed = [this](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const ApiError& e) {
      if (e.status == 0 && halt_->is_set()) throw Cancelled();
      throw;
    } catch (const std::exception&) {
      // Its text may quote the reply, signed addresses included: not logged.
      log::get("uploader")->warn("Parça adresleri önceden imzalanamadı; her parça kendi adresini isteyecek.");
    }
  };
  try {
    // The first batch of addresses before the first part: nothing could go without it.
    try {
      sign_ahead(state, calls_stop.get());
    } catch (...) {
      check_cancel();
      signing_failed(std::current_exception());
    }
    for (;;) {
      bool pending_empty;
      {
        std::lock_guard lock(state.lock);
        pending_empty = state.pending.empty();
      }
      if (pending_empty && in_flight.empty() && to_verify.empty() && verifying.empty()) break;
      check_cancel();
      while (in_flight.size() < static_cast<std::size_t>(CONCURRENCY + QUEUED_AHEAD)) {
        int n;
        {
          std::lock_guard lock(state.lock);
          if (state.pending.empty()) break;
          n = state.pending.front();
          state.pending.pop_front();
        }
        int id = pool.submit([this, &state, n, &progress, abort] { return put_part(state, n, progress, *abort); });
        in_flight.emplace(id, n);
      }
      // The next batch of addresses while the parts before it are still in flight.
      if (!signing && needs_signing_ahead(state)) {
        signing = signer.submit([this, &state, calls_stop] {
          sign_ahead(state, calls_stop.get());
          return std::string();
        });
      }
      if (!in_flight.empty() || !verifying.empty() || signing) {
        // Every part of the batch is taken before a failure in it ends the
        // file: a part that storage took after another one failed is kept
        // all the same, so that a later run does not send it again.
        std::exception_ptr failed;
        for (auto& done : pool.wait_finished(wait)) {
          auto it = in_flight.find(done.id);
          int n = it->second;
          in_flight.erase(it);
          if (done.failure) {
            if (!failed) failed = done.failure;
            continue;
          }
          // Kept before it is verified: a later run verifies it rather than send it again.
          if (state.on_stored) state.on_stored(n, done.value);
          if (failed) continue;
          to_verify.push_back(Json{{"partNumber", n}, {"etag", done.value}, {"sizeBytes", state.part_bytes(n)}});
          // A full batch goes at once, even when more parts finished while this thread was away.
          if (to_verify.size() >= static_cast<std::size_t>(VERIFY_BATCH)) verify_waiting();
        }
        if (failed) std::rethrow_exception(failed);
      }
      for (auto& done : signer.wait_finished(std::chrono::duration<double>(0))) {
        signing.reset();
        if (done.failure) signing_failed(done.failure);
      }
      for (auto& done : verifier.wait_finished(std::chrono::duration<double>(0))) {
        auto it = verifying.find(done.id);
        std::set<int> sent = std::move(it->second);
        verifying.erase(it);
        if (done.failure) std::rethrow_exception(done.failure);
        std::optional<Json> reply;
        if (!done.value.empty()) reply = Json::parse(done.value);
        apply_verification(state, sent, reply, progress);
      }
      if (in_flight.empty() && !to_verify.empty()) verify_waiting();
    }
  } catch (...) {
    abort->set();
    pool.withdraw_pending();
    verifier.withdraw_pending();
    signer.close();
    verifier.close();
    pool.close();
    // Parts that storage took before the stop reached their PUT are kept as
    // well, so that a later run (a paused send going on) verifies them
    // rather than sending them again.
    for (auto& done : pool.wait_finished(std::chrono::duration<double>(0))) {
      auto it = in_flight.find(done.id);
      if (it == in_flight.end() || done.failure || !state.on_stored) continue;
      try {
        state.on_stored(it->second, done.value);
      } catch (...) {
        // The stop's own failure is the one to tell.
      }
    }
    throw;
  }
  calls_stop->set();  // a sign-ahead still under way has nothing left to sign for
  signer.close();
  verifier.close();
  pool.close();
}

}  // namespace norv
