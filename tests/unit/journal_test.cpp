// The journal of a running send: what it keeps and reads back, the damaged
// journals it refuses, its atomic writes, and the check of its files.

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "send/journal.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

using Json = nlohmann::json;

const JournalOwner OWNER{"http://127.0.0.1:8080", "ayse@example.com"};

class JournalTest : public ::testing::Test {
 protected:
  test::TempDir dir;

  // A file listed the way collect lists it.
  std::shared_ptr<const LocalFile> listed(const std::string& name, const std::string& content) {
    auto path = dir.write("files/" + name, content).string();
    auto status = file_status(path);
    return std::make_shared<const LocalFile>(LocalFile{path, name, status->size, status->modified, new_file_id(), {}});
  }

  // Two files: the first uploaded, the second with an open session.
  Delivery delivery() {
    Delivery d;
    d.workspace_id = "ws-main";
    d.files = {listed("a.txt", "birinci"), listed("b.bin", std::string(3000, 'b'))};
    d.days = 14;
    d.recipients = {Json{{"type", "EMAIL"}, {"email", "x@example.com"}}};
    d.transfer_id = "tr-1";
    d.title = "a.txt ve 1 dosya";
    d.recipients_added = true;
    for (const auto& f : d.files) d.sessions[f->id] = {"s-" + f->name, fingerprint(f->path, f->size)};
    d.uploaded.insert(d.files[0]->id);
    return d;
  }
};

TEST_F(JournalTest, ReadsBackWhatItWrote) {
  const Delivery d = delivery();
  JournalFile file(dir.path());
  file.write(d, OWNER);
  auto text = file.read();
  ASSERT_TRUE(text);
  Journal j = parse_journal(*text);
  EXPECT_EQ(j.owner, OWNER);
  EXPECT_EQ(j.delivery.workspace_id, "ws-main");
  EXPECT_EQ(j.delivery.transfer_id, "tr-1");
  EXPECT_EQ(j.delivery.title, "a.txt ve 1 dosya");
  EXPECT_EQ(j.delivery.days, 14);
  EXPECT_EQ(j.delivery.recipients, d.recipients);
  EXPECT_TRUE(j.delivery.recipients_added);
  EXPECT_FALSE(j.delivery.published);
  ASSERT_EQ(j.delivery.files.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto &got = *j.delivery.files[i], &want = *d.files[i];
    EXPECT_EQ(got.id, want.id);  // the session's idempotency key depends on it
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.modified, want.modified) << "the time must survive exactly, or every file looks changed";
    EXPECT_EQ(j.delivery.sessions.at(got.id).id, d.sessions.at(want.id).id);
    EXPECT_EQ(j.delivery.sessions.at(got.id).fingerprint, d.sessions.at(want.id).fingerprint);
  }
  EXPECT_EQ(j.delivery.uploaded, d.uploaded);
  EXPECT_EQ(bytes_left(j.delivery), 3000);
  EXPECT_FALSE(changed_file(j.delivery));
}

TEST_F(JournalTest, WritesReplaceTheJournalWholeAndLeaveNoTemporaryFile) {
  Delivery d = delivery();
  JournalFile file(dir.path());
  file.write(d, OWNER);
  d.published = true;
  d.uploaded.insert(d.files[1]->id);
  file.write(d, OWNER);
  EXPECT_TRUE(parse_journal(*file.read()).delivery.published);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"files", JOURNAL_FILE}));
  EXPECT_EQ(std::filesystem::status(file.path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  file.set_aside();
  EXPECT_FALSE(file.read());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / JOURNAL_SET_ASIDE));
  file.write(d, OWNER);
  file.remove();
  EXPECT_FALSE(file.read());
  file.remove();  // nothing to remove is no failure
}

