#include "send/journal.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/files.hpp"
#include "base/json_input.hpp"
#include "base/settings.hpp"
#include "light/byte_text.hpp"
#include "light/utf8_path.hpp"
#include "platform/digest.hpp"
#include "platform/folders.hpp"
#include "platform/private_file.hpp"

namespace norv {

namespace {

using Json = nlohmann::json;

bool is_hex(const std::string& text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Typed access to the members of a parsed journal: any miss names its field.
class Reader {
 public:
  Reader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) fail("is not an object");
  }

  const Json& member(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) fail(std::string(key) + " is missing");
    return *it;
  }
  std::string text(const char* key, bool may_be_empty = false) const {
    const Json& v = member(key);
    if (!v.is_string()) fail(std::string(key) + " is not a text");
    auto s = v.get<std::string>();
    if (s.empty() && !may_be_empty) fail(std::string(key) + " is empty");
    return s;
  }
  std::optional<std::string> optional_text(const char* key) const {
    const Json& v = member(key);
    if (v.is_null()) return std::nullopt;
    return text(key);
  }
  std::int64_t whole(const char* key) const {
    const Json& v = member(key);
    if (!v.is_number_integer()) fail(std::string(key) + " is not a whole number");
    return v.get<std::int64_t>();
  }
  double number(const char* key) const {
    const Json& v = member(key);
    if (!v.is_number() || !std::isfinite(v.get<double>())) fail(std::string(key) + " is not a number");
    return v.get<double>();
  }
  bool flag(const char* key) const {
    const Json& v = member(key);
    if (!v.is_boolean()) fail(std::string(key) + " is not true or false");
    return v.get<bool>();
  }
  // A text that may stand for bytes that are no UTF-8: then the member
  // "<key>Escaped" holds them, and the text itself is only to read.
  std::string bytes(const char* key) const {
    std::string shown = text(key);
    auto it = object_.find(escaped_key(key));
    if (it == object_.end()) return shown;
    if (!it->is_string()) fail(escaped_key(key) + " is not a text");
    auto raw = unescape_bytes(it->get_ref<const std::string&>());
    if (!raw || raw->empty()) fail(escaped_key(key) + " is not an escaped text");
    return *raw;
  }
  // The file's identity; unknown when a journal of an earlier version has none.
  platform::FileIdentity identity() const {
    auto it = object_.find("identity");
    if (it == object_.end() || it->is_null()) return {};
    Reader id(*it, where_ + ": identity");
    auto part = [&](const char* key) {
      const Json& v = id.member(key);
      if (!v.is_number_unsigned()) id.fail(std::string(key) + " is not a whole number");
      return v.get<std::uint64_t>();
    };
    platform::FileIdentity identity{part("device"), part("inode")};
    if (!identity.known()) id.fail("is empty");
    return identity;
  }
  const Json& array(const char* key) const {
    const Json& v = member(key);
    if (!v.is_array()) fail(std::string(key) + " is not a list");
    return v;
  }
  [[noreturn]] void fail(const std::string& what) const { throw JournalError(where_ + ": " + what); }

 private:
  const Json& object_;
  std::string where_;
};

}  // namespace

