// The upload engine's pieces that need no service: time stamps, addresses,
// back-off, the byte counter, part bodies and the worker pool.

#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "send/parts.hpp"
#include "test_support.hpp"
#include "send/uploader.hpp"

namespace norv {
namespace {

// 2026-11-05 10:20:30 UTC
constexpr double NOV_5 = 1793874030.0;

// iso writes UTC with three fraction digits, and expiry_from gives the same form after adding
// whole days. Zero days therefore checks the plain format, while 30 days from 5 November crosses
// the month end to 5 December.
TEST(TimeStamps, IsoAndExpiryTable) {
  struct Case {
    double seconds;
    int days;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {NOV_5 + 0.123456, 30, "2026-12-05T10:20:30.123Z"},
      {NOV_5 + 0.9999, 0, "2026-11-05T10:20:30.999Z"},  // truncated, never rounded up to the next second
      {NOV_5, 7, "2026-11-12T10:20:30.000Z"},
      {951782400.5, 0, "2000-02-29T00:00:00.500Z"},  // leap day
      {1798761599.0, 0, "2026-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expiry_from(c.seconds, c.days), c.text) << c.seconds << " + " << c.days;
  }
  EXPECT_EQ(iso(NOV_5 + 0.123456), "2026-11-05T10:20:30.123Z");
}

// The offset is taken off to reach UTC: 12:20:30+02:00 and 07:50:30-02:30 both come out as
// 10:20:30Z. The fraction may be absent or have three or six digits.
TEST(TimeStamps, ParseIsoAcceptsTheServiceFormsAndOffsets) {
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {
      {"2026-11-05T10:20:30.123Z", NOV_5 + 0.123},
      {"2026-11-05T10:20:30Z", NOV_5},
      {"2026-11-05T10:20:30.123456Z", NOV_5 + 0.123456},
      {"2026-11-05T12:20:30+02:00", NOV_5},
      {"2026-11-05T07:50:30.000-02:30", NOV_5},
      {"1970-01-01T00:00:00.000Z", 0},
  };
  // Near 1.8e9 a double moves in steps of about 0.24 microseconds, so fractions can't be compared
  // exactly; 1e-6 allows about four steps.
  for (const auto& c : cases) EXPECT_NEAR(parse_iso(c.text), c.seconds, 1e-6) << c.text;
  // The round trip of what the engine itself writes.
  EXPECT_NEAR(parse_iso(iso(NOV_5 + 0.25)), NOV_5 + 0.25, 1e-6);
}

// The expected value comes from mktime, so the test holds in whatever time zone the machine uses.
TEST(TimeStamps, ParseIsoWithoutOffsetIsLocalTime) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 126 and 10 mean November 2026.
  tm.tm_year = 126;
  tm.tm_mon = 10;
  tm.tm_mday = 5;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  // A negative tm_isdst lets mktime work out whether summer time applies. Left at 0, it would
  // claim standard time and could shift the result in zones that have summer time in November.
  tm.tm_isdst = -1;
  EXPECT_NEAR(parse_iso("2026-11-05T10:20:30.500"), static_cast<double>(std::mktime(&tm)) + 0.5, 1e-6);
}

// Apart from the first two, each text is close to valid and breaks one rule, such as a missing
// time, month 13, 30 February, hour 24, a two-digit fraction or an offset without its colon.
// Failure is an exception because 0 is itself a valid time.
TEST(TimeStamps, ParseIsoRejectsWhatIsNotADateAndTime) {
  for (const char* text : {"", "soon", "2026-11-05", "2026-13-05T10:20:30Z", "2026-02-30T10:20:30Z",
                           "2026-11-05T24:00:00Z", "2026-11-05T10:20:30.12Z", "2026-11-05T10:20:30+0200",
                           "2026-11-05T10:20:30Zjunk", "2026/11/05T10:20:30Z"}) {
    EXPECT_THROW((void)parse_iso(text), std::invalid_argument) << text;
  }
}

// A URL with a leading slash takes only scheme, host and port from the base. Trailing slashes on
// the base are dropped so that none is doubled, and the query comes through unchanged.
TEST(PartAddresses, AbsolutePartUrlTable) {
  struct Case {
    const char* base;
    const char* url;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:8080", "/storage/p/1?expires=9&sig=ab", "http://127.0.0.1:8080/storage/p/1?expires=9&sig=ab"},
      {"https://svc.example:8443///", "/s/2", "https://svc.example:8443/s/2"},
      {"https://svc.example/api/v1", "/s/2?x=1", "https://svc.example/s/2?x=1"},  // the path is replaced
      {"https://svc.example", "https://bucket.store.example/k?X-Sig=1", "https://bucket.store.example/k?X-Sig=1"},
      {"https://svc.example", "relative/k", "relative/k"},  // only a leading "/" is resolved
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_part_url(c.base, c.url), c.expected) << c.base << " " << c.url;
}

// Attempts 0 and 1 share a base of 1 second; after that it doubles, and attempt 6, which would
// give 32, is held at 30. The function's result multiplies the base, so 1.0 shows the base itself
// and 0.75 turns the 4 seconds of attempt 3 into 3.
TEST(Backoff, BaseDoublesUpToThirtySeconds) {
  const double bases[] = {1, 1, 2, 4, 8, 16, 30, 30, 30};  // attempts 0..8
  auto one = [] { return 1.0; };
  for (int attempt = 0; attempt < 9; ++attempt) EXPECT_DOUBLE_EQ(backoff_seconds(attempt, one), bases[attempt]);
  EXPECT_DOUBLE_EQ(backoff_seconds(3, [] { return 0.75; }), 3.0);
}

// Attempt 5 has a base of 16 seconds, so a quarter either way gives 12 up to, but not including,
// 20. The last two checks need draws below 13 and above 19, which an evenly spread jitter is
// practically certain to give in 2000 tries.
TEST(Backoff, DefaultJitterStaysWithinAQuarterOfTheBase) {
  double low = 100, high = 0;
  for (int i = 0; i < 2000; ++i) {
    double wait = backoff_seconds(5);
    low = std::min(low, wait);
    high = std::max(high, wait);
  }
  EXPECT_GE(low, 12.0);
  EXPECT_LT(high, 20.0);
  EXPECT_LT(low, 13.0);   // it really varies
  EXPECT_GT(high, 19.0);
}

// The sum is clamped at every add and the excess is forgotten: 60 + 60 stops at 100, so taking 30
// away leaves 70, not 90. An add of 0 is reported too.
TEST(ProgressCounter, ClampsAndReportsEveryChange) {
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  Progress p(100, [&](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); });
  p.add(0);
  p.add(60);
  p.add(60);
  p.add(-30);
  p.add(-500);
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{0, 100}, {60, 100}, {100, 100}, {70, 100},
                                                                        {0, 100}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(p.done(), 0);
}

// Each thread adds 3 before it takes 1 away, so the running sum can't fall below 0, and it stays
// far under the total of 1,000,000. Neither clamp can therefore hide a lost update.
TEST(ProgressCounterConcurrency, AddsFromManyThreadsAreWhole) {
  std::atomic<int> calls{0};
  Progress p(1'000'000, [&](std::int64_t, std::int64_t) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        p.add(3);
        p.add(-1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // A round nets 2 bytes and also makes 2 calls, which is why both checks expect 40,000.
  EXPECT_EQ(p.done(), 4 * 5000 * 2);
  EXPECT_EQ(calls.load(), 4 * 5000 * 2);
}

// Parts count from 1 and the last holds what is left: a size of 10 in parts of 4 leaves 2 for part
// 3. A size of 12 divides evenly, so part 3 must be a full 4 and not 0.
TEST(FileStateParts, PartBytesOfTheLastPart) {
  struct Case {
    std::int64_t size, part_size;
    int n;
    std::int64_t bytes;
  } cases[] = {{10, 4, 1, 4}, {10, 4, 3, 2}, {12, 4, 3, 4}, {1, 8, 1, 1}};
  for (const auto& c : cases) {
    FileState s;
    // part_bytes gets the file size through this pointer, so it has to be set before the call.
    s.file = std::make_shared<const LocalFile>(LocalFile{"x", "x", c.size, 0, "id", {}});
    s.part_size = c.part_size;
    EXPECT_EQ(s.part_bytes(c.n), c.bytes) << c.size << "/" << c.part_size << " #" << c.n;
  }
}

// gtest builds a fresh fixture for each test, so a test that changes the file's time can't affect
// the next one.
class PartBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_.resize(700'000);
    // The pattern repeats every 251 bytes, which doesn't divide the read cap of 262,144, so a
    // slice shifted by one capped read would not compare equal.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 131 + 7) % 251);
    path_ = dir_.write("data.bin", content_).string();
  }
  test::TempDir dir_;
  std::string content_;
  std::string path_;
};

// The buffer is larger than the cap, so the cap alone sets the read sizes: 600,000 is twice
// 262,144 plus 75,712. A return of 0 marks the end of the slice and stops the loop.
TEST_F(PartBodyTest, StreamsExactlyItsSliceInCappedReads) {
  std::vector<std::size_t> reads;
  PartBody body(path_, 100'000, 600'000, [&](std::size_t n) { reads.push_back(n); }, [] { return false; });
  EXPECT_EQ(body.length(), 600'000);
  std::string got;
  std::vector<char> buffer(1 << 20);
  while (std::size_t n = body.read_into(buffer.data(), buffer.size())) got.append(buffer.data(), n);
  EXPECT_EQ(got, content_.substr(100'000, 600'000));
  const std::vector<std::size_t> expected = {262144, 262144, 75712};
  EXPECT_EQ(reads, expected);
  EXPECT_EQ(body.read(), "");
}

// The reads share one position. After 10 and 262,144 bytes the last big read starts at 262,154 and
// brings the remaining 37,846, stopping at the slice's end although the file is longer.
TEST_F(PartBodyTest, ReadAmountsTable) {
  PartBody body(path_, 0, 300'000, {}, [] { return false; });
  EXPECT_EQ(body.read(10), content_.substr(0, 10));
  EXPECT_EQ(body.read(500'000).size(), 262144u);  // capped
  EXPECT_EQ(body.read(-1), content_.substr(262154, 300'000 - 262154));  // all that is left
  EXPECT_EQ(body.read(5), "");
}

// A link at the path is never followed, whatever it points at.
TEST_F(PartBodyTest, ALinkIsNotOpened) {
  // The link leads to the valid data file, so the refusal has to come from its being a link.
  const auto link = std::filesystem::path(path_).parent_path() / "link";
  std::filesystem::create_symlink(path_, link);
  EXPECT_THROW(PartBody(link.string(), 0, 10, {}, {}), FileReadError);
}

// Only 50,000 of the 100,000 bytes exist after offset 650,000. The constructor accepts this, and
// the read throws instead of handing over a short part.
TEST_F(PartBodyTest, AFileShorterThanItsPartFailsAsAFileReadFailure) {
  PartBody body(path_, 650'000, 100'000, {}, [] { return false; });
  EXPECT_THROW((void)body.read(-1), FileReadError);
}

// The stamp carries the size, time and identity found by collect. They are compared when the body
// opens the file and again when the slice has been read to its end.
TEST_F(PartBodyTest, AFileThatNoLongerMatchesItsRecordFails) {
  namespace fs = std::filesystem;
  const auto listed = collect({path_}).files.at(0);
  const FileStamp stamp{listed.size, listed.modified, listed.identity};
  {
    PartBody body(path_, 0, 300'000, {}, [] { return false; }, stamp);  // unchanged: reads through
    // A read of -1 isn't bound by the cap: all 300,000 bytes come back in one string.
    EXPECT_EQ(body.read(-1), content_.substr(0, 300'000));
  }
  // Changed before the body opens its handle.
  EXPECT_THROW(PartBody(path_, 0, 10, {}, {}, FileStamp{listed.size + 1, listed.modified, {}}), FileReadError);
  EXPECT_THROW(PartBody(path_, 0, 10, {}, {}, FileStamp{listed.size, listed.modified - 1, {}}), FileReadError);
  // Another file under its name, with the same size and time: not the listed one.
  ASSERT_TRUE(listed.identity.known());
  // Size and time still match here, so the altered inode alone has to cause the failure.
  auto other = listed.identity;
  ++other.inode;
  EXPECT_THROW(PartBody(path_, 0, 10, {}, {}, FileStamp{listed.size, listed.modified, other}), FileReadError);
  // Rewritten while the body is read: its end sees it.
  PartBody body(path_, 0, 300'000, {}, [] { return false; }, stamp);
  (void)body.read(1000);
  fs::last_write_time(path_, fs::last_write_time(path_) + std::chrono::seconds(3));
  EXPECT_THROW((void)body.read(-1), FileReadError);
}

// The stop test is asked before bytes are counted, so the cancelled read adds nothing and the
// count stays at 1000.
TEST_F(PartBodyTest, StopTestEndsTheNextReadWithCancelled) {
  bool stop = false;
  std::size_t counted = 0;
  PartBody body(path_, 0, 600'000, [&](std::size_t n) { counted += n; }, [&] { return stop; });
  (void)body.read(1000);
  stop = true;
  EXPECT_THROW((void)body.read(1000), Cancelled);
  EXPECT_EQ(counted, 1000u);
}

TEST_F(PartBodyTest, MissingFileFailsAsAFileReadFailure) {
  EXPECT_THROW(PartBody((dir_.path() / "gone").string(), 0, 10, {}, {}), FileReadError);
}

// An exception in a task comes back as that task's failure, and the other seven still deliver
// their values. One wait may return only some of the results, hence the loop until every id has
// been seen.
TEST(PartPoolConcurrency, WorkersAreNamedAndResultsAndFailuresComeBack) {
  PartPool pool("norv-part", CONCURRENCY);
  std::set<int> ids;
  for (int i = 0; i < 8; ++i) {
    ids.insert(pool.submit([i]() -> std::string {
      if (i == 5) throw std::runtime_error("five");
      return current_thread_name();
    }));
  }
  std::set<std::string> names;
  int failures = 0;
  std::set<int> seen;
  while (seen.size() < ids.size()) {
    for (auto& f : pool.wait_finished(std::chrono::seconds(5))) {
      seen.insert(f.id);
      if (f.failure) ++failures;
      else names.insert(f.value);
    }
  }
  EXPECT_EQ(failures, 1);
  // The prefix has 10 characters, so a length of 11 leaves exactly one for the worker's suffix.
  for (const auto& name : names) EXPECT_TRUE(name.rfind("norv-part_", 0) == 0 && name.size() == 11) << name;
  pool.close();
}

// With a single worker, the first task blocks on release and so keeps the second one in the queue.
TEST(PartPoolConcurrency, BoundedWaitAndWithdrawnTasksNeverRun) {
  Event begun, release;
  std::atomic<int> ran{0};
  PartPool pool("norv-part", 1);
  pool.submit([&] {
    begun.set();
    release.wait();
    ++ran;
    return std::string("first");
  });
  pool.submit([&] {
    ++ran;
    return std::string("second");
  });
  EXPECT_TRUE(pool.wait_finished(std::chrono::milliseconds(20)).empty());  // nothing finished: the wait ends
  ASSERT_TRUE(begun.wait_for(std::chrono::seconds(10)));  // the worker holds the first task
  // The order matters: withdrawing before the first task had begun could remove that one too, and
  // close would wait forever if release were set after it.
  pool.withdraw_pending();
  release.set();
  pool.close();  // waits for the begun task
  EXPECT_EQ(ran.load(), 1);
  // A finished result outlives close and can be collected without waiting; the withdrawn task
  // leaves no entry.
  auto left = pool.wait_finished(std::chrono::milliseconds(0));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].value, "first");
}

}  // namespace
}  // namespace norv
