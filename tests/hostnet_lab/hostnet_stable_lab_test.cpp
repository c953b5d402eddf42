// Lines that come up and stay up prove their configuration good, and no
// number of calm passes rolls it back: both when the connectivity checks
// have run before the passes that judge it (lines posted to a running
// daemon) and when they have not (a restart, whose first pass comes before
// any check).
#include <gtest/gtest.h>

#include "hostnet_lab/lines_lab.h"

namespace qel::testing {
namespace {

using std::chrono::seconds;

constexpr const char* kLastGood = "/opt/zuno/qel-network/data/last-good-config.json";

class HostNetStableLab : public LinesLab {
 protected:
  static void SetUpTestSuite() { StartLines("qel-hostnet-stable"); }
  static void TearDownTestSuite() { StopLines(); }
  void SetUp() override { ASSERT_TRUE(lab_ && lab_->IsUp()); }
};

TEST_F(HostNetStableLab, PostedLinesAreRecordedAsGood) {
  std::string why;
  ASSERT_TRUE(LinesUp(seconds(120), seconds(3), &why)) << why;
  EXPECT_TRUE(WaitFor([] { return !ReadFile(lab_->BoxPath(kLastGood)).empty(); }, seconds(4 * kPassSeconds)))
      << lab_->DaemonLog();
  std::string log = lab_->DaemonLog();
  EXPECT_EQ(Count(log, "this is good config"), 1u);
  EXPECT_NE(ReadFile(lab_->BoxPath(kLastGood)).find("02:99:10:00:00:04"), std::string::npos);
}

TEST_F(HostNetStableLab, TwentyFivePassesAfterARestartKeepTheLines) {
  ASSERT_EQ(lab_->StopDaemon(), 0);
  std::filesystem::remove(lab_->BoxPath(kLastGood));
  ASSERT_TRUE(StartDaemon()) << lab_->DaemonLog();
  std::string passes = NextPasses(0, 25, seconds(30 * (kPassSeconds + 2)));
  ASSERT_FALSE(passes.empty()) << "no 25 passes\n" << lab_->DaemonLog();
  // The first pass came before any connectivity check: it found the
  // lines' connectivity still unknown.
  size_t first = passes.find("TREE COMPARE RESULT");
  size_t firstEnd = passes.find("reconcile count:", first);
  EXPECT_NE(passes.substr(first, firstEnd - first).find("ipv4conn"), std::string::npos)
      << passes.substr(first, firstEnd - first);
  EXPECT_EQ(Text(Operations(passes)), "") << "a restart over running lines changes nothing on the host";
  EXPECT_EQ(Count(passes, "this is good config"), 1u);
  EXPECT_FALSE(ReadFile(lab_->BoxPath(kLastGood)).empty());
  EXPECT_EQ(Count(lab_->DaemonLog(), "rollback"), 0u);
  std::string why;
  EXPECT_TRUE(LinesUp(seconds(10), seconds(0), &why)) << why;
}

}  // namespace
}  // namespace qel::testing
