#pragma once
// The full-kernel lab shared by every case of kernel_lab_test: one
// user-mode Linux guest, brought up once for the whole run (each boot costs
// about a minute) and taken down when the run ends.
//   ISP 1 serves DHCPv4 on VLAN 10, ISP 2 on VLANs 20 (outer) and 30 (inner),
//   ISP 3 runs a PPPoE access concentrator (accounts user3 / pass3) and has
//   the static gateway 10.99.3.1 on its plain port.
// Cases that start the daemon stop it again; cases that add devices or
// units in the box remove them, so the order of the cases does not matter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/lab.h"

namespace qel::testing {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class KernelLab : public ::testing::Test {
 public:
  // Called once, after the last case (see kernel_lab_test.cpp).
  static void TakeDown() {
    delete lab_;
    lab_ = nullptr;
  }

 protected:
  static void SetUpTestSuite() {
    if (lab_ || !missing_.empty()) return;  // one lab for every suite
    setenv("QEL_LAB_KERNEL", "uml", 1);
    if (!std::getenv("QEL_LAB_NAME")) setenv("QEL_LAB_NAME", "qel-kern", 1);
    if (RunCommand({"sh", "-c", "command -v linux.uml"}).status != 0) {
      missing_ = "no linux.uml: install the user-mode-linux package (scripts/install-deps.sh)";
      return;
    }
    lab_ = new Lab();
    // A lab left by a run that was killed is not reused: its daemon, units
    // and sessions would still be there.
    (void)lab_->Down();
    ASSERT_TRUE(lab_->Up(3, "1", "", "1:10,2:20.30", "3"));
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_;
    ASSERT_TRUE(lab_ && lab_->IsUp());
  }

  static std::string Box(const std::string& command) { return lab_->Exec(command).out; }
  // Runs `command` with "{}" replaced by each name, all in one command in
  // the box (each command costs seconds in the guest); output per name.
  static std::map<std::string, std::string> PerName(const std::string& command,
                                                    const std::vector<std::string>& names) {
    std::string script;
    for (const auto& n : names) {
      std::string c = command;
      for (auto at = c.find("{}"); at != std::string::npos; at = c.find("{}", at + n.size())) c.replace(at, 2, n);
      script += "echo '@@@ " + n + "'; " + c + " 2>&1; ";
    }
    std::string all = Box(script);
    std::map<std::string, std::string> out;
    for (size_t at = all.find("@@@ "); at != std::string::npos;) {
      size_t nl = all.find('\n', at);
      if (nl == std::string::npos) break;
      size_t next = all.find("@@@ ", nl);
      out[all.substr(at + 4, nl - at - 4)] = all.substr(nl + 1, next == std::string::npos ? std::string::npos : next - nl - 1);
      at = next;
    }
    return out;
  }
  static bool BoxOk(const std::string& command) { return lab_->Exec(command).status == 0; }
  static json Data(const std::string& path) {
    auto r = lab_->Request("GET", path);
    if (r.status != 200) return json();
    auto j = json::parse(r.body, nullptr, false);
    return j.is_discarded() ? json() : j["data"];
  }

  inline static Lab* lab_ = nullptr;
  inline static std::string missing_;
};

}  // namespace qel::testing
