// The history file of past sends: what it keeps, in which order, for whom,
// how many, and what becomes of a damaged one.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/settings.hpp"
#include "send/history.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

// The three owners differ pairwise in one half or both: AYSE and MEHMET share the server, AYSE and
// AYSE_ELSEWHERE share the account. A filter that compared just one of the two would mix their
// entries and fail the ownership test.
const JournalOwner AYSE{"https://norvane.test", "ayse@ornek.test"};
const JournalOwner MEHMET{"https://norvane.test", "mehmet@ornek.test"};
const JournalOwner AYSE_ELSEWHERE{"https://baska.test", "ayse@ornek.test"};

// The result depends on the arguments alone, so a test can call this again with the same id to get
// the expected value. It describes a send by link: url and expiry are set, recipients stay empty.
HistoryEntry entry(const std::string& id, const JournalOwner& owner = AYSE) {
  HistoryEntry e;
  e.id = id;
  e.owner = owner;
  // The half second shows that fractions survive the file; .5 is exact in binary, so comparing the
  // written forms needs no tolerance.
  e.sent_at = 1797000000.5;
  e.workspace_id = "ws-1";
  e.workspace_name = "Tasarım Ekibi";
  e.file_count = 5;
  e.total_bytes = 3 * 1024 * 1024;
  e.names = {"sunum.pdf", "çizim.png", "notlar.txt"};
  e.url = "https://norvane.test/s/" + id;
  e.expires_at = e.sent_at + 30 * 86400;
  e.transfer_id = "tr-" + id;
  return e;
}

std::vector<std::string> ids(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(HistoryFile, KeepsEveryFieldNewestFirstAndPrivately) {
  test::TempDir dir;
  HistoryFile file(dir.path());
  EXPECT_TRUE(file.read().empty()) << "no file: an empty list";
  auto to_recipients = entry("r");
  to_recipients.url.reset();
  to_recipients.expires_at.reset();
  to_recipients.recipients = {"deniz@example.com", "Tasarım (5 kişi)"};
  file.add(entry("a"));
  file.add(to_recipients);
  // Read through a fresh object, so the entries must come from the disk and not from anything the
  // first object holds.
  auto read = HistoryFile(dir.path()).read();
  ASSERT_EQ(ids(read), (std::vector<std::string>{"r", "a"}));
  EXPECT_EQ(history_json(read[1]), history_json(entry("a")));
  EXPECT_EQ(history_json(read[0]), history_json(to_recipients));
  struct stat st {};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the nine permission bits: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().extension(), ".tmp") << "a temporary file was left: " << e.path();
  }
}

TEST(HistoryFile, EachOwnerSeesAndRemovesOnlyItsOwn) {
  test::TempDir dir;
  HistoryFile file(dir.path());
  file.add(entry("a1"));
  file.add(entry("m1", MEHMET));
  file.add(entry("e1", AYSE_ELSEWHERE));
  file.add(entry("a2"));
  auto all = file.read();
  EXPECT_EQ(ids(entries_of(all, AYSE)), (std::vector<std::string>{"a2", "a1"}));
  EXPECT_EQ(ids(entries_of(all, MEHMET)), std::vector<std::string>{"m1"});
  EXPECT_EQ(ids(entries_of(all, AYSE_ELSEWHERE)), std::vector<std::string>{"e1"});
  // remove matches id and owner together and returns the whole remaining list, other owners
  // included: here a2, e1, m1, a1, unchanged.
  EXPECT_EQ(ids(file.remove("m1", AYSE)), ids(all)) << "another account's entry stays";
  EXPECT_EQ(ids(file.remove("a1", AYSE)), (std::vector<std::string>{"a2", "e1", "m1"}));
  EXPECT_EQ(ids(file.read()), (std::vector<std::string>{"a2", "e1", "m1"}));
}

