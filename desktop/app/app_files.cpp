// The file list, the queue of late arrivals and the link lifetime.

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace norv {

namespace {

// Caps the "skipped" list in both places that fill it: add_paths keeps the first 20 texts, and
// drop_vanished appends only while fewer than 20 are there.
constexpr std::size_t MAX_SKIPPED_TEXTS = 20;

// A missing or non-string "screen" matches nothing. add_paths then fills files_ rather than the
// queue, and remove_file does nothing.
bool screen_is(const Json& state, std::initializer_list<const char*> screens) {
  auto it = state.find("screen");
  if (it == state.end() || !it->is_string()) return false;
  const auto& screen = it->get_ref<const std::string&>();
  for (const char* s : screens) {
    if (screen == s) return true;
  }
  return false;
}

}  // namespace

// A value that is not a whole number, or not among EXPIRY_DAYS, is ignored without a message and
// the current setting stays.
void Controller::set_days(const Json& days) {
  auto n = txt::whole_number(days);
  if (!n) return;
  const auto& offered = settings::EXPIRY_DAYS;
  if (std::find(offered.begin(), offered.end(), *n) == offered.end()) return;
  set(Json{{"days", static_cast<int>(*n)}});
}

// Works in three steps: copy the known paths under the lock, collect without it, then merge under
// it again. The copied additions_ value shows whether another call merged files in between.
void Controller::add_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> known;
  std::uint64_t additions;
  {
    std::lock_guard lock(lock_);
    known.reserve(files_.size() + queue_.size());
    for (const auto& f : files_) known.push_back(f->path);
    for (const auto& f : queue_) known.push_back(f->path);
    additions = additions_;
  }
  // The walk and the status reads run without the lock.
  Collected collected = collect(paths, known, options_.settings.system);
  {
    std::lock_guard lock(lock_);
    if (additions_ != additions && !collected.files.empty()) {
      // Another addition merged while this one collected: a path that both
      // found is listed once, by whichever merged first.
      std::error_code ec;
      std::string cwd = std::filesystem::current_path(ec).string();
      std::unordered_set<std::string> listed;
      auto note = [&](const FilePtr& f) { listed.insert(path_key(f->path, options_.settings.system, cwd)); };
      std::for_each(files_.begin(), files_.end(), note);
      std::for_each(queue_.begin(), queue_.end(), note);
      std::erase_if(collected.files, [&](const LocalFile& f) {
        return listed.count(path_key(f.path, options_.settings.system, cwd)) != 0;
      });
    }
    // Raised only when files are really added, so a call that found nothing does not make a
    // concurrent one compare its paths again.
    if (!collected.files.empty()) ++additions_;
    // While a send runs or its result is shown, new files wait in queue_ and the list on screen
    // stays as it is.
    auto& target = screen_is(state_, {"uploading", "done"}) ? queue_ : files_;
    for (auto& f : collected.files) target.push_back(std::make_shared<const LocalFile>(std::move(f)));
    Json texts = Json::array();
    for (std::size_t i = 0; i < collected.skipped.size() && i < MAX_SKIPPED_TEXTS; ++i) {
      texts.push_back(collected.skipped[i].name + " (" + collected.skipped[i].reason + ")");
    }
    // Replaces the texts of the previous addition, with an empty array when nothing was skipped.
    state_["skipped"] = std::move(texts);
    sync_files();
  }
  render();
}

void Controller::remove_file(const std::string& id) {
  {
    std::lock_guard lock(lock_);
    if (!screen_is(state_, {"select", "signin", "connecting", "loading"})) return;
    std::erase_if(files_, [&](const FilePtr& f) { return f->id == id; });
    sync_files();
  }
  render();
}

void Controller::take_queue(bool keep_listed) {
  std::lock_guard lock(lock_);  // re-entrant: callers already hold it
  if (!keep_listed) files_.clear();
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  std::unordered_set<std::string> listed;
  for (const auto& f : files_) listed.insert(path_key(f->path, options_.settings.system, cwd));
  for (auto& f : queue_) {
    // The insert fails for a path already seen, so duplicates are dropped. With a and b listed and
    // b and c queued, the list becomes a, b, c.
    if (listed.insert(path_key(f->path, options_.settings.system, cwd)).second) files_.push_back(std::move(f));
  }
  queue_.clear();
}

// Returns true when a listed file was found gone. The disk is checked on a copy of the list,
// without the lock; the page state is updated but not rendered here.
bool Controller::drop_vanished() {
  std::vector<FilePtr> listed;
  {
    std::lock_guard lock(lock_);
    listed = files_;
  }
  std::unordered_set<std::string> gone;
  for (const auto& f : listed) {
    std::error_code ec;
    // With an error code the check returns false instead of throwing, so a path whose status
    // cannot be read counts as gone too.
    if (!std::filesystem::is_regular_file(f->path, ec)) gone.insert(f->id);
  }
  if (gone.empty()) return false;
  std::lock_guard lock(lock_);
  Json texts = state_["skipped"].is_array() ? state_["skipped"] : Json::array();
  // files_ may have changed during the disk checks, so ids are matched against the current list; a
  // file removed meanwhile gets no text.
  for (const auto& f : files_) {
    if (gone.count(f->id) && texts.size() < MAX_SKIPPED_TEXTS) texts.push_back(f->name + " (okunamadı)");
  }
  std::erase_if(files_, [&](const FilePtr& f) { return gone.count(f->id) != 0; });
  state_["skipped"] = std::move(texts);
  sync_files();
  return true;
}

void Controller::sync_files() {
  std::lock_guard lock(lock_);  // re-entrant: callers already hold it
  Json entries = Json::array();
  std::int64_t total = 0;
  for (const auto& f : files_) {
    entries.push_back(Json{{"id", f->id}, {"name", f->name}, {"size", format_bytes(f->size)}});
    // Summed from the raw sizes, so the rounding of the formatted texts does not add up.
    total += f->size;
  }
  state_["files"] = std::move(entries);
  state_["filesTotal"] = format_bytes(total);
  state_["queued"] = queue_.size();
}

}  // namespace norv
