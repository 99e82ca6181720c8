/*
 * Keeps the list of past sends in one JSON file and converts its entries to and from JSON. Adding
 * and removing both run through one routine that takes the lock, reads the file, lets a callback
 * edit the entries and writes the list back only if the callback asks for it. Reading validates
 * every field and tells three cases apart: no file gives an empty list, damaged content throws
 * HistoryError, and a file that cannot be read throws a filesystem error. A version number above
 * the known one relaxes the reading of entries but blocks each change.
 */
#include "send/history.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/json_input.hpp"
#include "light/byte_text.hpp"
#include "platform/file_lock.hpp"

namespace norv {

namespace {

using Json = nlohmann::json;

// The returned reference points into `json`, so it is valid only as long as that value lives.
const Json& field(const Json& json, const char* name) {
  auto it = json.find(name);
  if (it == json.end()) throw HistoryError(std::string("missing field ") + name);
  return *it;
}

std::string text_field(const Json& json, const char* name) {
  const Json& value = field(json, name);
  if (!value.is_string()) throw HistoryError(std::string("field ") + name + " is no text");
  return value.get<std::string>();
}

// Missing and null both mean absent, but a value of another type still counts as damage and
// throws.
std::optional<std::string> optional_text(const Json& json, const char* name) {
  auto it = json.find(name);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw HistoryError(std::string("field ") + name + " is no text");
  return it->get<std::string>();
}

std::int64_t count_field(const Json& json, const char* name) {
  const Json& value = field(json, name);
  // The type is tested before the value is read: 3 passes, while 3.0, "3" and -1 are refused.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
    throw HistoryError(std::string("field ") + name + " is no count");
  }
  return value.get<std::int64_t>();
}

std::vector<std::string> texts(const Json& json, const char* name) {
  const Json& value = field(json, name);
  if (!value.is_array()) throw HistoryError(std::string("field ") + name + " is no list");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) throw HistoryError(std::string("field ") + name + " holds no text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Json history_json(const HistoryEntry& e) {
  Json out{{"id", e.id},
           {"server", e.owner.server},
           {"account", e.owner.account},
           {"sentAt", e.sent_at},
           {"workspaceId", e.workspace_id},
           {"workspaceName", e.workspace_name},
           {"fileCount", e.file_count},
           {"totalBytes", e.total_bytes},
           {"names", Json::array()},
           {"url", e.url ? Json(*e.url) : Json(nullptr)},
           {"expiresAt", e.expires_at ? Json(*e.expires_at) : Json(nullptr)},
           {"recipients", e.recipients},
           {"transferId", e.transfer_id ? Json(*e.transfer_id) : Json(nullptr)}};
  // Names that are no UTF-8 (Linux names are bytes): texts to read, and beside
  // them every name escaped, which gives the bytes back.
  bool escaped = false;
  // One name that is not UTF-8 is enough to have all of them escaped below, so that both lists
  // have the same length and order: three names with one bad give three texts and three escaped
  // names.
  for (const auto& name : e.names) {
    out["names"].push_back(display_text(name));
    escaped = escaped || !is_utf8(name);
  }
  if (escaped) {
    Json names = Json::array();
    for (const auto& name : e.names) names.push_back(escape_bytes(name));
    out[escaped_key("names")] = std::move(names);
  }
  return out;
}

HistoryEntry history_entry(const Json& json) {
  if (!json.is_object()) throw HistoryError("an entry is no object");
  HistoryEntry e;
  e.id = text_field(json, "id");
  if (e.id.empty()) throw HistoryError("an entry without id");
  e.owner.server = text_field(json, "server");
  e.owner.account = text_field(json, "account");
  const Json& sent = field(json, "sentAt");
  if (!sent.is_number()) throw HistoryError("field sentAt is no time");
  e.sent_at = sent.get<double>();
  e.workspace_id = text_field(json, "workspaceId");
  e.workspace_name = text_field(json, "workspaceName");
  e.file_count = count_field(json, "fileCount");
  e.total_bytes = count_field(json, "totalBytes");
  e.names = texts(json, "names");
  // The escaped list, when there is one, replaces the readable texts by position with the real
  // bytes. That is why the lengths must agree: with a name missing, later bytes would land on the
  // wrong entries.
  if (json.contains(escaped_key("names"))) {
    const auto escaped = texts(json, escaped_key("names").c_str());
    if (escaped.size() != e.names.size()) throw HistoryError("namesEscaped does not match names");
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      auto bytes = unescape_bytes(escaped[i]);
      if (!bytes) throw HistoryError("namesEscaped holds no escaped text");
      e.names[i] = std::move(*bytes);
    }
  }
  e.url = optional_text(json, "url");
  if (auto it = json.find("expiresAt"); it != json.end() && !it->is_null()) {
    if (!it->is_number()) throw HistoryError("field expiresAt is no time");
    e.expires_at = it->get<double>();
  }
  e.recipients = texts(json, "recipients");
  e.transfer_id = optional_text(json, "transferId");
  return e;
}

HistoryFile::HistoryFile(std::filesystem::path folder) : path_(std::move(folder) / HISTORY_FILE) {}