namespace {

// One file's entry of the whole journal.
Json file_entry(const Delivery& delivery, const LocalFile& f) {
  Json entry{{"id", f.id},
             {"path", f.path},
             {"name", f.name},
             {"size", f.size},
             {"modified", f.modified},
             {"uploaded", delivery.uploaded.count(f.id) != 0},
             {"session", nullptr},
             {"fingerprint", nullptr},
             {"stored", Json::object()}};
  // A name that is no UTF-8 (Linux names are bytes): a text to read where
  // the earlier version looks, and the bytes themselves, escaped, beside it.
  for (const char* key : {"path", "name"}) {
    const std::string& bytes = entry[key].get_ref<const std::string&>();
    if (!is_utf8(bytes)) {
      entry[escaped_key(key)] = escape_bytes(bytes);
      entry[key] = display_text(bytes);
    }
  }
  // Which file was listed: a resume sends it only when the path still leads to it.
  if (f.identity.known()) entry["identity"] = Json{{"device", f.identity.device}, {"inode", f.identity.inode}};
  if (auto s = delivery.sessions.find(f.id); s != delivery.sessions.end()) {
    entry["session"] = s->second.id;
    entry["fingerprint"] = s->second.fingerprint;
  }
  if (auto s = delivery.stored.find(f.id); s != delivery.stored.end()) {
    for (const auto& [n, etag] : s->second) entry["stored"][std::to_string(n)] = etag;
  }
  return entry;
}

// The whole journal with its list of files empty.
Json journal_head(const Delivery& delivery, const JournalOwner& owner) {
  return Json{{"version", JOURNAL_VERSION},
              {"server", owner.server},
              {"account", owner.account},
              {"workspaceId", delivery.workspace_id},
              {"transferId", delivery.transfer_id ? Json(*delivery.transfer_id) : Json(nullptr)},
              {"title", delivery.title ? Json(*delivery.title) : Json(nullptr)},
              {"days", delivery.days},
              {"recipients", delivery.recipients},
              {"recipientsAdded", delivery.recipients_added},
              {"published", delivery.published},
              {"files", Json::array()}};
}

constexpr std::size_t JOURNAL_PIECE = 64 * 1024;

}  // namespace

Json journal_json(const Delivery& delivery, const JournalOwner& owner) {
  Json whole = journal_head(delivery, owner);
  for (const auto& f : delivery.files) whole["files"].push_back(file_entry(delivery, *f));
  return whole;
}

void put_journal_text(const Delivery& delivery, const JournalOwner& owner, const platform::Put& put) {
  // The same bytes as journal_json(...).dump() and a line end, made one file
  // at a time: the whole journal of many files is never in memory at once.
  // A key's quotes are the only unescaped ones in the text, so the empty
  // list is found by its key.
  const std::string head = journal_head(delivery, owner).dump();
  static constexpr std::string_view EMPTY_FILES = "\"files\":[]";
  const std::size_t at = head.find(EMPTY_FILES);
  const std::size_t open = at + EMPTY_FILES.size() - 1;  // just past '['
  std::string piece = head.substr(0, open);
  piece.reserve(JOURNAL_PIECE + 4096);
  bool first = true;
  for (const auto& f : delivery.files) {
    if (!first) piece += ',';
    first = false;
    piece += file_entry(delivery, *f).dump();
    if (piece.size() >= JOURNAL_PIECE) {
      put(piece);
      piece.clear();
    }
  }
  piece.append(head, open, std::string::npos);
  piece += '\n';
  put(piece);
}

std::optional<Json> journal_step(const Delivery& delivery, const Step& step) {
  switch (step.kind) {
    case Step::Kind::recipients:
      return Json{{"step", "recipients"}};
    case Step::Kind::published:
      return Json{{"step", "published"}};
    case Step::Kind::uploaded:
      return Json{{"step", "uploaded"}, {"file", step.file_id}};
    case Step::Kind::session: {
      const auto& s = delivery.sessions.at(step.file_id);
      return Json{{"step", "session"}, {"file", step.file_id}, {"session", s.id}, {"fingerprint", s.fingerprint}};
    }
    case Step::Kind::stored:
      return Json{{"step", "stored"},
                  {"file", step.file_id},
                  {"part", step.part},
                  {"etag", delivery.stored.at(step.file_id).at(step.part)}};
    case Step::Kind::transfer:
    case Step::Kind::link:
      break;
  }
  return std::nullopt;
}

namespace {

// A part number of the journal: 1 or more.
int part_number(const Reader& where, const std::string& text) {
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > 100000000) where.fail("a stored part number is not a whole number");
    n = n * 10 + (c - '0');
  }
  if (text.empty() || n < 1) where.fail("a stored part number is below 1");
  return n;
}