// The whole journal is written one file's entry at a time, in pieces of about
// 64 KiB, with the bytes of the journal made as one value; a text holding the
// list's own key does not confuse where the list goes.
TEST_F(JournalTest, TheWholeJournalIsWrittenInPiecesWithTheBytesOfOneValue) {
  struct Case {
    const char* what;
    std::size_t files;
    std::string title;
  } cases[] = {
      {"one file, a title with the list's key", 1, "\"files\":[] \"files\":[{}]"},
      {"two files", 2, "a.txt ve 1 dosya"},
      {"many files", 3000, "\"files\":[]"},
  };
  for (const auto& c : cases) {
    Delivery d = delivery();
    d.title = c.title;
    d.files.resize(std::min<std::size_t>(c.files, 2));
    for (std::size_t i = d.files.size(); i < c.files; ++i) {
      auto f = std::make_shared<LocalFile>(*d.files[0]);
      f->id = new_file_id();
      f->name = "foto-" + std::to_string(i) + ".jpg";
      f->path = (dir.path() / "files" / f->name).string();
      if (i % 3 == 0) {
        d.sessions[f->id] = {"s-" + std::to_string(i), std::string(64, 'c')};
        d.stored[f->id] = {{1, "\"e1\""}, {2, "\"e2\""}};
      }
      if (i % 6 == 0) d.uploaded.insert(f->id);
      d.files.push_back(std::move(f));
    }
    std::vector<std::string> pieces;
    put_journal_text(d, OWNER, [&](std::string_view piece) { pieces.emplace_back(piece); });
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, journal_json(d, OWNER).dump() + "\n") << c.what;
    for (const auto& p : pieces) EXPECT_LT(p.size(), std::size_t{80 * 1024}) << c.what;
    if (c.files > 1000) {
      EXPECT_GT(pieces.size(), 1u) << c.what;
    }

    JournalFile file(dir.path());
    file.write(d, OWNER);
    EXPECT_EQ(file.read(), joined) << c.what;
    Journal back = parse_journal(joined);
    EXPECT_EQ(back.delivery.files.size(), c.files) << c.what;
    EXPECT_EQ(back.delivery.title, c.title) << c.what;
  }
}

// A journal damaged in each field, cut short, or of another kind is refused.
// Arrays nested past the limit, as the whole journal or as one step, are
// refused while they are read: copying or printing them would overflow the stack.
TEST_F(JournalTest, RefusesNestingPastTheLimit) {
  const std::string good = journal_json(delivery(), OWNER).dump();
  for (std::size_t levels : {std::size_t{65}, test::HOSTILE_DEPTH}) {
    EXPECT_THROW(parse_journal(test::nested_arrays(levels)), JournalError) << levels;
    EXPECT_THROW(parse_journal(good + "\n" + test::nested_arrays(levels) + "\n"), JournalError) << levels;
  }
}

TEST_F(JournalTest, RefusesDamagedJournals) {
  const Json good = journal_json(delivery(), OWNER);
  ASSERT_NO_THROW(parse_journal(good.dump()));
  struct Case {
    const char* what;
    std::function<void(Json&)> damage;
  } cases[] = {
      {"version", [](Json& j) { j["version"] = 3; }},
      {"stored a list", [](Json& j) { j["files"][1]["stored"] = Json::array(); }},
      {"stored part zero", [](Json& j) { j["files"][1]["stored"] = Json{{"0", "\"e\""}}; }},
      {"stored part not a number", [](Json& j) { j["files"][1]["stored"] = Json{{"x", "\"e\""}}; }},
      {"stored ETag empty", [](Json& j) { j["files"][1]["stored"] = Json{{"1", ""}}; }},
      {"stored without a session",
       [](Json& j) {
         j["files"][1]["session"] = nullptr;
         j["files"][1]["fingerprint"] = nullptr;
         j["files"][1]["stored"] = Json{{"1", "\"e\""}};
       }},
      {"server missing", [](Json& j) { j.erase("server"); }},
      {"server a number", [](Json& j) { j["server"] = 1; }},
      {"account a list", [](Json& j) { j["account"] = Json::array(); }},
      {"workspace empty", [](Json& j) { j["workspaceId"] = ""; }},
      {"transfer absent", [](Json& j) { j["transferId"] = nullptr; }},
      {"title a number", [](Json& j) { j["title"] = 3; }},
      {"days not offered", [](Json& j) { j["days"] = 15; }},
      {"days a text", [](Json& j) { j["days"] = "30"; }},
      {"recipients an object", [](Json& j) { j["recipients"] = Json::object(); }},
      {"a recipient a text", [](Json& j) { j["recipients"][0] = "x@example.com"; }},
      {"recipients added without any", [](Json& j) { j["recipients"] = Json::array(); }},
      {"published a text", [](Json& j) { j["published"] = "true"; }},
      {"published with a file left", [](Json& j) { j["published"] = true; }},
      {"no files", [](Json& j) { j["files"] = Json::array(); }},
      {"file id short", [](Json& j) { j["files"][0]["id"] = "abc"; }},
      {"file id upper case", [](Json& j) { j["files"][0]["id"] = std::string(32, 'A'); }},
      {"file id twice", [](Json& j) { j["files"][1]["id"] = j["files"][0]["id"]; }},
      {"file path empty", [](Json& j) { j["files"][0]["path"] = ""; }},
      {"file name missing", [](Json& j) { j["files"][1].erase("name"); }},
      {"file size zero", [](Json& j) { j["files"][0]["size"] = 0; }},
      {"file size fractional", [](Json& j) { j["files"][0]["size"] = 7.5; }},
      {"file time a text", [](Json& j) { j["files"][0]["modified"] = "dün"; }},
      {"uploaded a number", [](Json& j) { j["files"][0]["uploaded"] = 1; }},
      {"uploaded without a session",
       [](Json& j) {
         j["files"][0]["session"] = nullptr;
         j["files"][0]["fingerprint"] = nullptr;
       }},
      {"session without fingerprint", [](Json& j) { j["files"][1]["fingerprint"] = nullptr; }},
      {"fingerprint short", [](Json& j) { j["files"][1]["fingerprint"] = "abc"; }},
      {"a file not an object", [](Json& j) { j["files"][1] = "b.bin"; }},
      {"top level a list", [](Json& j) { j = Json::array({j}); }},
  };
  for (const auto& c : cases) {
    Json j = good;
    c.damage(j);
    EXPECT_THROW(parse_journal(j.dump()), JournalError) << c.what;
  }
  const std::string text = good.dump();
  for (std::size_t cut : {std::size_t(0), std::size_t(1), text.size() / 2, text.size() - 1}) {
    EXPECT_THROW(parse_journal(text.substr(0, cut)), JournalError) << "cut at " << cut;
  }
  EXPECT_THROW(parse_journal("\xff\xfe garbage"), JournalError);
}

