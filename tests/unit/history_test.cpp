// The history file of past sends: what it keeps, in which order, for whom,
// how many, and what becomes of a damaged one.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "send/history.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

const JournalOwner AYSE{"https://norvane.test", "ayse@ornek.test"};
const JournalOwner MEHMET{"https://norvane.test", "mehmet@ornek.test"};
const JournalOwner AYSE_ELSEWHERE{"https://baska.test", "ayse@ornek.test"};

HistoryEntry entry(const std::string& id, const JournalOwner& owner = AYSE) {
  HistoryEntry e;
  e.id = id;
  e.owner = owner;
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
  auto read = HistoryFile(dir.path()).read();
  ASSERT_EQ(ids(read), (std::vector<std::string>{"r", "a"}));
  EXPECT_EQ(history_json(read[1]), history_json(entry("a")));
  EXPECT_EQ(history_json(read[0]), history_json(to_recipients));
  struct stat st {};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.json.tmp"));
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
  EXPECT_EQ(ids(file.remove("m1", AYSE)), ids(all)) << "another account's entry stays";
  EXPECT_EQ(ids(file.remove("a1", AYSE)), (std::vector<std::string>{"a2", "e1", "m1"}));
  EXPECT_EQ(ids(file.read()), (std::vector<std::string>{"a2", "e1", "m1"}));
}

TEST(HistoryFile, KeepsTheNewestFiveHundred) {
  test::TempDir dir;
  HistoryFile file(dir.path());
  for (std::size_t i = 0; i < HISTORY_LIMIT + 2; ++i) file.add(entry(std::to_string(i)));
  auto read = file.read();
  ASSERT_EQ(read.size(), HISTORY_LIMIT);
  EXPECT_EQ(read.front().id, std::to_string(HISTORY_LIMIT + 1));
  EXPECT_EQ(read.back().id, "2") << "the two oldest went first";
}

TEST(HistoryFile, ADamagedFileIsSetAsideAndTheListStartsAgain) {
  const std::string good = R"({"version":1,"entries":[)" + history_json(entry("a")).dump() + "]}";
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
      {"another version", R"({"version":2,"entries":[]})"},
      {"entries not a list", R"({"version":1,"entries":{}})"},
      {"an entry without its account", without("account")},
      {"a count below zero", with("fileCount", -1)},
      {"a name that is no text", with("names", nlohmann::json::array({1}))},
      {"an expiry that is no time", with("expiresAt", "yarın")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    dir.write("history.json", c.text);
    HistoryFile file(dir.path());
    EXPECT_THROW((void)file.read(), HistoryError);
    EXPECT_EQ(ids(file.add(entry("new"))), std::vector<std::string>{"new"});
    EXPECT_EQ(test::read_file(dir.path() / "history.json.bad"), c.text) << "kept aside as it was";
    EXPECT_EQ(ids(file.read()), std::vector<std::string>{"new"});
  }
  test::TempDir dir;
  dir.write("history.json", good);
  EXPECT_EQ(ids(HistoryFile(dir.path()).read()), std::vector<std::string>{"a"}) << "the good form reads";
}

}  // namespace
}  // namespace norv
