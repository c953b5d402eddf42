/*
 * Checks the file helpers on real temporary directories, and the stack and sorting helpers on
 * small fixed lists. Questions that depend on the user or the process are put to a forked child,
 * which reports through its exit status. The child leaves with _exit, so it does not run the
 * parent's destructors and remove the shared directory.
 */
#include "util/io.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testsupport.h"
#include "util/stack.h"

namespace qel::util {
namespace {

using qel::testing::TempDir;

TEST(IsFileExist, OnlyAMissingPathIsMissing) {
  TempDir dir;
  std::filesystem::create_directory(dir / "locked");
  qel::testing::WriteFile(dir / "locked" / "inside", "x");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "locked").c_str(), 0000);

  // Root passes every permission check; ask as an ordinary user.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped first, because an ordinary user may no longer change it. Exit code 100
    // marks a failed drop and cannot be confused with the check bits, which add up to at most 15.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(100);
    int bad = 0;
    if (!IsFileExist((dir / "locked" / "inside").string())) bad |= 1;   // permission denied
    if (!IsFileExist((dir / "locked" / "nothing").string())) bad |= 2;  // cannot tell: exists
    if (IsFileExist((dir / "absent").string())) bad |= 4;
    if (!IsFileExist(dir.path().string())) bad |= 8;
    _exit(bad);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod((dir / "locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PidFile, HoldsPidLocksOutSecondOwnerAndSurvivesUnlock) {
  TempDir dir;
  std::string path = (dir / "qel-networkd.pid").string();
  // The old content is longer than any pid, so a missing truncation would leave a tail behind.
  qel::testing::WriteFile(path, "99999999999\nold content\n", 0600);

  auto fd = LockPidFile(path);
  ASSERT_TRUE(fd) << fd.error().text;
  EXPECT_EQ(qel::testing::ReadFile(path), std::to_string(::getpid()));

  // flock belongs to the open file, not the process, so a second open conflicts even within the
  // same process.
  auto second = LockPidFile(path);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text.find("lock " + path), std::string::npos) << second.error().text;
  EXPECT_EQ(qel::testing::ReadFile(path), std::to_string(::getpid()));  // untouched

  // Another process is locked out as well.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(LockPidFile(path) ? 1 : 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  UnlockPidFile(*fd);
  EXPECT_TRUE(IsFileExist(path));
  auto again = LockPidFile(path);
  ASSERT_TRUE(again) << again.error().text;
  UnlockPidFile(*again);
}

TEST(PidFile, CreatedWithMode0644) {
  TempDir dir;
  std::string path = (dir / "new.pid").string();
  // Fixes the umask for a predictable result: 022 takes nothing away from 0644.
  mode_t old = ::umask(022);
  auto fd = LockPidFile(path);
  ::umask(old);
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  UnlockPidFile(*fd);

  auto missing_dir = LockPidFile((dir / "no" / "such.pid").string());
  EXPECT_FALSE(missing_dir);
}

TEST(Stack, LastInFirstOut) {
  Stack<std::string> s(4);
  EXPECT_FALSE(s.Pop());
  s.Push("a");
  s.Push("b");
  s.Push("c");
  EXPECT_EQ(s.Pop(), "c");
  // A push after a pop lands on top of what is left, so "d" comes out before "b".
  s.Push("d");
  EXPECT_EQ(s.Pop(), "d");
  EXPECT_EQ(s.Pop(), "b");
  EXPECT_EQ(s.Pop(), "a");
  EXPECT_FALSE(s.Pop());
  EXPECT_TRUE(s.Empty());
}

TEST(SortedLists, BisectionAndNameOrder) {
  // Plain byte order, as bisection needs: "ppp10" stands before "ppp2". A mere prefix such as
  // "ppp" is no match.
  std::vector<std::string> list = {"eth0", "ppp1", "ppp10", "ppp2", "wan1"};
  struct Case {
    std::string target;
    int want;
  } cases[] = {{"eth0", 0}, {"ppp10", 2}, {"wan1", 4}, {"ppp3", -1}, {"", -1}, {"zzz", -1}, {"ppp", -1}};
  for (auto& c : cases) EXPECT_EQ(IndexInSortedStrings(c.target, list), c.want) << c.target;
  EXPECT_EQ(IndexInSortedStrings("a", {}), -1);

  std::vector<std::string> names = {"wan10", "ppp2", "wan2", "wan1", "eth0", "ppp10", "w", "\xff", "a"};
  std::sort(names.begin(), names.end(), SortedStringWithNumber{});
  // Shorter names come first and equal lengths go by byte value, which puts "wan2" before "wan10"
  // but also "wan1" before "ppp10". The byte 0xff sorts after "w", so bytes compare as unsigned.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "w", "\xff", "eth0", "ppp2", "wan1", "wan2", "ppp10", "wan10"}));

  std::vector<uint32_t> nums = {4112, 17, 4294967295u, 0, 17};
  SortedUint(nums);
  EXPECT_EQ(nums, (std::vector<uint32_t>{0, 17, 17, 4112, 4294967295u}));
}

}  // namespace
}  // namespace qel::util