// Line count of the journal's text.
std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Each step after the first write is one appended line; the steps read back
// onto the Delivery, the stored parts with their ETags included.
TEST_F(JournalTest, StepsAreAppendedOneLineEachAndReadBack) {
  Delivery d = delivery();
  const std::string b = d.files[1]->id;
  d.uploaded.clear();
  d.recipients_added = false;
  JournalFile file(dir.path());
  file.record(d, Step{Step::Kind::transfer, {}, 0}, OWNER);
  EXPECT_EQ(lines_of(*file.read()), 1u);

  std::vector<std::pair<Step, std::function<void()>>> steps = {
      {Step{Step::Kind::recipients, {}, 0}, [&] { d.recipients_added = true; }},
      {Step{Step::Kind::stored, b, 2}, [&] { d.stored[b][2] = "\"etag-2\""; }},
      {Step{Step::Kind::stored, b, 1}, [&] { d.stored[b][1] = "\"etag-1\""; }},
      {Step{Step::Kind::uploaded, d.files[0]->id, 0}, [&] { d.uploaded.insert(d.files[0]->id); }},
  };
  std::size_t expected_lines = 1;
  for (auto& [step, change] : steps) {
    change();
    file.record(d, step, OWNER);
    EXPECT_EQ(lines_of(*file.read()), ++expected_lines);
  }
  const std::string text = *file.read();
  const Delivery got = parse_journal(text).delivery;
  EXPECT_TRUE(got.recipients_added);
  EXPECT_EQ(got.uploaded, d.uploaded);
  EXPECT_EQ(got.stored, d.stored);
  EXPECT_EQ(got.sessions.at(b).id, "s-b.bin");

  // A stop in the middle of the last append: that step was never kept, the ones before it were.
  const std::string cut = text.substr(0, text.size() - 7);
  const Delivery before_cut = parse_journal(cut).delivery;
  EXPECT_TRUE(before_cut.uploaded.empty());
  EXPECT_EQ(before_cut.stored, d.stored);

  // Written whole, the steps are folded into the Delivery's line.
  file.write(d, OWNER);
  EXPECT_EQ(lines_of(*file.read()), 1u);
  EXPECT_EQ(parse_journal(*file.read()).delivery.stored, d.stored);

  // An uploaded file drops its stored parts.
  d.uploaded.insert(b);
  d.stored.erase(b);
  file.record(d, Step{Step::Kind::uploaded, b, 0}, OWNER);
  EXPECT_TRUE(parse_journal(*file.read()).delivery.stored.empty());
}

