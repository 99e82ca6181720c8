// One run of a send: the pipeline of service calls around the part transfer
// (parts.cpp), the byte counter and the time stamps sent to the service.

#include "send/uploader.hpp"

#include <condition_variable>
#include <limits>
#include <stdexcept>

#include "base/files.hpp"
#include "light/byte_text.hpp"
#include "send/parts.hpp"

namespace norv {

// ---------------------------------------------------------------- the pipeline

namespace {

// The name of the file being uploaded: written by the run's thread, read by
// the part workers' progress callbacks.
struct CurrentName {
  std::mutex mutex;
  std::string name;
  void set(std::string value) {
    std::lock_guard lock(mutex);
    name = std::move(value);
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return name;
  }
};

}  // namespace

std::optional<std::string> Uploader::run(Delivery& delivery, const ProgressCallback& on_progress,
                                         const StepHook& on_step) {
  // Files in flight mark from their own threads: every change of the
  // Delivery and its hook go one at a time.
  std::mutex marking;
  auto mark = [&](const Step& step, const std::function<void()>& change) {
    std::lock_guard lock(marking);
    change();
    if (on_step) on_step(delivery, step);
  };
  const std::string prefix = "/api/v1/workspaces/" + delivery.workspace_id + "/transfers";
  if (!delivery.transfer_id) {
    // The service keeps texts: a name that is no UTF-8 goes in its form to read.
    std::vector<LocalFile> files;
    for (const auto& f : delivery.files) {
      files.push_back(*f);
      files.back().name = display_text(f->name);
    }
    RequestOptions request;
    request.headers["Idempotency-Key"] = idempotency_key();
    request.json = Json{{"title", quick_title(files)}, {"quickSend", true}, {"retentionExpiresAt", nullptr}};
    auto reply = call("POST", prefix, std::move(request));
    if (!reply) throw std::runtime_error("transfer reply without data");
    const auto& transfer = reply->at("transfer");
    auto id = transfer.at("id").get<std::string>();
    std::optional<std::string> title;
    if (auto t = transfer.find("title"); t != transfer.end() && t->is_string()) title = t->get<std::string>();
    mark(Step{Step::Kind::transfer, {}, 0}, [&] {
      delivery.transfer_id = std::move(id);
      delivery.title = std::move(title);
    });
  }
  const std::string transfer_path = prefix + "/" + *delivery.transfer_id;

  if (!delivery.recipients.empty() && !delivery.recipients_added) {
    RequestOptions request;
    request.json = Json{{"recipients", delivery.recipients}, {"passwordMode", "NONE"}, {"sendEmail", true}};
    request.session_check = false;
    try {
      call("POST", transfer_path + "/recipients", std::move(request));
    } catch (const ApiError& e) {
      if (e.status == 401) throw ApiError("RECIPIENTS_UNAVAILABLE", e.message, 401);
      throw;
    }
    mark(Step{Step::Kind::recipients, {}, 0}, [&] { delivery.recipients_added = true; });
  }

  std::int64_t total = 0;
  for (const auto& f : delivery.files) total += f->size;
  auto name = std::make_shared<CurrentName>();
  Progress progress(total, [name, on_progress](std::int64_t done, std::int64_t all) {
    if (on_progress) on_progress(done, all, name->get());
  });
  std::int64_t before = 0;
  for (const auto& f : delivery.files) {
    if (delivery.uploaded.count(f->id) != 0) before += f->size;
  }
  progress.add(before);

  upload_files(delivery, progress, [name](std::string file) { name->set(std::move(file)); }, marking, on_step);

  if (!delivery.published) {
    RequestOptions request;
    request.json = Json{{"notifyRecipients", false}};
    client_->post(transfer_path + "/publish", request);
    mark(Step{Step::Kind::published, {}, 0}, [&] { delivery.published = true; });
  }
  if (!delivery.recipients.empty()) return std::nullopt;

  if (!delivery.url) {
    RequestOptions request;
    request.json = Json{{"expiresAt", expiry_from(options_.clock.wall(), delivery.days)}};
    auto reply = client_->post(transfer_path + "/public-share", request);
    std::optional<std::string> url;
    if (reply && reply->is_object()) {
      auto share = reply->find("publicShare");
      if (share != reply->end() && share->is_object()) {
        auto u = share->find("url");
        if (u != share->end() && u->is_string()) url = u->get<std::string>();
      }
    }
    if (!url || url->empty()) throw UploadError(SHARE_FAILED_MESSAGE);
    mark(Step{Step::Kind::link, {}, 0}, [&] { delivery.url = url; });
  }
  return delivery.url;
}

// The files of the Delivery that are not uploaded go, in list order, to a
// pool of FILES_IN_FLIGHT workers. Their sessions are opened in list order:
// each file's creation call waits until the one before it has its reply. The
// first failure of a file stops the others (halt_) and is the run's failure;
// a cancel leaves every file with Cancelled.
void Uploader::upload_files(Delivery& delivery, Progress& progress, const std::function<void(std::string)>& started,
                            std::mutex& marking, const StepHook& on_step) {
  auto mark = [&](const Step& step, const std::function<void()>& change) {
    std::lock_guard lock(marking);
    change();
    if (on_step) on_step(delivery, step);
  };
  std::vector<std::shared_ptr<const LocalFile>> todo;
  for (const auto& f : delivery.files) {
    if (delivery.uploaded.count(f->id) == 0) todo.push_back(f);
  }
  if (todo.empty()) return;
  check_cancel();

  struct Turns {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t next = 0;  // the file whose session is opened next
  };
  auto turns = std::make_shared<Turns>();
  auto wake_turns = halt_->on_set([turns] {
    { std::lock_guard lock(turns->mutex); }
    turns->cv.notify_all();
  });
  PartPool pool("norv-file", static_cast<int>(std::min<std::size_t>(todo.size(), FILES_IN_FLIGHT)));
  auto wake_pool = halt_->on_set([&pool] { pool.wake(); });
  for (std::size_t i = 0; i < todo.size(); ++i) {
    pool.submit([this, &delivery, &progress, &started, &mark, &marking, turns, i, file = todo[i]]() -> std::string {
      check_cancel();
      started(file->name);
      FileHooks hooks;
      hooks.before_open = [this, turns, i] {
        std::unique_lock lock(turns->mutex);
        turns->cv.wait(lock, [&] { return turns->next == i || halt_->is_set(); });
        if (halt_->is_set()) throw Cancelled();
      };
      hooks.on_open = [&mark, &delivery, turns, file](const std::string& session, const std::string& print) {
        mark(Step{Step::Kind::session, file->id, 0},
             [&] { delivery.sessions[file->id] = OpenedSession{session, print}; });
        {
          std::lock_guard lock(turns->mutex);
          ++turns->next;
        }
        turns->cv.notify_all();
      };
      hooks.on_stored = [&mark, &delivery, file](int part, const std::string& etag) {
        mark(Step{Step::Kind::stored, file->id, part}, [&] { delivery.stored[file->id][part] = etag; });
      };
      {
        std::lock_guard lock(marking);
        if (auto it = delivery.stored.find(file->id); it != delivery.stored.end()) hooks.stored = it->second;
      }
      upload_file(delivery.workspace_id, *delivery.transfer_id, *file, progress, hooks);
      mark(Step{Step::Kind::uploaded, file->id, 0}, [&] {
        delivery.uploaded.insert(file->id);
        delivery.stored.erase(file->id);
      });
      return {};
    });
  }
  std::size_t finished = 0;
  std::exception_ptr failure;
  auto take = [&](std::vector<PartPool::Finished> results) {
    for (auto& done : results) {
      ++finished;
      if (!done.failure) continue;
      // The first failure that is not the halt it caused in the others.
      bool cancelled = false;
      try {
        std::rethrow_exception(done.failure);
      } catch (const Cancelled&) {
        cancelled = true;
      } catch (...) {
      }
      if (!failure && !cancelled) failure = done.failure;
      halt_->set();
    }
  };
  while (finished < todo.size() && !halt_->is_set()) {
    take(pool.wait_finished(std::chrono::duration<double>(options_.scheduler_wait)));
  }
  pool.withdraw_pending();
  pool.close();
  take(pool.wait_finished(std::chrono::duration<double>(0)));
  if (failure) std::rethrow_exception(failure);
  // Files withdrawn or stopped by the cancel event: the run was cancelled.
  if (finished < todo.size()) throw Cancelled();
  for (const auto& f : todo) {
    if (delivery.uploaded.count(f->id) == 0) throw Cancelled();
  }
}

namespace {

// A member of a reply that must be a whole number; a failure (neither ApiError
// nor UploadError) when it is missing or of another type.
std::int64_t whole_number(const Json& object, const char* key) {
  const Json& value = object.at(key);
  if (!value.is_number_integer()) throw std::runtime_error(std::string("the service's ") + key + " is not a whole number");
  return value.get<std::int64_t>();
}

// The first `count` code points of UTF-8 `text`.
std::string first_code_points(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

}  // namespace

void Uploader::upload_file(const std::string& workspace_id, const std::string& transfer_id, const LocalFile& file,
                           Progress& progress, const FileHooks& hooks) {
  std::string print;
  try {
    print = fingerprint(file.path, file.size, file.identity);
  } catch (const FileSwapped&) {
    // Whatever is at the path now is not the listed file: none of it goes out.
    throw UploadError(file_changed_message(file.name), FILE_CHANGED);
  }
  Json body{{"name", first_code_points(display_text(file.name), 255)},
            {"sizeBytes", file.size},
            {"lastModified", iso(file.modified)},
            {"fingerprint", Json{{"algorithm", FINGERPRINT_ALGORITHM}, {"value", print}}}};
  if (auto mime = mime_type(file)) body["mimeType"] = *mime;

  const std::string ws = "/api/v1/workspaces/" + workspace_id;
  RequestOptions create;
  create.headers["Idempotency-Key"] = "desktop-" + file.id;
  create.json = std::move(body);
  if (hooks.before_open) hooks.before_open();
  auto created = call("POST", ws + "/transfers/" + transfer_id + "/upload-sessions", std::move(create));
  if (!created) throw std::runtime_error("session reply without data");
  std::string session_id = created->at("session").at("id").get<std::string>();
  if (hooks.on_open) hooks.on_open(session_id, print);

  auto detail = call("GET", ws + "/upload-sessions/" + session_id);
  if (!detail) throw std::runtime_error("session detail without data");
  const Json& session = detail->at("session");
  std::string state_name = session.at("state").get<std::string>();
  if (state_name == "COMPLETED") {
    progress.add(file.size);
    return;
  }
  if (state_name != "CREATED" && state_name != "UPLOADING" && state_name != "FINALIZING") {
    throw UploadError(SESSION_INVALID_MESSAGE);
  }

  // The parts must cover the file exactly; anything else is a reply the
  // engine cannot work with, and no part goes out on it.
  const std::int64_t part_size = whole_number(session, "partSizeBytes");
  const std::int64_t part_count = whole_number(session, "partCount");
  if (part_size < 1 || part_count != file.size / part_size + (file.size % part_size != 0 ? 1 : 0) ||
      part_count > std::numeric_limits<int>::max()) {
    throw std::runtime_error("the session's part size " + std::to_string(part_size) + " and part count " +
                             std::to_string(part_count) + " do not fit a file of " + std::to_string(file.size) +
                             " bytes");
  }
  FileState state;
  state.workspace_id = workspace_id;
  state.session_id = session_id;
  state.file = std::make_shared<const LocalFile>(file);
  state.part_size = part_size;
  state.part_count = static_cast<int>(part_count);
  if (auto v = session.find("verifiedPartNumbers"); v != session.end() && !v->is_null()) {
    for (const auto& entry : *v) {
      if (!entry.is_number_integer()) throw std::runtime_error("a verified part number is not a whole number");
      // Numbers outside the file's parts name nothing and are left out.
      if (auto n = entry.get<std::int64_t>(); n >= 1 && n <= part_count) state.verified.insert(static_cast<int>(n));
    }
  }
  state.on_stored = hooks.on_stored;
  // Parts that storage took in an earlier run count once the service verifies them.
  verify_stored(state, hooks.stored);
  std::int64_t verified_bytes = 0;
  for (int n : state.verified) verified_bytes += state.part_bytes(n);
  progress.add(verified_bytes);

  upload_missing_parts(state, progress);

  client_->post(session_path(state) + "/complete");
}

}  // namespace norv
