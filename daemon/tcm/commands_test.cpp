// The container-link maintenance commands of qel-networkd: each runs one
// script action with the operator's arguments; a failing script ends the
// command with status 1 and its error on standard error. The script's tools
// are the stand-ins of testdata/stub_tools.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/cmd.h"

namespace qel::tcm {
namespace {

namespace fs = std::filesystem;

// Runs the real qel-networkd binary against stub tools. Each test gets a fresh temporary directory
// that holds the links to the stub, the state it is pointed at and the file of recorded calls, so
// no test sees the calls of another.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tcm-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"bin", "inspect", "tc", "qdisc", "addr", "link"}) fs::create_directories(dir_ / d);
    const char* src = std::getenv("QEL_SOURCE_DIR");
    fs::path stub = fs::path(src ? src : QEL_TEST_SOURCE_DIR) / "daemon/tcm/testdata/stub_tools.sh";
    // One script stands behind all six names.
    for (const char* t : {"docker", "ip", "tc", "sysctl", "ss", "nsenter"}) fs::create_symlink(stub, dir_ / "bin" / t);
    std::ofstream(dir_ / "tc/eth0")
        << "filter protocol ip pref 1 u32 chain 0 fh 1::50 order 80 key ht 1 bkt 0 terminal flowid not_in_hw \n"
           "  match 00001f90/0000ffff at nexthdr+0\n"
           "\taction order 1: mirred (Egress Redirect to device v2eth0) stolen\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  util::CmdResult Run(std::vector<std::string> args) {
    const char* bin = std::getenv("QEL_BIN_DIR");
    // Without QEL_BIN_DIR the path is relative, so the test then has to be started from the
    // directory that holds build/bin.
    args.insert(args.begin(), (fs::path(bin ? bin : "build/bin") / "qel-networkd").string());
    // The stub directory comes first in PATH, so a tool looked up by name is found there before
    // the system's own.
    return util::RunArgv(args, {.env = std::vector<std::string>{"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
                                                                "STUB_STATE=" + dir_.string(),
                                                                "TCM_NSENTER=" + (dir_ / "bin/nsenter").string()},
                                .timeout = std::chrono::seconds(60)});
  }
  // Gives an empty string when the file does not exist, so a test can also search it when no call
  // was recorded.
  std::string Calls() {
    std::ifstream in(dir_ / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(Commands, ListRulesRunsTheListRuleAction) {
  auto r = Run({"list-rules", "eth0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Calls().find("tc filter show dev eth0 parent ffff:"), std::string::npos) << Calls();
  EXPECT_NE(r.err.find("========================== eth0 ======================="), std::string::npos) << r.err;
  // The number 50 comes from the filter handle 1::50 written in SetUp, and port 8080 is its match
  // value 1f90 in decimal.
  EXPECT_NE(r.err.find("50\t TCP REDIRECT PORT: 00001f90(8080), ACTION:"), std::string::npos) << r.err;
}

TEST_F(Commands, FailingScriptEndsWithStatusOneAndItsError) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // The hostile-looking name must come back in the message as typed, which shows that no shell
  // expanded it on the way.
  const Case cases[] = {
      {{"list-rules"}, "net dev is not specified"},
      {{"set-link-up", "$(reboot)", "eth0"}, "invalid box name: $(reboot)"},
      {{"set-link-down", "0123abcd", "eth0", "9"}, "invalid box id: 9"},
      {{"expose-ports", "0123abcd"}, "exit status 1"},
      // Options after the box name pass through to the script as arguments.
      {{"set-link-up", "0123abcd", "-rf"}, "invalid device name: -rf"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
    // Bad arguments have to be refused before tc is run.
    EXPECT_EQ(Calls().find("tc "), std::string::npos) << Calls();
  }
}

}  // namespace
}  // namespace qel::tcm