std::string checked_fingerprint(const Reader& where, std::string print) {
  if (!is_hex(print, 64)) where.fail("fingerprint is not 64 hexadecimal digits");
  return print;
}

// The Delivery's line: version 1 (no stored parts) or 2.
Journal parse_whole(const Json& doc) {
  Reader top(doc, "journal");
  const auto version = top.whole("version");
  if (version != 1 && version != JOURNAL_VERSION) top.fail("version is not 1 or " + std::to_string(JOURNAL_VERSION));

  Journal journal;
  journal.owner.server = top.text("server");
  journal.owner.account = top.text("account", true);
  Delivery& d = journal.delivery;
  d.workspace_id = top.text("workspaceId");
  d.transfer_id = top.text("transferId");
  d.title = top.optional_text("title");
  const auto days = top.whole("days");
  if (std::find(settings::EXPIRY_DAYS.begin(), settings::EXPIRY_DAYS.end(), days) == settings::EXPIRY_DAYS.end()) {
    top.fail("days is not an offered lifetime");
  }
  d.days = static_cast<int>(days);
  for (const auto& r : top.array("recipients")) {
    if (!r.is_object()) top.fail("a recipient is not an object");
    d.recipients.push_back(r);
  }
  d.recipients_added = top.flag("recipientsAdded");
  d.published = top.flag("published");

  const Json& files = top.array("files");
  if (files.empty()) top.fail("files is empty");
  d.files.reserve(files.size());
  std::unordered_set<std::string> ids;
  ids.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    Reader f(files[i], "file " + std::to_string(i + 1));
    auto file = std::make_shared<LocalFile>();
    file->id = f.text("id");
    if (!is_hex(file->id, 32)) f.fail("id is not 32 hexadecimal digits");
    file->path = f.bytes("path");
    file->name = f.bytes("name");
    file->size = f.whole("size");
    if (file->size < 1) f.fail("size is below 1");
    file->modified = f.number("modified");
    file->identity = f.identity();
    if (!ids.insert(file->id).second) f.fail("id is listed twice");
    const bool uploaded = f.flag("uploaded");
    auto session = f.optional_text("session");
    auto print = f.optional_text("fingerprint");
    if (session.has_value() != print.has_value()) f.fail("session and fingerprint go together");
    if (print) checked_fingerprint(f, *print);
    if (uploaded) d.uploaded.insert(file->id);
    if (session) d.sessions[file->id] = OpenedSession{*session, *print};
    if (version >= 2) {
      const Json& stored = f.member("stored");
      if (!stored.is_object()) f.fail("stored is not an object");
      for (const auto& [key, etag] : stored.items()) {
        if (!etag.is_string() || etag.get<std::string>().empty()) f.fail("a stored part's ETag is not a text");
        if (!session) f.fail("stored parts without a session");
        d.stored[file->id][part_number(f, key)] = etag.get<std::string>();
      }
    }
    d.files.push_back(std::move(file));
  }
  return journal;
}

// One appended step, applied to the Delivery read so far; `ids` holds the
// ids of its files.
void apply_step(Delivery& d, const std::unordered_set<std::string>& ids, const Json& doc, std::size_t line) {
  Reader r(doc, "step " + std::to_string(line));
  const std::string kind = r.text("step");
  if (kind == "recipients") {
    d.recipients_added = true;
  } else if (kind == "published") {
    d.published = true;
  } else if (kind == "uploaded" || kind == "session" || kind == "stored") {
    const std::string id = r.text("file");
    if (ids.count(id) == 0) r.fail("file is not one of the send's");
    if (kind == "session") {
      d.sessions[id] = OpenedSession{r.text("session"), checked_fingerprint(r, r.text("fingerprint"))};
    } else if (kind == "uploaded") {
      d.uploaded.insert(id);
      d.stored.erase(id);
    } else {
      const auto part = r.whole("part");
      if (part < 1 || part > 100000000) r.fail("part is out of range");
      if (d.sessions.count(id) == 0) r.fail("a stored part without a session");
      d.stored[id][static_cast<int>(part)] = r.text("etag");
    }
  } else {
    r.fail("step is unknown");
  }
}

}  // namespace

