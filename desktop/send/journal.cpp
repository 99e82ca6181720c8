#include "send/journal.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/settings.hpp"
#include "light/utf8_path.hpp"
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

Json journal_json(const Delivery& delivery, const JournalOwner& owner) {
  Json files = Json::array();
  for (const auto& f : delivery.files) {
    Json entry{{"id", f->id},
               {"path", f->path},
               {"name", f->name},
               {"size", f->size},
               {"modified", f->modified},
               {"uploaded", delivery.uploaded.count(f->id) != 0},
               {"session", nullptr},
               {"fingerprint", nullptr}};
    if (auto s = delivery.sessions.find(f->id); s != delivery.sessions.end()) {
      entry["session"] = s->second.id;
      entry["fingerprint"] = s->second.fingerprint;
    }
    files.push_back(std::move(entry));
  }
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
              {"files", std::move(files)}};
}

Journal parse_journal(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) throw JournalError("the journal is not JSON");
  Reader top(doc, "journal");
  if (top.whole("version") != JOURNAL_VERSION) top.fail("version is not " + std::to_string(JOURNAL_VERSION));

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
  if (d.recipients_added && d.recipients.empty()) top.fail("recipients were added but none are listed");

  const Json& files = top.array("files");
  if (files.empty()) top.fail("files is empty");
  for (std::size_t i = 0; i < files.size(); ++i) {
    Reader f(files[i], "file " + std::to_string(i + 1));
    auto file = std::make_shared<LocalFile>();
    file->id = f.text("id");
    if (!is_hex(file->id, 32)) f.fail("id is not 32 hexadecimal digits");
    file->path = f.text("path");
    file->name = f.text("name");
    file->size = f.whole("size");
    if (file->size < 1) f.fail("size is below 1");
    file->modified = f.number("modified");
    for (const auto& earlier : d.files) {
      if (earlier->id == file->id) f.fail("id is listed twice");
    }
    const bool uploaded = f.flag("uploaded");
    auto session = f.optional_text("session");
    auto print = f.optional_text("fingerprint");
    if (session.has_value() != print.has_value()) f.fail("session and fingerprint go together");
    if (print && !is_hex(*print, 64)) f.fail("fingerprint is not 64 hexadecimal digits");
    if (uploaded && !session) f.fail("uploaded without a session");
    if (uploaded) d.uploaded.insert(file->id);
    if (session) d.sessions[file->id] = OpenedSession{*session, *print};
    d.files.push_back(std::move(file));
  }
  if (d.published && d.uploaded.size() != d.files.size()) top.fail("published before every file was uploaded");
  return journal;
}

JournalFile::JournalFile(std::filesystem::path folder)
    : folder_(std::move(folder)), path_(folder_ / JOURNAL_FILE) {}

std::unique_ptr<platform::FileLock> JournalFile::lock() const {
  return platform::FileLock::try_take(folder_ / JOURNAL_LOCK);
}

void JournalFile::write(const Delivery& delivery, const JournalOwner& owner) const {
  auto temporary = path_;
  temporary += ".tmp";
  platform::write_private_file(temporary, journal_json(delivery, owner).dump());
  std::filesystem::rename(temporary, path_);
  platform::sync_folder(folder_);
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

void JournalFile::set_aside() const {
  std::error_code ec;
  // Newest first: each one moves one name along, the oldest goes.
  std::vector<std::filesystem::path> names{folder_ / JOURNAL_SET_ASIDE};
  for (const char* older : JOURNAL_SET_ASIDE_OLDER) names.push_back(folder_ / older);
  std::filesystem::remove(names.back(), ec);
  for (std::size_t i = names.size() - 1; i > 0; --i) std::filesystem::rename(names[i - 1], names[i], ec);
  std::filesystem::rename(path_, names.front(), ec);
  if (ec) std::filesystem::remove(path_, ec);
  try {
    platform::sync_folder(folder_);
  } catch (const std::filesystem::filesystem_error&) {
    // The journal is out of the way for this run; at worst it is set aside again.
  }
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
