#pragma once
// A running four-line setup in the lab box, for the tests that break lines
// and watch the daemon over many passes:
//   wan1  DHCP MAC-VLAN on eth1, with a configured gateway (the ISP's router);
//   wan2  static MAC-VLAN on eth2;
//   eth3  the static port itself;
//   wan4  MAC-VLAN on eth4 with a static IPv4 address and DHCPv6, whose
//         configured IPv6 gateway is not the router its ISP advertises.
// The daemon runs with 16-second passes (the shortest its guard allows), so
// that many passes fit into a test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/lab.h"

namespace qel::testing {

inline constexpr const char* kLinesList = R"([
{"cardName":"eth1","mac":"02:99:10:00:00:01","v4Proto":"dhcp","gateway":"10.99.1.1","v6Proto":"none","number":1},
{"cardName":"eth2","mac":"02:99:10:00:00:02","v4Proto":"static","ip":"10.99.2.10","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2},
{"cardName":"eth3","mac":"02:99:00:00:00:03","usePhysical":true,"v4Proto":"static","ip":"10.99.3.10","mask":"255.255.255.0","gateway":"10.99.3.1","v6Proto":"none","number":3},
{"cardName":"eth4","mac":"02:99:10:00:00:04","v4Proto":"static","ip":"10.99.4.10","mask":"255.255.255.0","gateway":"10.99.4.1","v6Proto":"dhcp","v6Gateway":"2001:db8:99:4::1","number":4}
])";

inline constexpr int kPassSeconds = 16;

// Runs inside the box; prints one line per thing that is not as configured
// (nothing when every line is): address, default route, MAC, the profile
// NetworkManager has active on the device and its state, no all-zero
// address entry in the DHCP profile, no stray device on a managed port.
inline constexpr const char* kLinesCheck = R"sh(
line() {  # DEV FAMILY ADDRESS GATEWAY MAC
  ip -$2 -o addr show dev "$1" scope global 2>/dev/null | grep -q "inet6\? $3" || echo "$1: no address $3"
  ip -$2 route show default dev "$1" 2>/dev/null | grep -q "via $4" || echo "$1: no default route via $4"
  [ -z "$5" ] || ip -o link show dev "$1" 2>/dev/null | grep -q "link/ether $5 " || echo "$1: MAC is not $5"
}
device() {  # DEV
  local state conn
  state=$(nmcli -g GENERAL.STATE device show "$1" 2>/dev/null)
  conn=$(nmcli -g GENERAL.CONNECTION device show "$1" 2>/dev/null)
  [ "$state" = "100 (connected)" ] || echo "$1: NetworkManager state '$state'"
  [ "$conn" = "zn-net-$1" ] || echo "$1: active profile '$conn'"
}
line wan1 4 10.99.1.1 "10.99.1.1 " 02:99:10:00:00:01; device wan1
line wan2 4 10.99.2.10/24 "10.99.2.1 " 02:99:10:00:00:02; device wan2
line eth3 4 10.99.3.10/24 "10.99.3.1 " 02:99:00:00:00:03; device eth3
line wan4 4 10.99.4.10/24 "10.99.4.1 " 02:99:10:00:00:04; line wan4 6 2001:db8:99:4::1 "fe80::" ""; device wan4
a=$(nmcli -g ipv4.addresses connection show zn-net-wan1 2>/dev/null)
[ -z "$a" ] || echo "zn-net-wan1: address entry '$a'"
for d in $(ls /sys/class/net); do
  case $d in lo|eth[1-4]|wan[124]) ;; *) echo "stray device $d" ;; esac
done
)sh";

class LinesLab : public ::testing::Test {
 protected:
  // Brings the lab up under name, starts the daemon with short passes and
  // posts the lines.
  static void StartLines(const char* name) {
    if (!std::getenv("QEL_LAB_NAME")) setenv("QEL_LAB_NAME", name, 1);
    lab_ = new Lab();
    ASSERT_TRUE(lab_->Up(4, "1", "4"));
    ASSERT_TRUE(StartDaemon()) << lab_->DaemonLog();
    auto r = lab_->Request("POST", "/netconf/config", kLinesList);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_NE(r.body.find("\"code\":0"), std::string::npos) << r.body;
  }
  static bool StartDaemon() {
    return lab_->StartDaemon({"--reconcile-interval", std::to_string(kPassSeconds)});
  }
  static void StopLines() {
    if (lab_) lab_->StopDaemon();
    delete lab_;
    lab_ = nullptr;
  }

  // What is not as configured; empty when every line is.
  static std::vector<std::string> Problems() {
    auto r = lab_->Exec(kLinesCheck);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      if (end > at) out.push_back(r.out.substr(at, end - at));
      at = end + 1;
    }
    if (r.status != 0) out.push_back("check failed with status " + std::to_string(r.status));
    return out;
  }
  static std::string Text(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "; ";
    return s;
  }
  // Waits until every line is as configured and stays so for steady.
  static bool LinesUp(std::chrono::seconds limit, std::chrono::seconds steady, std::string* why = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::optional<std::chrono::steady_clock::time_point> since;
    std::vector<std::string> last;
    while (std::chrono::steady_clock::now() < end) {
      last = Problems();
      auto now = std::chrono::steady_clock::now();
      if (!last.empty()) {
        since.reset();
      } else if (!since) {
        since = now;
      }
      if (since && now - *since >= steady) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (why) *why = Text(last);
    return false;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Waits until `passes` passes have started in the daemon's log after
  // offset and the last of them has ended (its IPv6 step, the last of a
  // round, is done); returns the log from offset to there, or "" on
  // timeout.
  static std::string NextPasses(size_t offset, int passes, std::chrono::seconds limit) {
    std::string seen;
    bool done = WaitFor(
        [&] {
          std::string log = lab_->DaemonLog();
          if (log.size() < offset) return false;
          log = log.substr(offset);
          size_t start = std::string::npos, at = 0;
          for (int i = 0; i < passes; ++i) {
            start = log.find("TREE COMPARE RESULT", at);
            if (start == std::string::npos) return false;
            at = start + 1;
          }
          size_t end = log.find("Update the disable ipv6 status", start);
          if (end == std::string::npos) return false;
          end = log.find('\n', end);
          seen = log.substr(0, end == std::string::npos ? log.size() : end);
          return true;
        },
        limit, std::chrono::milliseconds(250));
    return done ? seen : "";
  }
  // The lines of text that name a device operation the daemon carried out
  // on the host: activations and profile writes, creations and removals.
  static std::vector<std::string> Operations(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      // A difference in connectivity alone changes nothing on the host.
      if (line.find("is changed, mask") != std::string::npos) {
        std::string names = line.substr(line.find('[', line.find("mask")) + 1);
        names = names.substr(0, names.find(']'));
        std::string rest = names;
        for (auto flag : {"ipv4conn", "ipv6conn"}) {
          if (auto p = rest.find(flag); p != std::string::npos) rest.erase(p, std::string(flag).size());
        }
        if (rest.find_first_not_of(" ,|") != std::string::npos) out.push_back(line);
        continue;
      }
      for (auto what : {"UP device:", "Down device:", "Setup IPv", "Setup device", "Create ", "Remove device:",
                        "is added under", "is removed from"}) {
        if (line.find(what) != std::string::npos) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }

  inline static Lab* lab_ = nullptr;
};

}  // namespace qel::testing