// Past its bound the journal is written whole again: the cost of a step stays
// the same however long the send runs, and so does the text to read back.
TEST_F(JournalTest, ManyStepsAreFoldedBackIntoOneLine) {
  Delivery d = delivery();
  const std::string b = d.files[1]->id;
  JournalFile file(dir.path());
  file.write(d, OWNER);
  std::size_t most = 0;
  for (int n = 1; n <= JOURNAL_COMPACT_MIN + 10; ++n) {
    d.stored[b][n] = "\"e" + std::to_string(n) + "\"";
    file.record(d, Step{Step::Kind::stored, b, n}, OWNER);
    most = std::max(most, lines_of(*file.read()));
  }
  EXPECT_EQ(most, static_cast<std::size_t>(JOURNAL_COMPACT_MIN) + 1);
  EXPECT_LT(lines_of(*file.read()), 20u);
  EXPECT_EQ(parse_journal(*file.read()).delivery.stored, d.stored);
}

// The journal of the earlier version (one line, no stored parts) is read, and
// the next step writes the new form.
TEST_F(JournalTest, ReadsTheJournalOfTheEarlierVersion) {
  Delivery d = delivery();
  Json old = journal_json(d, OWNER);
  old["version"] = 1;
  for (auto& f : old["files"]) f.erase("stored");
  const Journal j = parse_journal(old.dump());
  EXPECT_EQ(j.owner, OWNER);
  EXPECT_EQ(j.delivery.uploaded, d.uploaded);
  EXPECT_EQ(j.delivery.sessions.size(), 2u);
  EXPECT_TRUE(j.delivery.stored.empty());
  EXPECT_THROW(parse_journal(old.dump() + "\n" + Json{{"step", "published"}}.dump() + "\n"), JournalError)
      << "the first form has no steps";

  JournalFile file(dir.path());
  file.record(j.delivery, Step{Step::Kind::published, {}, 0}, OWNER);
  EXPECT_EQ(Json::parse(file.read()->substr(0, file.read()->find('\n')))["version"], JOURNAL_VERSION);
}

// A step damaged anywhere but at the very end is refused with the journal.
TEST_F(JournalTest, RefusesDamagedSteps) {
  const Delivery d = delivery();
  const std::string a = d.files[0]->id, b = d.files[1]->id;
  const std::string head = journal_json(d, OWNER).dump() + "\n";
  const std::string good = Json{{"step", "recipients"}}.dump() + "\n";
  struct Case {
    const char* what;
    Json step;
  } cases[] = {
      {"unknown step", Json{{"step", "deleted"}}},
      {"no step", Json{{"file", a}}},
      {"file not of the send", Json{{"step", "uploaded"}, {"file", std::string(32, 'f')}}},
      {"session with a short fingerprint", Json{{"step", "session"}, {"file", b}, {"session", "s"}, {"fingerprint", "ab"}}},
      {"stored part zero", Json{{"step", "stored"}, {"file", b}, {"part", 0}, {"etag", "\"e\""}}},
      {"stored ETag a number", Json{{"step", "stored"}, {"file", b}, {"part", 1}, {"etag", 5}}},
      {"a list", Json::array()},
  };
  ASSERT_NO_THROW(parse_journal(head + good));
  for (const auto& c : cases) {
    EXPECT_THROW(parse_journal(head + c.step.dump() + "\n" + good), JournalError) << c.what;
  }
  EXPECT_THROW(parse_journal(head + "{\"step\": \n" + good), JournalError) << "a line cut short before another";
  EXPECT_NO_THROW(parse_journal(head + good + "{\"step\": \"upl")) << "the last line cut short";
}