Journal parse_journal(std::string_view text) {
  // The Delivery's line, then the steps, each on a line of its own.
  std::size_t end = text.find('\n');
  Json doc = parse_outside_json(text.substr(0, end));
  if (doc.is_discarded()) throw JournalError("the journal is not JSON");
  Journal journal = parse_whole(doc);
  Delivery& d = journal.delivery;
  std::unordered_set<std::string> ids;
  ids.reserve(d.files.size());
  for (const auto& f : d.files) ids.insert(f->id);
  if (end != std::string_view::npos && doc.at("version") == 1) {
    if (text.find_first_not_of(" \t\r\n", end) != std::string_view::npos) throw JournalError("journal: steps after version 1");
  }
  std::size_t line = 1;
  while (end != std::string_view::npos && end + 1 < text.size()) {
    const std::size_t from = end + 1;
    end = text.find('\n', from);
    ++line;
    Json step = parse_outside_json(
        text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (step.is_discarded()) {
      // Only the last line can be cut short, by a stop while it was appended.
      if (end == std::string_view::npos) break;
      throw JournalError("step " + std::to_string(line) + " is not JSON");
    }
    apply_step(d, ids, step, line);
  }
  Reader top(doc, "journal");
  if (d.recipients_added && d.recipients.empty()) top.fail("recipients were added but none are listed");
  for (const auto& id : d.uploaded) {
    if (d.sessions.count(id) == 0) top.fail("a file was uploaded without a session");
  }
  if (d.published && d.uploaded.size() != d.files.size()) top.fail("published before every file was uploaded");
  return journal;
}

JournalFile::JournalFile(std::filesystem::path folder)
    : folder_(std::move(folder)), path_(folder_ / JOURNAL_FILE) {}

std::unique_ptr<platform::FileLock> JournalFile::lock() const {
  return platform::FileLock::try_take(folder_ / JOURNAL_LOCK);
}

void set_aside_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Newest first: each one moves one name along, the oldest goes.
  auto named = [&path](const char* suffix) {
    auto p = path;
    p += suffix;
    return p;
  };
  std::vector<std::filesystem::path> names{named(".bad"), named(".bad.1"), named(".bad.2")};
  std::filesystem::remove(names.back(), ec);
  for (std::size_t i = names.size() - 1; i > 0; --i) std::filesystem::rename(names[i - 1], names[i], ec);
  std::filesystem::rename(path, names.front(), ec);
  if (ec) std::filesystem::remove(path, ec);
  try {
    platform::sync_folder(path.parent_path());
  } catch (const std::filesystem::filesystem_error&) {
    // The file is out of the way for this run; at worst it is set aside again.
  }
}

void JournalFile::write(const Delivery& delivery, const JournalOwner& owner) {
  written_ = false;
  // One window holds the journal (lock()): its temporary name is its own.
  auto temporary = path_;
  temporary += ".tmp";
  write_file_whole(path_, [&](const platform::Put& put) { put_journal_text(delivery, owner, put); }, temporary);
  written_ = true;
  appended_ = 0;
  unsynced_ = 0;
}