TEST(HistoryFile, KeepsTheNewestFiveHundred) {
  test::TempDir dir;
  HistoryFile file(dir.path());
  // Two more than the limit: with a limit of 500 the ids run from 0 to 501, so "501" must come
  // first and "2" last, with "0" and "1" gone.
  for (std::size_t i = 0; i < HISTORY_LIMIT + 2; ++i) file.add(entry(std::to_string(i)));
  auto read = file.read();
  ASSERT_EQ(read.size(), HISTORY_LIMIT);
  EXPECT_EQ(read.front().id, std::to_string(HISTORY_LIMIT + 1));
  EXPECT_EQ(read.back().id, "2") << "the two oldest went first";
}

TEST(HistoryFile, ADamagedFileIsSetAsideAndTheListStartsAgain) {
  const std::string good = R"({"version":1,"entries":[)" + history_json(entry("a")).dump() + "]}";
  // Both helpers spoil one key of an otherwise valid entry, so a refusal can only come from that
  // key. The braces around j make a list of one entry.
  auto without = [&](const char* key) {
    auto j = history_json(entry("a"));
    j.erase(key);
    return nlohmann::json{{"version", 1}, {"entries", {j}}}.dump();
  };
  auto with = [&](const char* key, nlohmann::json value) {
    auto j = history_json(entry("a"));
    j[key] = std::move(value);
    return nlohmann::json{{"version", 1}, {"entries", {j}}}.dump();
  };
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"cut short", good.substr(0, good.size() / 2)},
      {"not UTF-8", "{\"version\":1,\"entries\":[\"\xff\"]}"},
      {"version zero", R"({"version":0,"entries":[]})"},
      {"a version that is no number", R"({"version":"1","entries":[]})"},
      {"entries not a list", R"({"version":1,"entries":{}})"},
      {"an entry without its account", without("account")},
      {"a count below zero", with("fileCount", -1)},
      {"a name that is no text", with("names", nlohmann::json::array({1}))},
      {"an expiry that is no time", with("expiresAt", "yarın")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so a .bad file left by an earlier case cannot satisfy the check
    // below.
    test::TempDir dir;
    dir.write("history.json", c.text);
    HistoryFile file(dir.path());
    EXPECT_THROW((void)file.read(), HistoryError);
    // Where read throws, add succeeds on the same damaged file and returns a list holding the new
    // entry alone.
    EXPECT_EQ(ids(file.add(entry("new"))), std::vector<std::string>{"new"});
    EXPECT_EQ(test::read_file(dir.path() / "history.json.bad"), c.text) << "kept aside as it was";
    EXPECT_EQ(ids(file.read()), std::vector<std::string>{"new"});
  }
  test::TempDir dir;
  dir.write("history.json", good);
  // The counterpart of the cases above: it shows that they fail for their damage and not for the
  // way the text is put together.
  EXPECT_EQ(ids(HistoryFile(dir.path()).read()), std::vector<std::string>{"a"}) << "the good form reads";
}

// Linux names are bytes: a file name that is no UTF-8 is kept byte for byte,
// in a file that is UTF-8 throughout.
TEST(HistoryFile, KeepsANameThatIsNotUtf8ByteForByte) {
  test::TempDir dir;
  auto e = entry("a");
  // A lone Latin-1 byte, two bytes that never occur in UTF-8, and a valid UTF-8 name with a
  // literal "%41", which must not come back as "A".
  e.names = {"caf\xE9.txt", "\xFF\xFE.bin", "%41 y\xC3\xBCzde.txt"};
  HistoryFile(dir.path()).add(e);
  auto read = HistoryFile(dir.path()).read();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].names, e.names);
  const std::string text = test::read_file(dir.path() / HISTORY_FILE);
  // With exceptions off, a failed parse gives a discarded value. The parser also refuses invalid
  // UTF-8, so raw name bytes in the file would fail here.
  EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << "the file is no strict JSON";
}