// Takes no lock: writers replace the file in one rename, so a reader meets the old list or the new
// one.
std::vector<HistoryEntry> HistoryFile::read() const { return read_contents().entries; }

HistoryFile::Contents HistoryFile::read_contents() const {
  auto text = read_whole_file(path_);
  if (!text) {
    std::error_code ec;
    // Only a file that is really absent counts as an empty history. If an unreadable one did too,
    // the next add would write a list of one entry over it. The link itself is examined, not its
    // target, so a dangling link throws as well.
    if (std::filesystem::symlink_status(path_, ec).type() == std::filesystem::file_type::not_found) return {};
    throw std::filesystem::filesystem_error("history", path_, std::make_error_code(std::errc::io_error));
  }
  // The parser rejects text that is not valid UTF-8, and nesting that would
  // exhaust the stack when the value is copied or destroyed.
  Json json = parse_outside_json(*text);
  if (json.is_discarded() || !json.is_object()) throw HistoryError("no JSON object");
  const Json& version = field(json, "version");
  if (!version.is_number_integer() || version.get<std::int64_t>() < 1) throw HistoryError("no version");
  const Json& list = field(json, "entries");
  if (!list.is_array()) throw HistoryError("entries is no list");
  Contents contents;
  // Set before the entries are read, because it decides what a bad entry means: skipped in a newer
  // file, damage to the whole file in a known version.
  contents.newer = version.get<std::int64_t>() > HISTORY_VERSION;
  for (const auto& item : list) {
    try {
      contents.entries.push_back(history_entry(item));
    } catch (const HistoryError&) {
      // A newer version may keep entries of kinds this one does not know.
      if (!contents.newer) throw;
    }
  }
  return contents;
}

void HistoryFile::write(const std::vector<HistoryEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(history_json(e));
  Json json{{"version", HISTORY_VERSION}, {"entries", std::move(list)}};
  // Bytes that are not UTF-8 in any text are written as U+FFFD; with the default handler dump()
  // would throw and the change would be lost.
  write_file_whole(path_, json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", own_temporary(path_));
}

// The lock is held until the function returns, so reading, editing, writing and setting aside form
// one turn. Without it two windows could read the same list, and the later write would drop the
// other's entry.
std::vector<HistoryEntry> HistoryFile::change(const std::function<bool(std::vector<HistoryEntry>&)>& apply,
                                              bool damaged_starts_again) {
  auto lock_path = path_;
  // The lock is a file of its own because each write replaces the history file, and a lock on that
  // would stay with the replaced one.
  lock_path.replace_filename(HISTORY_LOCK);
  // Another window's change goes first: it holds the lock for one read and one write.
  auto lock = platform::FileLock::take(lock_path);
  if (!lock) {
    throw std::filesystem::filesystem_error("the history's lock file cannot be made", lock_path,
                                            std::make_error_code(std::errc::io_error));
  }
  Contents contents;
  try {
    contents = read_contents();
  } catch (const HistoryError&) {
    // The failed read left `contents` empty and not newer. add() goes on from there with a new
    // list, while remove() has nothing to drop and returns without writing a file.
    set_aside();
    if (!damaged_starts_again) return {};
  }
  // Thrown outside the try block on purpose of order: HistoryNewer is a HistoryError, and the
  // handler above would set the newer file aside.
  if (contents.newer) throw HistoryNewer("the history was written by a newer version");
  // When the callback returns false the file stays untouched, and the caller still gets the list
  // just read.
  if (apply(contents.entries)) write(contents.entries);
  return contents.entries;
}

std::vector<HistoryEntry> HistoryFile::add(const HistoryEntry& entry) {
  // A damaged file is set aside: the new entry starts a new list.
  return change(
      [&](std::vector<HistoryEntry>& entries) {
        // New entries go to the front, so cutting the end drops the oldest: a full list grows to
        // 501 and shrinks back to 500. The limit spans all accounts, so one account's send can
        // push out another's entry.
        entries.insert(entries.begin(), entry);
        if (entries.size() > HISTORY_LIMIT) entries.resize(HISTORY_LIMIT);  // the oldest go
        return true;
      },
      true);
}

std::vector<HistoryEntry> HistoryFile::remove(const std::string& id, const JournalOwner& owner) {
  return change(
      [&](std::vector<HistoryEntry>& entries) {
        // Both id and owner must match, so an account cannot drop an entry of another. If nothing
        // matches, remove_if returns the end and the file is not written.
        auto gone = std::remove_if(entries.begin(), entries.end(),
                                   [&](const HistoryEntry& e) { return e.id == id && e.owner == owner; });
        if (gone == entries.end()) return false;
        entries.erase(gone, entries.end());
        return true;
      },
      false);
}

void HistoryFile::set_aside() const { set_aside_file(path_); }

// Gives copies in the order of the list, newest first for a list from HistoryFile. Entries of
// other accounts are left out here and not when reading, because a change has to write them all
// back.
std::vector<HistoryEntry> entries_of(const std::vector<HistoryEntry>& entries, const JournalOwner& owner) {
  std::vector<HistoryEntry> out;
  for (const auto& e : entries) {
    if (e.owner == owner) out.push_back(e);
  }
  return out;
}

}  // namespace norv