// Each way a file can differ from its record; the first such file is named.
TEST_F(JournalTest, NamesTheFirstFileThatChanged) {
  struct Case {
    const char* what;
    std::function<void(const LocalFile& a, const LocalFile& b)> change;
    std::optional<std::string> named;
  } cases[] = {
      {"nothing", [](const LocalFile&, const LocalFile&) {}, std::nullopt},
      {"removed", [](const LocalFile&, const LocalFile& b) { std::filesystem::remove(b.path); }, "b.bin"},
      {"grown",
       [](const LocalFile&, const LocalFile& b) { std::ofstream(b.path, std::ios::app) << "x"; }, "b.bin"},
      {"touched", [](const LocalFile& a, const LocalFile&) {
         struct utimbuf t{1000, 1000};
         utime(a.path.c_str(), &t);
       }, "a.txt"},
      {"same size and time, other bytes",
       [](const LocalFile&, const LocalFile& b) {
         struct stat before {};
         stat(b.path.c_str(), &before);
         std::ofstream(b.path, std::ios::binary | std::ios::trunc) << std::string(3000, 'c');
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         utimensat(AT_FDCWD, b.path.c_str(), times, 0);
       },
       "b.bin"},
      {"a folder in its place",
       [](const LocalFile&, const LocalFile& b) {
         std::filesystem::remove(b.path);
         std::filesystem::create_directory(b.path);
       },
       "b.bin"},
      {"a link to a file of the same size and time in its place",
       [this](const LocalFile&, const LocalFile& b) {
         auto other = dir.write("private/b.bin", std::string(3000, 'b'));
         struct stat before {};
         stat(b.path.c_str(), &before);
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         utimensat(AT_FDCWD, other.c_str(), times, 0);
         std::filesystem::remove(b.path);
         std::filesystem::create_symlink(other, b.path);
       },
       "b.bin"},
  };
  for (const auto& c : cases) {
    Delivery d = delivery();
    c.change(*d.files[0], *d.files[1]);
    EXPECT_EQ(changed_file(d), c.named) << c.what;
    std::filesystem::remove_all(dir.path() / "files");
    std::filesystem::remove_all(dir.path() / "private");
  }
}

// A journal does not keep which file each one was: the check that finds them
// unchanged records it, and from then on a swapped folder above a file is
// seen even when its stand-in has the same name, size, time and bytes.
TEST_F(JournalTest, TheCheckRecordsWhichFileEachOneIs) {
  JournalFile file(dir.path());
  file.write(delivery(), OWNER);
  Delivery d = parse_journal(*file.read()).delivery;
  for (const auto& f : d.files) ASSERT_FALSE(f->identity.known());
  ASSERT_FALSE(changed_file(d));
  for (const auto& f : d.files) EXPECT_EQ(f->identity, file_status(f->path)->identity) << f->name;

  // The folder is swapped for a link to a copy of it: same names, sizes, times and bytes.
  std::filesystem::copy(dir.path() / "files", dir.path() / "copy");
  for (const auto& f : d.files) {
    struct stat st {};
    ASSERT_EQ(stat(f->path.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() / "copy" / f->name).c_str(), times, 0), 0);
  }
  std::filesystem::rename(dir.path() / "files", dir.path() / "old");
  std::filesystem::create_directory_symlink(dir.path() / "copy", dir.path() / "files");
  EXPECT_EQ(changed_file(d), "a.txt");
}

// Linux names are bytes: a name that is no UTF-8 (an old archive, a Latin-1
// disk) is written and read back byte for byte, in the whole journal and in
// its steps, and its file is found again unchanged.
TEST_F(JournalTest, KeepsANameThatIsNotUtf8ByteForByte) {
  const std::string names[] = {"caf\xE9.txt", "\xFF\xFE\x80.bin", "yar\xC4\xB1m\xC3.txt", "%41 y\xFCzde %.txt"};
  for (const auto& name : names) {
    Delivery d = delivery();
    d.files.push_back(listed(name, "bayt bayt"));
    const auto& f = *d.files.back();
    JournalFile file(dir.path());
    ASSERT_NO_THROW(file.write(d, OWNER)) << name;
    d.sessions[f.id] = {"s-odd", fingerprint(f.path, f.size)};
    ASSERT_NO_THROW(file.record(d, Step{Step::Kind::session, f.id, 0}, OWNER)) << name;
    const Journal back = parse_journal(*file.read());
    ASSERT_EQ(back.delivery.files.size(), 3u);
    EXPECT_EQ(back.delivery.files[2]->path, f.path) << name;
    EXPECT_EQ(back.delivery.files[2]->name, name);
    EXPECT_EQ(back.delivery.sessions.at(f.id).id, "s-odd") << name;
    Delivery again = back.delivery;
    EXPECT_EQ(changed_file(again), std::nullopt) << name;
    std::filesystem::remove_all(dir.path() / "files");
  }
}

