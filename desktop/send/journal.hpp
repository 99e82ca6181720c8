#pragma once

// The journal of the running send: what a later start needs to continue it
// after the program stopped (closed, killed, the machine restarted).
//
//   start ─► transfer created ─► write ─► each later step ─► write ─► link made ─► remove
//                                                          └─► reset ──────────────► remove
//   next start, signed in ─► read ─► damaged ─► set aside
//                                  ├─► another account or server ─► kept for its owner
//                                  │     (a name of its own), put back at the owner's sign-in
//                                  ├─► not readable now ─► left alone, nothing offered
//                                  └─► files checked ─► offer ─► resume or discard
//
// It holds the Delivery's marks, each file's record and opened session, the
// parts storage took with their ETags, the workspace, lifetime and
// recipients, bound to the account and the server it was made for. It never
// holds a token or a signed address.
//
// Its form: one line with the whole Delivery (written to a temporary file
// that one rename puts in place), then one line per later step, appended and
// on the disk before the step counts as kept; a file's own steps (session,
// stored part, end) reach the disk in groups of JOURNAL_SYNC_EVERY, since a
// power cut that loses the last few of them only sends some of the work
// again. A stop at any moment leaves
// every whole line; a last line cut short is a step that was never kept and
// is left out. Appending keeps each step's cost the same however many files
// the send has; once the steps outgrow the Delivery's line (or at least
// JOURNAL_COMPACT_MIN of them), and when a run ends without its link, the
// journal is written whole again. The first form, one line of version 1
// without steps, is still read. A file's path and name that are no UTF-8
// (Linux names are bytes) are kept as a text to read, with the bytes
// themselves escaped beside it ("pathEscaped", "nameEscaped"); each file's
// identity (device and inode, the Windows file index) is kept as well, so
// that a resume sends only the files that were listed. A journal of the
// version before has neither and is still read.
// One window at a time owns the journal: it holds the lock file beside it
// (JournalFile::lock) for as long as it lives. The folder is synced after
// each rename and removal, so that a power cut never brings a removed
// journal back.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/file_lock.hpp"
#include "platform/private_file.hpp"
#include "send/uploader.hpp"

namespace norv {

inline constexpr const char* JOURNAL_FILE = "send.json";
// Journals that could not be used, newest first: set_aside keeps these three.
inline constexpr const char* JOURNAL_SET_ASIDE = "send.json.bad";
inline constexpr const char* JOURNAL_SET_ASIDE_OLDER[] = {"send.json.bad.1", "send.json.bad.2"};
inline constexpr const char* JOURNAL_LOCK = "send.json.lock";
// The journal of an owner who is not signed in, kept for them:
// "send.<16 hexadecimal digits of the owner>.json" (JournalFile::keep_for).
inline constexpr const char* JOURNAL_KEPT_PREFIX = "send.";
inline constexpr int JOURNAL_VERSION = 2;
// Fewest appended steps before the journal is written whole again.
inline constexpr int JOURNAL_COMPACT_MIN = 1024;
// Most of a file's own steps that wait for the disk together.
inline constexpr std::size_t JOURNAL_SYNC_EVERY = 32;

// A journal that cannot be read back; what() says which field failed.
class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The journal is there but could not be read this time (another program
// holds it open, a disk error); it is no sign of damage.
class JournalReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whom a journal belongs to: the service's origin and the signed-in account.
struct JournalOwner {
  std::string server;
  std::string account;
  bool operator==(const JournalOwner&) const = default;
};

struct Journal {
  JournalOwner owner;
  Delivery delivery;  // without url: a send with its link has no journal
};

// Renames `path` to "<path>.bad", the earlier set-aside ones to ".bad.1" and
// ".bad.2", the oldest going; removes it when it cannot be renamed. Never throws.
void set_aside_file(const std::filesystem::path& path);

[[nodiscard]] nlohmann::json journal_json(const Delivery& delivery, const JournalOwner& owner);
// The text of journal_json(delivery, owner) and a line end, put in pieces of
// about 64 KiB, each made as it is put.
void put_journal_text(const Delivery& delivery, const JournalOwner& owner, const platform::Put& put);
// The appended line of one step (without its line end); absent for a step
// that only the whole journal records (the transfer, the link).
[[nodiscard]] std::optional<nlohmann::json> journal_step(const Delivery& delivery, const Step& step);
// Throws JournalError when the text is no journal of this version or of
// version 1, or any field of the Delivery or a step is missing, of another
// type or out of range.
[[nodiscard]] Journal parse_journal(std::string_view text);

// The journal of the data folder `folder`.
class JournalFile {
 public:
  explicit JournalFile(std::filesystem::path folder);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The exclusive hold of this journal, or absent when another window has it
  // (or the lock file cannot be made). Only its holder reads or writes it.
  [[nodiscard]] std::unique_ptr<platform::FileLock> lock() const;
  // The whole journal: the temporary file and one rename; throws
  // std::filesystem::filesystem_error.
  void write(const Delivery& delivery, const JournalOwner& owner);
  // Keeps `step`, just marked in `delivery`: one appended line, or the whole
  // journal when this object has not written it yet or the steps outgrew it.
  // Throws std::filesystem::filesystem_error.
  void record(const Delivery& delivery, const Step& step, const JournalOwner& owner);
  // The text, or absent when there is no journal. Throws JournalReadError
  // when it is there and cannot be read.
  [[nodiscard]] std::optional<std::string> read() const;
  // The name under which the journal of `owner` waits while others sign in.
  [[nodiscard]] std::filesystem::path kept_path(const JournalOwner& owner) const;
  // Moves the journal (of `owner`) to kept_path(owner); one kept there
  // before is set aside. Throws std::filesystem::filesystem_error.
  void keep_for(const JournalOwner& owner) const;
  // Puts the journal kept for `owner` back in place, when there is one and
  // no journal is in place; true when it did. Never throws.
  bool take_back(const JournalOwner& owner) const;
  // Renames the journal to JOURNAL_SET_ASIDE, the earlier set-aside ones to
  // the JOURNAL_SET_ASIDE_OLDER names, the oldest going; never throws.
  void set_aside() const;
  // Never throws.
  void remove() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  bool written_ = false;  // this object wrote the whole journal that is in place
  std::size_t appended_ = 0;  // steps appended since
  std::size_t unsynced_ = 0;  // of them, the last ones not yet flushed to the disk
};

// The name of the first file of the delivery that is missing or is no longer
// what it was when it was listed (size, modification time, the file itself,
// and the fingerprint its session was opened with); absent when all are
// unchanged. A file whose identity is not known yet (a journal of the
// version before, a Windows folder listing) gets the one checked here, so
// that the send reads no other file later.
// Reads up to 2 MiB of each file with a session: never call it under a lock.
[[nodiscard]] std::optional<std::string> changed_file(Delivery& delivery);

// Bytes of the files not uploaded yet.
[[nodiscard]] std::int64_t bytes_left(const Delivery& delivery);

}  // namespace norv