// A file that a newer version wrote is read for the entries this version
// understands, and left exactly as it is: never set aside, never rewritten.
TEST(HistoryFile, AFileOfANewerVersionIsReadForWhatIsUnderstoodAndLeftAlone) {
  auto richer = history_json(entry("a"));
  richer["folder"] = "Sunumlar";  // a member this version does not know
  auto other_kind = nlohmann::json{{"id", "x"}, {"kind", "folder-share"}};
  const std::string text =
      nlohmann::json{{"version", HISTORY_VERSION + 1}, {"entries", {richer, other_kind}}, {"pinned", {"a"}}}.dump();
  test::TempDir dir;
  dir.write("history.json", text);
  HistoryFile file(dir.path());
  EXPECT_EQ(ids(file.read()), std::vector<std::string>{"a"});
  // Unlike with a damaged file, add must throw here: a list rebuilt from the understood entries
  // would lose "folder", "pinned" and the entry of the other kind.
  EXPECT_THROW(file.add(entry("new")), HistoryError);
  EXPECT_THROW(file.remove("a", AYSE), HistoryError);
  EXPECT_EQ(test::read_file(dir.path() / "history.json"), text);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.json.bad"));
  EXPECT_EQ(ids(file.read()), std::vector<std::string>{"a"});
}

// Two windows of one user write the files of the data folder at the same
// moment: each change is kept, and the file is whole JSON afterwards.
TEST(DataFolderFiles, TwoWindowsWritingAtOnceLoseNothing) {
  auto prefs_context = [](const std::filesystem::path& home) {
    settings::Context ctx;
    ctx.system = System::other;
    ctx.home = home;
    return ctx;
  };
  struct Case {
    const char* what;
    int each;  // changes per window
    // before runs in the parent ahead of the forks, write in each child, and keys in the parent
    // once both children have ended.
    std::function<void(const std::filesystem::path& folder)> before;
    std::function<void(const std::filesystem::path& folder, const std::string& key)> write;
    std::function<std::vector<std::string>(const std::filesystem::path& folder)> keys;
  } cases[] = {
      {"history.json", 100, [](const std::filesystem::path&) {},
       [](const std::filesystem::path& folder, const std::string& key) { HistoryFile(folder).add(entry(key)); },
       [](const std::filesystem::path& folder) { return ids(HistoryFile(folder).read()); }},
      // A preference of some size makes each change take long enough for the
      // two windows' changes to overlap.
      {"prefs.json", 100,
       [&](const std::filesystem::path& home) {
         settings::set_pref("seed", std::string(128 * 1024, 's'), prefs_context(home));
       },
       [&](const std::filesystem::path& home, const std::string& key) {
         settings::set_pref(key, true, prefs_context(home));
       },
       [&](const std::filesystem::path& home) {
         std::vector<std::string> keys;
         // The value needs a name: items() refers to the object it is called on, and a temporary
         // would be gone before the loop runs.
         const nlohmann::json prefs = settings::load_prefs(prefs_context(home));
         for (const auto& [key, value] : prefs.items()) {
           // The seed is not one of the writers' keys; counting it would give 201 instead of the
           // expected 200.
           if (key != "seed") keys.push_back(key);
         }
         return keys;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    c.before(dir.path());
    // Both writers wait at the pipe until both are ready, then write at once.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> writers;
    for (const char* who : {"a", "b"}) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // A child that kept its own write end open would never see the end of the pipe, and its
        // read would block forever.
        close(go[1]);
        char byte;
        // No byte is ever sent. read returns 0 once the last write end is closed, and that is the
        // signal to start.
        if (read(go[0], &byte, 1) != 0) _exit(2);
        try {
          for (int i = 0; i < c.each; ++i) c.write(dir.path(), std::string(who) + "-" + std::to_string(i));
        } catch (...) {
          _exit(1);
        }
        // _exit skips destructors and exit handlers, so a child neither deletes the shared
        // temporary folder nor carries on with the parent's tests.
        _exit(0);
      }
      writers.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // both start
    for (pid_t pid : writers) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Status 1 means a write threw, 2 that the wait at the pipe went wrong; a child killed by a
      // signal fails WIFEXITED.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    std::vector<std::string> keys;
    ASSERT_NO_THROW(keys = c.keys(dir.path()));
    // How the two writers interleave is not fixed, so both lists are sorted as text ("a-10" before
    // "a-2"). Comparing them then shows lost keys as well as doubled ones.
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> expected;
    for (const char* who : {"a", "b"}) {
      for (int i = 0; i < c.each; ++i) expected.push_back(std::string(who) + "-" + std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
  }
}

}  // namespace
}  // namespace norv
