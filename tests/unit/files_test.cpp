/*
 * Checks how given paths become a list of files to send, and how those files are named, sized,
 * typed and fingerprinted. Most tests build a small tree in a temporary folder, run walk() or
 * collect() on it and compare order, records and skip reasons; the pure text functions are checked
 * against tables. A record from collect() carries size, time and identity, which fingerprint()
 * later uses to refuse a file that was exchanged in between. Tests that depend on file permissions
 * run their body through as_unprivileged(), because permission bits do not hold back root.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "test_support.hpp"
#include "unprivileged.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;

// Keeps the order of the records, so the comparisons below check the order as well as the content.
std::vector<std::string> paths_of(const Collected& c) {
  std::vector<std::string> out;
  for (const auto& f : c.files) out.push_back(f.path);
  return out;
}

// Changes the working folder for one test and restores it afterwards.
class InFolder {
 public:
  // The old folder is read in the initialiser, before the change. The working folder belongs to
  // the whole process, so threads running meanwhile see the change too.
  explicit InFolder(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Works out the expected digest directly with OpenSSL, apart from the code under test.
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, then the low half: the byte 0xb1 becomes "b1".
    out += d[md[i] >> 4];
    out += d[md[i] & 15];
  }
  return out;
}

// Writes the number as eight bytes, highest first: 3 becomes seven zero bytes and 0x03, and
// 3145728 (0x300000) becomes 00 00 00 00 00 30 00 00.
std::string size_prefix(std::uint64_t n) {
  std::string s(8, '\0');
  // The lowest byte goes to the end and the number shifts down by eight bits each round. The index
  // has to be signed, or the test for zero would never end the loop.
  for (int i = 7; i >= 0; --i, n >>= 8) s[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
  return s;
}

// An exact multiple of a unit has no decimals, anything else has one: 1024 is "1 KB" and 1025 is
// "1.0 KB". The unit is chosen before rounding, so 1048575 gives "1024.0 KB" and not "1 MB". TB is
// the last unit, so larger sizes just count on.
TEST(FormatBytes, MatchesTheDisplayTable) {
  struct Row {
    std::int64_t size;
    const char* text;
  };
  const Row rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1025, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25 ties to even
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},  // 1.75 ties to even
      {10239, "10.0 KB"},
      {10240, "10 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1 MB"},
      {1048577, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1 GB"},
      {1099511627776, "1 TB"},
      {1125899906842624, "1024 TB"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_bytes(r.size), r.text) << r.size;
}

// Three files give the first name and a count of 2, and an empty list gives a fixed word. A title
// is cut at 200 letters, not bytes: 200 of the two-byte letters take 400 bytes.
TEST(QuickTitle, NamesTheFirstFileAndCountsTheRest) {
  auto file = [](std::string name) { return LocalFile{"/x/" + name, name, 1, 0, "id", {}}; };
  std::string long_name(300, 'a');
  // 300 two-byte letters: the cut must fall between code points.
  std::string turkish;
  for (int i = 0; i < 300; ++i) turkish += "ş";
  std::string turkish_200;
  for (int i = 0; i < 200; ++i) turkish_200 += "ş";
  struct Row {
    std::vector<LocalFile> files;
    std::string title;
  };
  const Row rows[] = {
      {{}, "Dosya"},
      {{file("rapor.pdf")}, "rapor.pdf"},
      {{file("rapor.pdf"), file("b"), file("c")}, "rapor.pdf ve 2 dosya"},
      {{file(long_name)}, std::string(200, 'a')},
      {{file(turkish)}, turkish_200},
  };
  for (const auto& r : rows) EXPECT_EQ(quick_title(r.files), r.title);
}

// The digest covers the size in eight bytes, then the first MiB, then the last MiB. For a file of
// up to one MiB both samples are the whole file, so its content goes in twice.
TEST(Fingerprint, DigestsSizeThenHeadAndTailSamples) {
  test::TempDir dir;
  // A fixed digest, so the format is pinned without relying on the helpers above; files whose
  // fingerprints were stored earlier would no longer match if it changed.
  EXPECT_EQ(fingerprint(dir.write("abc", "abc").string(), 3),
            "b114612d4dfd9155cd0ae89378476c09993c3600110f35b265dcbdc9074335dc");

  // The product alone repeats every 256 bytes. Adding i / 4096 shifts each block by one, so byte 0
  // is 0 and byte 4096 is 1.
  auto content = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return s;
  };
  const std::size_t mib = 1048576;
  struct Row {
    std::size_t size;
    std::string expected_input;  // what the digest must see after the size
  };
  std::string one = content(mib);
  std::string one_half = content(mib + mib / 2);
  std::string three = content(3 * mib);
  // The tail starts at the size less one MiB: at 0 for the first row, at 524288 for the second,
  // where half a MiB is read twice, and at 2097152 for the third.
  const Row rows[] = {
      {mib, one + one},                                              // whole file twice
      {mib + mib / 2, one_half.substr(0, mib) + one_half.substr(mib / 2)},  // overlapping samples
      {3 * mib, three.substr(0, mib) + three.substr(2 * mib)},       // disjoint, middle never read
  };
  for (const auto& r : rows) {
    std::string data = r.size == mib ? one : r.size == 3 * mib ? three : one_half;
    auto path = dir.write("f" + std::to_string(r.size), data);
    EXPECT_EQ(fingerprint(path.string(), static_cast<std::int64_t>(r.size)),
              sha256_hex(size_prefix(r.size) + r.expected_input))
        << r.size;
  }
}

// The recorded size goes into the digest and sets where the tail starts, but it does not limit how
// much is read. A file that grew from "abc" to "abcdef" therefore gets another fingerprint than
// before.
TEST(Fingerprint, UsesTheRecordedSizeNotTheCurrentLength) {
  test::TempDir dir;
  auto path = dir.write("grown", "abcdef");
  // Recorded at 3 bytes: the tail sample starts at offset 0 and reads to the end.
  EXPECT_EQ(fingerprint(path.string(), 3), sha256_hex(size_prefix(3) + "abcdef" + "abcdef"));
}

TEST(Fingerprint, MissingFileIsAReadFailure) {
  test::TempDir dir;
  EXPECT_THROW((void)fingerprint((dir.path() / "gone").string(), 5), FileReadError);
}

TEST(Walk, FilesBeforeSubfoldersInCodePointOrder) {
  test::TempDir dir;
  auto root = dir.path() / "root";
  dir.write("root/b.txt", "b");
  dir.write("root/A.txt", "a");
  dir.write("root/c/d.txt", "d");
  dir.write("root/B/e.txt", "e");
  dir.write("root/c/a/f.txt", "f");
  dir.write("root/\xc3\xa7.txt", "c-cedilla");  // U+00E7 comes after every ASCII name
  const std::string r = root.string();
  EXPECT_EQ(walk(r), (std::vector<std::string>{r + "/A.txt", r + "/b.txt", r + "/\xc3\xa7.txt", r + "/B/e.txt",
                                                r + "/c/d.txt", r + "/c/a/f.txt"}));
}

TEST(Walk, UnlistableFolderYieldsNothing) {
  test::TempDir dir;
  test::as_unprivileged(dir.path(), [&] {
    dir.write("locked/x.txt", "x");
    dir.write("open/y.txt", "y");
    // With no permissions the folder cannot be listed. The walk must pass over it and still return
    // the file in its neighbour.
    fs::permissions(dir.path() / "locked", fs::perms::none);
    auto entries = walk(dir.path().string());
    // Given back before the comparison, so that the temporary folder can be removed afterwards.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    EXPECT_EQ(entries, std::vector<std::string>{(dir.path() / "open/y.txt").string()});
  });
}

// A listed file whose path leads elsewhere when it is read: the fingerprint
// reads nothing of the other file. The stand-in has the same size and time.
TEST(Fingerprint, APathThatLeadsToAnotherFileSinceTheListingIsRefused) {
  // Each swap leaves the listed path readable but leading to other content. The functions take
  // both paths because a plain function pointer cannot capture them.
  struct Case {
    const char* what;
    void (*swap)(const fs::path& listed, const fs::path& secret);
  } cases[] = {
      {"the file swapped for a link",
       [](const fs::path& listed, const fs::path& secret) {
         fs::remove(listed);
         fs::create_symlink(secret, listed);
       }},
      {"its folder swapped for a link",
       [](const fs::path& listed, const fs::path& secret) {
         // Here the last part of the path is an ordinary file and only its parent is a link, so
         // refusing a link at the end of the path would not be enough.
         fs::rename(listed.parent_path(), listed.parent_path().string() + ".old");
         fs::create_directory_symlink(secret.parent_path(), listed.parent_path());
       }},
      {"another file renamed into its place",
       [](const fs::path& listed, const fs::path& secret) {
         // No link is involved at all. The copy is a file of its own, so the stored identity is
         // what tells it from the listed one.
         fs::copy_file(secret, listed.string() + ".new");
         fs::rename(listed.string() + ".new", listed);
       }},
  };
  for (const auto& c : cases) {
    // The record comes once from walking the folder and once from naming the file, and both ways
    // must store an identity.
    for (bool walked : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (walked ? ", listed by a folder walk" : ", listed by its path"));
      test::TempDir dir;
      const fs::path listed = dir.write("shared/x/f.bin", std::string(5000, 'l'));
      const fs::path secret = dir.write("private/f.bin", std::string(5000, 's'));
      auto files = collect({(walked ? dir.path() / "shared" : listed).string()}).files;
      ASSERT_EQ(files.size(), 1u);
      const LocalFile file = files[0];
      // Without a known identity there would be nothing to compare later.
      ASSERT_TRUE(file.identity.known());
      // Shows that the unchanged file is accepted, so the refusal below comes from the swap.
      ASSERT_NO_THROW((void)fingerprint(file.path, file.size, file.identity));
      c.swap(listed, secret);
      struct stat st {};
      ASSERT_EQ(stat(listed.c_str(), &st), 0);
      struct timespec times[2] = {st.st_atim, {static_cast<time_t>(file.modified), 0}};
      // The recorded time is a number of seconds with a fraction: 1700.25 gives 1700 seconds here
      // and 250000000 nanoseconds. The added half rounds to the nearest one.
      times[1].tv_nsec = static_cast<long>((file.modified - static_cast<double>(times[1].tv_sec)) * 1e9 + 0.5);
      // Without the no-follow flag this sets the time of the file behind a link, so neither size
      // nor time gives the swap away.
      ASSERT_EQ(utimensat(AT_FDCWD, listed.c_str(), times, 0), 0);
      EXPECT_THROW((void)fingerprint(file.path, file.size, file.identity), FileSwapped);
    }
  }
}

class CollectTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string p(const std::string& rel) const { return (dir.path() / rel).string(); }
};

TEST_F(CollectTest, FolderYieldsFlatListWithRecordFields) {
  dir.write("root/b.txt", "bb");
  dir.write("root/A.txt", "a");
  dir.write("root/c/d.txt", "dddd");
  auto c = collect({p("root")});
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{p("root/A.txt"), p("root/b.txt"), p("root/c/d.txt")}));
  ASSERT_EQ(c.files.size(), 3u);
  EXPECT_EQ(c.files[2].name, "d.txt");
  EXPECT_EQ(c.files[2].size, 4);
  struct stat st {};
  ASSERT_EQ(stat(p("root/c/d.txt").c_str(), &st), 0);
  // A double cannot hold a present-day time to the nanosecond, hence the tolerance of a
  // microsecond.
  EXPECT_NEAR(c.files[2].modified, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9, 1e-6);
  std::set<std::string> ids;
  for (const auto& f : c.files) {
    // An id is 32 hexadecimal digits without hyphens, which puts the version digit at index 12.
    EXPECT_EQ(f.id.size(), 32u);
    EXPECT_EQ(f.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(f.id[12], '4');  // version 4
    ids.insert(f.id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(c.skipped.empty());
}

// A link the user names is reported with its reason; one met during a walk is left out silently.
// The broken link is reported as a link too, not passed over like a missing path.
TEST_F(CollectTest, LinksGivenAreReportedLinksFoundAreDropped) {
  dir.write("target.txt", "t");
  dir.write("other/inner.txt", "i");
  dir.write("root/real.txt", "r");
  fs::create_symlink(p("target.txt"), p("root/to_file"));
  fs::create_directory_symlink(p("other"), p("root/to_folder"));
  fs::create_symlink(p("target.txt"), p("file_link"));
  fs::create_directory_symlink(p("other"), p("folder_link"));
  fs::create_symlink(p("nowhere"), p("broken_link"));

  auto c = collect({p("root"), p("file_link"), p("folder_link"), p("broken_link")});
  EXPECT_EQ(paths_of(c), std::vector<std::string>{p("root/real.txt")});
  EXPECT_EQ(c.skipped, (std::vector<Skipped>{{"file_link", SKIP_LINK}, {"folder_link", SKIP_LINK},
                                             {"broken_link", SKIP_LINK}}));
}

// Only the empty file is reported: the missing path and the pipe leave no trace. The pipe has no
// writer, so a plain blocking open for reading would hang here. A .lnk name gets no special
// treatment.
TEST_F(CollectTest, EmptyMissingAndSpecialFiles) {
  dir.write("empty.txt", "");
  dir.write("shortcut.lnk", "not a link, a plain file");
  ASSERT_EQ(mkfifo(p("pipe").c_str(), 0600), 0);
  auto c = collect({p("empty.txt"), p("missing.txt"), p("pipe"), p("shortcut.lnk"), p("empty.txt")});
  EXPECT_EQ(paths_of(c), std::vector<std::string>{p("shortcut.lnk")});
  // The second mention of the empty file adds no second text.
  EXPECT_EQ(c.skipped, (std::vector<Skipped>{{"empty.txt", SKIP_EMPTY}}));
}

// A file keeps the place of its first mention: named before its folder it comes first, and the
// walk then adds only the others.
TEST_F(CollectTest, FolderAndFileInsideGivenTogetherYieldTheFileOnce) {
  dir.write("root/a.txt", "a");
  dir.write("root/b.txt", "b");
  auto folder_first = collect({p("root"), p("root/b.txt")});
  EXPECT_EQ(paths_of(folder_first), (std::vector<std::string>{p("root/a.txt"), p("root/b.txt")}));
  auto file_first = collect({p("root/b.txt"), p("root")});
  EXPECT_EQ(paths_of(file_first), (std::vector<std::string>{p("root/b.txt"), p("root/a.txt")}));
}

TEST_F(CollectTest, KnownPathsAreNotCollectedAgainInAnySpelling) {
  dir.write("sub/a.txt", "a");
  dir.write("sub/b.txt", "b");
  // Makes the relative spellings in the table refer to the temporary folder.
  InFolder here(dir.path());
  struct Row {
    std::string known;
    std::string given;
  };
  // Paths are compared by their folded text, not by asking the disk: sub/x in the last row does
  // not exist, yet the known path still matches.
  const Row rows[] = {
      {p("sub/a.txt"), "sub/a.txt"},                       // relative given
      {"sub/a.txt", p("sub/a.txt")},                       // relative known
      {p("sub/a.txt"), "sub/../sub/./a.txt"},              // dots
      {p("sub/a.txt"), dir.path().string() + "//sub//a.txt"},  // doubled separators
      {"./sub/x/../a.txt", "sub"},                         // found by a walk
  };
  for (const auto& r : rows) {
    auto c = collect({r.given}, {r.known});
    // Checks the name instead of expecting an empty list, because the last row walks the folder
    // and rightly finds b.txt.
    for (const auto& f : c.files) EXPECT_NE(f.name, "a.txt") << r.known << " vs " << r.given;
    EXPECT_TRUE(c.skipped.empty());
  }
  // Letter case matters here but not with Windows folding.
  EXPECT_EQ(collect({p("sub/a.txt")}, {p("SUB/A.TXT")}, System::other).files.size(), 1u);
  // With Windows folding both spellings are the same path, so nothing is left. The walk below
  // drops a.txt for the same reason and keeps b.txt.
  EXPECT_EQ(collect({p("sub/a.txt")}, {p("SUB/A.TXT")}, System::windows).files.size(), 0u);
  EXPECT_EQ(collect({p("sub")}, {p("SUB/A.TXT")}, System::windows).files.size(), 1u);
}

// Large trees are read in batches, on helper threads; nothing of that may
// show in the result: walk order, each file once, skips in place.
class CollectConcurrency : public CollectTest {};

TEST_F(CollectConcurrency, LargeTreeKeepsWalkOrderAcrossBatches) {
  constexpr int FOLDERS = 150, PER_FOLDER = 12;  // beyond one batch's folders and one thread's share
  for (int f = 0; f < FOLDERS; ++f) {
    for (int i = 0; i < PER_FOLDER; ++i) {
      // File 5 of each folder is empty, so every folder adds one skip between files that are kept.
      dir.write("root/d" + std::to_string(f) + "/f" + std::to_string(i), i == 5 ? "" : "x");
    }
  }
  // One path is already known and one file is also named on its own, so both filters are tried
  // across batches.
  std::string known = p("root/d77/f3");
  auto c = collect({p("root"), p("root/d3/f1")}, {known});

  std::vector<std::string> expected;
  // The expected order comes from walk() itself, since code point order puts d10 before d2.
  for (const auto& path : walk(p("root"))) {
    // The slash is part of the comparison, so only the name f5 matches.
    if (path != known && path.substr(path.size() - 3) != "/f5") expected.push_back(path);
  }
  // 150 folders with 11 filled files each, less the known one, make 1649.
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(FOLDERS * (PER_FOLDER - 1) - 1));
  EXPECT_EQ(paths_of(c), expected);
  ASSERT_EQ(c.skipped.size(), static_cast<std::size_t>(FOLDERS));
  for (const auto& s : c.skipped) EXPECT_EQ(s, (Skipped{"f5", SKIP_EMPTY}));
  std::set<std::string> ids;
  for (const auto& f : c.files) ids.insert(f.id);
  // Ids must stay unique even when the records are made on different threads.
  EXPECT_EQ(ids.size(), c.files.size());
}

// The working folder is passed in and the paths need not exist, so Windows rows can be checked on
// another system. Going up from the root stays at the root: "/../x" gives "/x".
TEST(PathKey, FoldsLexicallyPerSystem) {
  struct Row {
    std::string path;
    System system;
    std::string cwd;
    std::string key;
  };
  const Row rows[] = {
      {"a/./b//c/../d", System::other, "/home/u", "/home/u/a/b/d"},
      {"/../x", System::other, "/", "/x"},
      {"/A/B", System::other, "/", "/A/B"},
      // Windows compares names upper-cased by its own table.
      {"C:/Users/Ali/../Veli/Dosya.TXT", System::windows, "c:\\", "C:\\USERS\\VELI\\DOSYA.TXT"},
      {"Belge.pdf", System::windows, "D:\\Work", "D:\\WORK\\BELGE.PDF"},
      {"şey/Çay.txt", System::windows, "C:\\", "C:\\ŞEY\\ÇAY.TXT"},
  };
  for (const auto& r : rows) EXPECT_EQ(path_key(r.path, r.system, r.cwd), r.key) << r.path;
}

TEST_F(CollectTest, UnreadableEntriesAreReported) {
  test::as_unprivileged(dir.path(), [&] {
    dir.write("closed/inner.txt", "x");
    // Read permission without execute lets the names be listed, but not the entries be examined or
    // opened.
    fs::permissions(dir.path() / "closed", fs::perms::owner_read);  // listable, entries not readable
    // The same file comes from the walk and by name, and must be reported once.
    auto c = collect({p("closed"), p("closed/inner.txt")});
    fs::permissions(dir.path() / "closed", fs::perms::owner_all);
    EXPECT_TRUE(c.files.empty());
    EXPECT_EQ(c.skipped, (std::vector<Skipped>{{"inner.txt", SKIP_UNREADABLE}}));
  });
}

TEST(MimeType, FromTheTableByExtension) {
  // Covers the forms a line can take: a comment, a trailing comment, several extensions for a
  // type, and a type with none, which adds nothing.
  auto table = parse_mime_table(
      "# comment line\n"
      "application/pdf\t\tpdf\n"
      "text/plain  txt text  # trailing comment\n"
      "image/jpeg jpeg jpg\n"
      "application/x-other txt\n"
      "application/x-none\n");
  struct Row {
    std::string name;
    std::optional<std::string> type;
  };
  // Letter case in the extension is ignored. A name that only begins with a dot has no extension,
  // and one that ends with a dot has an empty one, so neither finds a type.
  const Row rows[] = {
      {"rapor.pdf", "application/pdf"},
      {"RAPOR.PDF", "application/pdf"},
      {"foto.Jpg", "image/jpeg"},
      {"notes.txt", "application/x-other"},  // the later line wins
      {"archive.tar.unknown", std::nullopt},
      {"README", std::nullopt},
      {".pdf", std::nullopt},
      {"trailing.", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(lookup_mime(table, r.name), r.type) << r.name;
}

TEST(MimeType, SystemTableKnowsCommonTypes) {
  // The lookup depends on the machine's own table, so without one the test is skipped and not
  // failed.
  if (!fs::exists("/etc/mime.types")) GTEST_SKIP() << "no system table";
  EXPECT_EQ(mime_type(LocalFile{"x/a.PDF", "a.PDF", 1, 0, "id", {}}), "application/pdf");
  EXPECT_EQ(mime_type_of_name("file.no-such-extension"), std::nullopt);
}

}  // namespace
}  // namespace norv
