#pragma once

// The history of past sends ("Geçmiş"): one entry for every send that ended
// with its link or reached its recipients, kept in HISTORY_FILE in the data
// folder so that a link made yesterday can be found again.
//
//   send ends (link or recipients) ─► add: read, entry first, oldest beyond
//                                     HISTORY_LIMIT dropped, written whole
//   sign-in ─► read ─► the entries of this account and server
//              └─► damaged ─► set aside ("history.json.bad"), an empty list
//   "Listeden kaldır" ─► remove: read, entry dropped, written whole
//
// The file is written as the journal is (a private temporary file and one
// rename, the folder synced): a stop at any moment leaves the old list or
// the new one. Two windows of one user may change it at once: each change
// (read, change, write) holds HISTORY_LOCK, and each writer's temporary
// file has a name of its own. Every entry names the server and account that
// made it; the file keeps the entries of every account that signed in on
// this machine, and each account sees its own only. Signing out keeps them.
// It never holds a token; a link is the public one the service made for
// anyone who has it. File names that are no UTF-8 are kept as texts to read,
// with the bytes themselves escaped beside them ("namesEscaped"). A file of
// a newer version is read for the entries this version understands and is
// never changed or set aside.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "send/journal.hpp"

namespace norv {

inline constexpr const char* HISTORY_FILE = "history.json";
inline constexpr const char* HISTORY_LOCK = "history.json.lock";
inline constexpr int HISTORY_VERSION = 1;
inline constexpr std::size_t HISTORY_LIMIT = 500;  // entries of all accounts together
inline constexpr std::size_t HISTORY_NAMES = 3;    // file names kept per entry

struct HistoryEntry {
  std::string id;                  // random, unique in the file
  JournalOwner owner;
  double sent_at = 0;              // seconds since the epoch
  std::string workspace_id;
  std::string workspace_name;
  std::int64_t file_count = 0;
  std::int64_t total_bytes = 0;
  std::vector<std::string> names;  // the first HISTORY_NAMES file names
  std::optional<std::string> url;  // the link, or absent for a send to recipients
  std::optional<double> expires_at;
  std::vector<std::string> recipients;  // what the recipient list showed
  std::optional<std::string> transfer_id;
};

// The file cannot be used (no JSON, another version, a field missing or of
// another type); what() says which.
class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file is of a newer version: read, never written by this one.
class HistoryNewer : public HistoryError {
 public:
  using HistoryError::HistoryError;
};

// The entry as the file keeps it, and back; from_json throws HistoryError.
[[nodiscard]] nlohmann::json history_json(const HistoryEntry& entry);
[[nodiscard]] HistoryEntry history_entry(const nlohmann::json& json);

// The history file of the data folder `folder`. Its changes hold the lock
// file beside it, so that windows of one user take turns.
class HistoryFile {
 public:
  explicit HistoryFile(std::filesystem::path folder);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Every entry, newest first; empty when there is no file; of a file of a
  // newer version, the entries this version understands. Throws
  // HistoryError for a damaged file and std::filesystem::filesystem_error
  // when it cannot be read.
  [[nodiscard]] std::vector<HistoryEntry> read() const;
  // Adds `entry` first and keeps HISTORY_LIMIT entries; a damaged file is set
  // aside and the list starts again. Returns the list as written. Throws
  // HistoryNewer for a file of a newer version (left as it is), and
  // std::filesystem::filesystem_error (also when the lock file cannot be made).
  std::vector<HistoryEntry> add(const HistoryEntry& entry);
  // Drops the entry `id` of `owner`; the list as written. Throws like add().
  std::vector<HistoryEntry> remove(const std::string& id, const JournalOwner& owner);
  // The file moved to "history.json.bad" (keeping three); never throws.
  void set_aside() const;

 private:
  struct Contents {
    std::vector<HistoryEntry> entries;
    bool newer = false;  // of a newer version: not to be written
  };
  [[nodiscard]] Contents read_contents() const;
  // `change` applied to the entries under the lock, written when it returns true.
  std::vector<HistoryEntry> change(const std::function<bool(std::vector<HistoryEntry>&)>& apply,
                                   bool damaged_starts_again);
  void write(const std::vector<HistoryEntry>& entries);
  std::filesystem::path path_;
};

// The entries of `owner` in `entries`, in their order.
[[nodiscard]] std::vector<HistoryEntry> entries_of(const std::vector<HistoryEntry>& entries, const JournalOwner& owner);

}  // namespace norv
