#pragma once
// The lab fixture: drives lab/lab.sh, the stand-in edge box (network, mount
// and UTS namespace with its own D-Bus, udevd and NetworkManager) joined by
// veth pairs to ISP namespaces. Integration tests bring it up, run commands
// in it, start the daemon there and talk to its control socket.
//
// With QEL_LAB_KERNEL=uml the same lab runs inside a user-mode Linux guest
// (the full-kernel lab): VLAN ISPs and PPPoE access concentrators are only
// there. The box is then reached through the lab script only: BoxPath is
// empty and Request and ReadBoxFile go through commands in the box; time
// limits are five times longer.
//
// Addressing: box port ethN faces ISP N on 10.99.N.0/24 and
// 2001:db8:99:N::/64, gateway .1 / ::1. ISP 1 serves DHCPv4 by default.
// Every ISP also answers the shared test server address
// 10.99.254.1 / 2001:db8:99:fe::1; all its HTTP servers reply with the
// caller's address as "ADDRESS:PORT\n" ("[ADDRESS]:PORT\n" for IPv6).
#include <chrono>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace qel::testing {

struct LabResult {
  int status = -1;  // exit status; -1 when the command could not run, timed out or died by a signal
  std::string out;  // standard output (standard error goes to the test's own)
};

// Runs argv on the host, without a shell, and collects its standard output.
// The command and everything it starts are killed after timeout.
LabResult RunCommand(const std::vector<std::string>& argv,
                     std::chrono::seconds timeout = std::chrono::seconds(60));

class Lab {
 public:
  static constexpr const char* kTestServer4 = "10.99.254.1";
  static constexpr const char* kTestServer6 = "2001:db8:99:fe::1";
  static constexpr const char* kControlSocket = "/run/qel-networkd.sock";

  // Every Lab takes part in keeping records of failed tests: when a test
  // (or a suite's set-up or tear-down) fails while a Lab lives, its records
  // are kept (KeepRecords) under "Suite.Test" (or "Suite") before the lab
  // is taken down, and the folder is named in the test's output.
  Lab();
  // Takes the lab down when this object brought it up.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Brings the lab up with `ports` box ports; dhcp and ipv6 are
  // comma-separated ISP numbers serving DHCPv4, and RA + DHCPv6. Full kernel
  // only: vlan lists PORT:TAG or PORT:OUTER.INNER (that ISP serves on the
  // VLAN), pppoe the ISPs running an access concentrator (account userN,
  // password passN, pool 10.99.(100+N).10 on).
  bool Up(int ports = 3, const std::string& dhcp = "1", const std::string& ipv6 = "",
          const std::string& vlan = "", const std::string& pppoe = "");
  // Keeps the records first when the running test or suite has failed.
  bool Down();
  bool IsUp() const;

  // Runs a bash command line inside the box (shims first in PATH).
  LabResult Exec(const std::string& command,
                 std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  // Runs argv inside the box, without a shell.
  LabResult ExecArgv(const std::vector<std::string>& argv,
                     std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  // Full kernel: runs a bash command line in the guest itself, outside the
  // box and the ISPs.
  LabResult Guest(const std::string& command,
                  std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  // Runs a bash command line in ISP n's network namespace.
  LabResult Isp(int n, const std::string& command,
                std::chrono::seconds timeout = std::chrono::seconds(60)) const;

  // Starts the daemon (`serve` plus args) in the box; with wait_socket it
  // returns once the control socket exists.
  bool StartDaemon(const std::vector<std::string>& args = {}, bool wait_socket = true);
  // Sends sig, waits for the end (SIGKILL after 10 s) and returns the exit
  // status (128 + N after signal N), or -1 when it was not running.
  int StopDaemon(int sig = SIGTERM);
  // The daemon's output since the last StartDaemon.
  std::string DaemonLog() const;

  // HTTP request to the daemon's control socket inside the box.
  HttpResult Request(const std::string& method, const std::string& path,
                     const std::string& body = "", long timeout_ms = 10000) const;

  // ISP n drops the test servers' traffic (the line keeps carrier and
  // addresses), or carries it again.
  bool CutIsp(int n) const;
  bool RestoreIsp(int n) const;

  // The test platform on the box's loopback (http://127.0.0.1:port): it
  // answers every request with 200 and records it. Starting it clears the
  // record.
  bool StartPlatform(int port = 8080) const;
  // What it received so far, one JSON object per line: {"method", "path",
  // "headers" (names in lower case), "body"}.
  std::string PlatformRequests() const;

  // Host path under which a path inside the box can be read and written
  // (through the holder's /proc root); empty when the lab is down.
  std::string BoxPath(const std::string& path) const;
  // A file inside the box; empty when it cannot be read.
  std::string ReadBoxFile(const std::string& path) const;

  // True for the full-kernel lab (QEL_LAB_KERNEL=uml).
  static bool FullKernel();

  // Keeps what is needed to read a failure: the lab's run directory (the
  // daemon's log, NetworkManager's, dbus' and udevd's, the ISPs' logs and
  // leases, the unit records, systemd-run.calls, the platform's requests)
  // and, while the box is up, its dial logs, the daemon's settings and
  // state files and a snapshot of its devices, addresses, routes, rules,
  // iptables and processes, in RecordsDir()/name (emptied first). Returns
  // that folder.
  std::string KeepRecords(const std::string& name) const;
  // Where records of failed tests go: $QEL_LAB_RECORDS, else the folder
  // lab-records in the build tree (beside the programs' bin/).
  static std::string RecordsDir();

  static std::string Script();   // lab/lab.sh
  static std::string RunDir();   // the lab's run directory on the host
  static std::string Gateway4(int isp) { return "10.99." + std::to_string(isp) + ".1"; }
  static std::string Gateway6(int isp) { return "2001:db8:99:" + std::to_string(isp) + "::1"; }
  static std::string Subnet4(int isp) { return "10.99." + std::to_string(isp) + ".0/24"; }
  static std::string Address4(int isp, int host) {
    return "10.99." + std::to_string(isp) + "." + std::to_string(host);
  }

 private:
  LabResult Run(const std::vector<std::string>& args,
                std::chrono::seconds timeout = std::chrono::seconds(120)) const;

  bool brought_up_ = false;
  std::uintmax_t log_offset_ = 0;
};

}  // namespace qel::testing