// Which file each one is goes into the journal: a file the send had not
// reached yet, swapped for another of the same name, size, time and bytes,
// is found changed when the journal is read back.
TEST_F(JournalTest, KeepsWhichFileEachOneIs) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& listed)> swap;
  } cases[] = {
      {"another file renamed into its place",
       [](const std::filesystem::path& p) {
         std::filesystem::copy_file(p, p.string() + ".copy");
         std::filesystem::rename(p.string() + ".copy", p);
       }},
      {"the folder above it swapped for a link to a copy",
       [](const std::filesystem::path& p) {
         const auto folder = p.parent_path();
         std::filesystem::copy(folder, folder.string() + "-copy");
         std::filesystem::rename(folder, folder.string() + "-old");
         std::filesystem::create_directory_symlink(folder.string() + "-copy", folder);
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    const auto path = dir.write("sonra/sonra.txt", "henüz gönderilmedi");
    Delivery d = delivery();
    d.files.push_back(std::make_shared<const LocalFile>(collect({path.string()}).files.at(0)));
    ASSERT_TRUE(d.files.back()->identity.known());
    JournalFile(dir.path()).write(d, OWNER);

    // The copy keeps the time of the listed file, to the nanosecond.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << c.what;
    c.swap(path);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << c.what;
    ASSERT_EQ(file_status(path.string())->modified, d.files.back()->modified) << c.what;

    Delivery back = parse_journal(*JournalFile(dir.path()).read()).delivery;
    EXPECT_EQ(back.files.back()->identity, d.files.back()->identity) << c.what;
    EXPECT_EQ(changed_file(back), "sonra.txt") << c.what;
  }
}

// A journal of the version before names no identity: the check of the files
// records the one it finds, so that the journal written next keeps it and a
// later swap is seen.
TEST_F(JournalTest, TheCheckRecordsTheIdentityOfFilesWhoseJournalHadNone) {
  const auto path = dir.write("eski/eski.txt", "önceki sürümün günlüğü");
  Delivery d = delivery();
  LocalFile listed = collect({path.string()}).files.at(0);
  const platform::FileIdentity found = listed.identity;
  ASSERT_TRUE(found.known());
  listed.identity = {};
  d.files.push_back(std::make_shared<const LocalFile>(listed));

  EXPECT_EQ(changed_file(d), std::nullopt);
  EXPECT_EQ(d.files.back()->identity, found);

  JournalFile(dir.path()).write(d, OWNER);
  Delivery back = parse_journal(*JournalFile(dir.path()).read()).delivery;
  EXPECT_EQ(back.files.back()->identity, found);
}

// The set-aside journals are kept three deep, newest first.
TEST_F(JournalTest, SettingAsideKeepsTheLastThree) {
  JournalFile file(dir.path());
  for (const char* text : {"birinci", "ikinci", "üçüncü", "dördüncü"}) {
    std::ofstream(file.path(), std::ios::binary) << text;
    file.set_aside();
    EXPECT_FALSE(std::filesystem::exists(file.path()));
  }
  EXPECT_EQ(test::read_file(dir.path() / JOURNAL_SET_ASIDE), "dördüncü");
  EXPECT_EQ(test::read_file(dir.path() / JOURNAL_SET_ASIDE_OLDER[0]), "üçüncü");
  EXPECT_EQ(test::read_file(dir.path() / JOURNAL_SET_ASIDE_OLDER[1]), "ikinci");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u) << "the oldest one went";
}

// No journal is no text; a journal that is there but cannot be read now is a
// failure of its own, never the empty text of a damaged one.
TEST_F(JournalTest, AReadThatFailsIsNoDamage) {
  JournalFile file(dir.path());
  EXPECT_EQ(file.read(), std::nullopt);
  std::ofstream(file.path(), std::ios::binary) << "";
  EXPECT_EQ(file.read(), std::string());
  std::filesystem::remove(file.path());
  std::filesystem::create_directory(file.path());  // opens, but every read fails
  EXPECT_THROW((void)file.read(), JournalReadError);
}

// One holder at a time; the lock goes with its holder.
TEST_F(JournalTest, OneHolderAtATime) {
  JournalFile file(dir.path());
  auto first = file.lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(JournalFile(dir.path()).lock()) << "a second window must not take it";
  first.reset();
  EXPECT_TRUE(JournalFile(dir.path()).lock());
}

}  // namespace
}  // namespace norv