void JournalFile::record(const Delivery& delivery, const Step& step, const JournalOwner& owner) {
  auto line = journal_step(delivery, step);
  // The steps are replayed at the next start: past the Delivery's own size
  // they would cost more to read than the whole journal costs to write.
  const std::size_t bound = std::max<std::size_t>(JOURNAL_COMPACT_MIN, 2 * delivery.files.size());
  if (!line || !written_ || appended_ >= bound) {
    write(delivery, owner);
    return;
  }
  try {
    // A file's own steps (its session, a stored part, its end) are handed to
    // the system, which keeps them through any stop of the program, and go
    // to the disk with every JOURNAL_SYNC_EVERY-th of them or with the next
    // step of the send as a whole. A power cut before that loses the last
    // few: the journal then ends a little earlier, as if the program had
    // stopped right before writing them, which a resume already meets (the
    // session is asked for again with the same key, a finished one is seen as
    // finished, a part the service does not have is sent again).
    const bool own = step.kind == Step::Kind::session || step.kind == Step::Kind::stored ||
                     step.kind == Step::Kind::uploaded;
    const bool durable = !own || unsynced_ + 1 >= JOURNAL_SYNC_EVERY;
    platform::append_private_file(path_, line->dump() + "\n", durable);
    unsynced_ = durable ? 0 : unsynced_ + 1;
  } catch (...) {
    written_ = false;  // a line cut short in the middle: the next step writes the journal whole
    throw;
  }
  ++appended_;
}

std::optional<std::string> JournalFile::read() const {
  std::string text;
  try {
    platform::ReadOnlyFile file(utf8_of(path_));
    std::vector<char> buffer(65536);
    for (;;) {
      std::size_t n = file.read_at(static_cast<std::int64_t>(text.size()), buffer.data(), buffer.size());
      if (n == 0) break;
      text.append(buffer.data(), n);
    }
  } catch (const std::system_error& e) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path_, ec).type() == std::filesystem::file_type::not_found) {
      return std::nullopt;
    }
    throw JournalReadError(e.code().message());
  }
  return text;
}

std::filesystem::path JournalFile::kept_path(const JournalOwner& owner) const {
  crypto::Sha256 digest;
  const std::string key = owner.server + "\n" + owner.account;
  digest.update(key.data(), key.size());
  return folder_ / (std::string(JOURNAL_KEPT_PREFIX) + digest.hex().substr(0, 16) + ".json");
}

void JournalFile::keep_for(const JournalOwner& owner) const {
  const auto kept = kept_path(owner);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(kept, ec))) set_aside_file(kept);
  std::filesystem::rename(path_, kept);
  platform::sync_folder(folder_);
}

bool JournalFile::take_back(const JournalOwner& owner) const {
  std::error_code ec;
  const auto kept = kept_path(owner);
  if (std::filesystem::symlink_status(kept, ec).type() != std::filesystem::file_type::regular ||
      std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) {
    return false;
  }
  std::filesystem::rename(kept, path_, ec);
  if (ec) return false;
  try {
    platform::sync_folder(folder_);
  } catch (const std::filesystem::filesystem_error&) {
    // It is in place for this run; at worst the next start finds it kept again.
  }
  return true;
}

void JournalFile::set_aside() const {
  set_aside_file(path_);
}

void JournalFile::remove() const {
  std::error_code ec;
  if (!std::filesystem::remove(path_, ec)) return;
  try {
    platform::sync_folder(folder_);
  } catch (const std::filesystem::filesystem_error&) {
    // Nothing better to do: the removal itself happened.
  }
}

std::optional<std::string> changed_file(Delivery& delivery) {
  for (auto& f : delivery.files) {
    auto status = file_status(f->path);
    if (!status || status->size != f->size || status->modified != f->modified) return f->name;
    if (f->identity.known() && status->identity != f->identity) return f->name;
    const platform::FileIdentity identity = f->identity.known() ? f->identity : status->identity;
    auto session = delivery.sessions.find(f->id);
    if (session != delivery.sessions.end()) {
      try {
        if (fingerprint(f->path, f->size, identity) != session->second.fingerprint) return f->name;
      } catch (const FileReadError&) {
        return f->name;
      }
    }
    if (!f->identity.known()) {
      auto known = std::make_shared<LocalFile>(*f);
      known->identity = identity;
      f = std::move(known);
    }
  }
  return std::nullopt;
}

std::int64_t bytes_left(const Delivery& delivery) {
  std::int64_t left = 0;
  for (const auto& f : delivery.files) {
    if (delivery.uploaded.count(f->id) == 0) left += f->size;
  }
  return left;
}

}  // namespace norv
