/*
 * Exercises the size-based log sink against real files in a temporary directory. The fixture
 * supplies the options and a clock it controls; tests that write then read the directory back,
 * unpack the rotated files and compare the joined content with what went in. Compression and
 * clean-up run in the background, so these tests call WaitIdle before they look at rotated files.
 */
#include "util/rotating_file.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>

#include "support/testsupport.h"

namespace qel::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::TempDir;

// timegm reads the fields as UTC, so the result does not depend on the machine's time zone. struct
// tm counts years from 1900 and months from 0: March 2024 goes in as 124 and 2.
std::chrono::system_clock::time_point Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// An unopenable file gives a marker text, so a missing backup shows up in the comparison instead
// of reading as empty. gzread passes a file without a gzip header through unchanged, so matching
// content alone does not prove compression.
std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// A log directory with a clock that moves one second per reading, so every
// rotation gets its own time stamp. The writer and the sink's background task
// both read the clock.
class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileSink::Options Opts(uint64_t max_bytes, int backups) {
    RotatingFileSink::Options o;
    o.max_bytes = max_bytes;
    o.max_backups = backups;
    // The lambda captures the fixture, so a sink holding these options must be destroyed first;
    // the tests keep their sinks local for that.
    o.now = [this] {
      std::lock_guard lk(clock_mu_);
      return now_ += 1s;
    };
    return o;
  }
  std::string LogPath() const { return (dir_ / "qel-network.log").string(); }
  // Rotated files, oldest first (the stamp sorts as text).
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename() != "qel-network.log") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The clock's reading, without moving it.
  std::chrono::system_clock::time_point Current() {
    std::lock_guard lk(clock_mu_);
    return now_;
  }
  // Gives 102 bytes: 11 up to the second space, 90 x and the newline. Ten lines (1020 bytes) fit
  // under a limit of 1024, an eleventh does not.
  static std::string Line(int i) { return fmt::format("line {:05} {}\n", i, std::string(90, 'x')); }

  TempDir dir_;
  std::mutex clock_mu_;
  std::chrono::system_clock::time_point now_ = Utc(2024, 3, 5, 7, 8, 9);
};

TEST_F(RotatingFileTest, BackupNameCarriesUtcStamp) {
  RotatingFileSink sink(LogPath(), Opts(1024, 10));
  EXPECT_EQ(sink.BackupName(Utc(2024, 3, 5, 7, 8, 9) + 42ms),
            (dir_ / "qel-network-2024-03-05T07-08-09.042.log").string());
}

TEST_F(RotatingFileTest, RotatesBySizeCompressesAndLosesNothing) {
  const int lines = 60;  // 100 bytes each: about 6 rotations at 1 KiB
  {
    RotatingFileSink sink(LogPath(), Opts(1024, 100));
    for (int i = 0; i < lines; ++i) sink.Write(Line(i));
    sink.WaitIdle();
    EXPECT_LE(fs::file_size(LogPath()), 1024u);
  }
  std::regex name(R"(qel-network-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  std::string all;
  auto backups = Backups();
  // Sixty lines fill six files of ten, and the last of them is still the current file, which
  // leaves five backups.
  ASSERT_GE(backups.size(), 5u);
  for (auto& b : backups) {
    EXPECT_TRUE(std::regex_match(b.filename().string(), name)) << b;
    std::string content = Gunzip(b);
    EXPECT_LE(content.size(), 1024u) << b;
    all += content;
  }
  all += qel::testing::ReadFile(LogPath());
  std::string want;
  for (int i = 0; i < lines; ++i) want += Line(i);
  EXPECT_EQ(all, want);
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackups) {
  {
    RotatingFileSink sink(LogPath(), Opts(1024, 3));
    for (int i = 0; i < 100; ++i) sink.Write(Line(i));
    sink.WaitIdle();
  }
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  // The newest backup ends just before the current file begins.
  std::string current = qel::testing::ReadFile(LogPath());
  std::string newest = Gunzip(backups.back());
  ASSERT_FALSE(current.empty());
  int first_current = std::stoi(current.substr(5, 5));
  EXPECT_TRUE(newest.ends_with(Line(first_current - 1)));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanMaxAgeAndFinishesLeftovers) {
  RotatingFileSink probe(LogPath(), Opts(1024, 10));
  // Opts leaves max_age at its default of 28 days, so the 40-day-old backup is due for removal and
  // the 10-day-old one must stay.
  std::string old_name = probe.BackupName(Current() - 40 * 24h);
  std::string recent_name = probe.BackupName(Current() - 10 * 24h);
  qel::testing::WriteFile(old_name + ".gz", "old");
  qel::testing::WriteFile(recent_name, "recent uncompressed\n");  // left by a crash before compression
  qel::testing::WriteFile(dir_ / "unrelated.log", "keep me");
  qel::testing::WriteFile(LogPath(), "earlier run\n");

  probe.Write("x\n");
  ASSERT_TRUE(probe.Rotate());
  probe.WaitIdle();

  EXPECT_FALSE(fs::exists(old_name + ".gz"));
  EXPECT_FALSE(fs::exists(recent_name));
  EXPECT_EQ(Gunzip(recent_name + ".gz"), "recent uncompressed\n");
  EXPECT_EQ(qel::testing::ReadFile(dir_ / "unrelated.log"), "keep me");
  EXPECT_EQ(qel::testing::ReadFile(LogPath()), "");
  EXPECT_EQ(Backups().size(), 3u);  // recent, the rotated one, unrelated.log
}

TEST_F(RotatingFileTest, RotationsInTheSameMillisecondDoNotOverwrite) {
  // Two lines take 204 bytes, over the limit of 200, so each line after the first forces a
  // rotation: seven backups sharing one time stamp. The joined text matches only if their names
  // differ and also sort in the order of writing.
  RotatingFileSink::Options o = Opts(200, 10);
  o.now = [] { return Utc(2024, 1, 1, 0, 0, 0); };  // a stopped clock
  {
    RotatingFileSink sink(LogPath(), o);
    for (int i = 0; i < 8; ++i) sink.Write(Line(i));
    sink.WaitIdle();
  }
  std::string all;
  for (auto& b : Backups()) all += Gunzip(b);
  all += qel::testing::ReadFile(LogPath());
  std::string want;
  for (int i = 0; i < 8; ++i) want += Line(i);
  EXPECT_EQ(all, want);
}

TEST_F(RotatingFileTest, CreatesTheDirectoryAndAppendsToAnExistingFile) {
  std::string nested = (dir_ / "var" / "log" / "qel.log").string();
  {
    RotatingFileSink sink(nested, Opts(1 << 20, 10));
    sink.Write("one\n");
  }
  {
    RotatingFileSink sink(nested, Opts(1 << 20, 10));
    sink.Write("two\n");
  }
  EXPECT_EQ(qel::testing::ReadFile(nested), "one\ntwo\n");
}

}  // namespace
}  // namespace qel::util
