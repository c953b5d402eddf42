// PPPoE lines posted to the daemon in the full-kernel lab: the real pppd
// with the rp-pppoe plug-in dials ISP 3's access concentrator over a MAC-VLAN
// of eth3, the ip-up and ip-down hooks reach the daemon, and the sessions
// live through password changes, dropped sessions, a dead upstream and a
// daemon restart. The password never shows outside the line's options file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kernel_lab.h"

namespace qel::testing {
namespace {

// A second account on ISP 3's concentrator whose password is a marker no
// other text of the lab contains.
constexpr const char* kMarkUser = "qelmark";
constexpr const char* kMarkPassword = "Mk7-q3l-5ecret";
// The wrong password of the line that fails; a marker too.
constexpr const char* kWrongPassword = "Wr0ng-q3l-guess";
constexpr const char* kAppConfig = "/opt/zuno/qel-network/conf/appconfig.json";
constexpr const char* kStatusCheck = "curl -s --unix-socket /run/qel-networkd.sock http://localhost/report/status";

struct PppLine {
  int number;
  std::string user, password;
};

// Other lines of the list may follow the PPPoE ones (JSON objects joined by
// commas).
std::string LinesJson(const std::vector<PppLine>& lines, const std::string& others = "") {
  std::string out = "[";
  for (const auto& l : lines) {
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"cardName":"eth3","mac":"02:99:10:00:03:{}","v4Proto":"none","v6Proto":"none",)"
                       R"("account":"{}","password":"{}","number":{}}})",
                       l.number, l.user, l.password, l.number);
  }
  if (!others.empty()) out += (out.size() > 1 ? "," : "") + others;
  return out + "]";
}

std::string Dev(int number) { return "ppp" + std::to_string(number); }

// Ups (IPCP finished, ip-up ran) and downs (an up session ended, ip-down
// ran) in a pppd dial log that begins with the session up or not. An
// ended session logs its connect time once or twice, whether it went up
// or not.
struct DialUpsDowns {
  int Ups = 0;
  int Downs = 0;
};
DialUpsDowns CountUpsDowns(const std::string& log, bool up) {
  DialUpsDowns n;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (Has(line, "local  IP address")) {
      ++n.Ups;
      up = true;
    } else if (Has(line, "Connect time") && up) {
      ++n.Downs;
      up = false;
    }
  }
  return n;
}

class PppLab : public KernelLab {
 protected:
  void SetUp() override {
    KernelLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The concentrator's pppd reads its secrets per session, so the extra
    // account works at once. Reports go to the test platform; the periodic
    // connectivity checks run every 5 seconds.
    ASSERT_TRUE(lab_->Guest(fmt::format("grep -q '^\"{0}\"' /etc/ppp/chap-secrets || "
                                        "printf '\"{0}\" \"isp3\" \"{1}\" *\\n' >>/etc/ppp/chap-secrets",
                                        kMarkUser, kMarkPassword))
                    .status == 0);
    ASSERT_TRUE(BoxOk(fmt::format(
        "cp {0} /run/qel-lab/appconfig.saved && python3 -c 'import json; p=\"{0}\"; c=json.load(open(p)); "
        "c.update(logReportUrl=\"http://127.0.0.1:8080/logreport\", marvixHost=\"http://127.0.0.1:8080\", "
        "enableReport=True, connCheckIntervalSec=5); json.dump(c, open(p, \"w\"))'",
        kAppConfig)));
  }
  void TearDown() override {
    if (!lab_ || !missing_.empty()) return;
    // Every session ends with its line list; the daemon, the platform and
    // the settings go back to how the other cases expect them.
    if (BoxOk("test -S /run/qel-networkd.sock")) {
      lab_->Request("POST", "/netconf/config", "[]");
      // Until the port has left the real tree too, a pass after the one
      // that removes its carriers: a daemon stopped before would leave eth3
      // managed, and the next daemon would remove it, addresses and all.
      WaitFor(
          [] {
            if (Box("ls /sys/class/net | grep -c '^ppp'") != "0\n") return false;
            const json real = Data("/reconcile/real");
            return real.is_object() && std::all_of(real.items().begin(), real.items().end(),
                                                    [](const auto& node) { return node.key() == "Host"; });
          },
          seconds(120), seconds(2));
      lab_->StopDaemon();
    }
    lab_->RestoreIsp(3);
    Box(fmt::format("cp /run/qel-lab/appconfig.saved {} && rm -f /run/qel-lab/appconfig.saved; "
                    "for n in 31 32 33 34 35 36 37; do systemctl stop qel-ppp$n; ip link del wan$n; "
                    "nmcli connection delete zn-net-wan$n; done >/dev/null 2>&1; "
                    "nmcli connection delete zn-net-eth3 >/dev/null 2>&1; "
                    "nmcli connection delete zn-net-eth1.10 >/dev/null 2>&1; ip link del eth1.10 >/dev/null 2>&1; rm -f /dev/shm/qel-network/rtstatus/*",
                    kAppConfig));
    RunCommand({Lab::Script(), "platform-stop"});
  }

  // pppd's pid per line ("" when it does not run).
  static std::map<int, std::string> Pids(const std::vector<int>& numbers) {
    std::string script;
    for (int n : numbers) script += fmt::format("echo \"{} $(pgrep -x pppd-{} | head -n 1)\"; ", n, n);
    std::map<int, std::string> out;
    std::istringstream in(Box(script));
    for (std::string line; std::getline(in, line);) {
      auto sp = line.find(' ');
      if (sp != std::string::npos) out[std::stoi(line.substr(0, sp))] = line.substr(sp + 1);
    }
    return out;
  }

  // The status answer's line records by device name.
  static std::map<std::string, json> StatusLines(std::string* raw = nullptr) {
    auto r = lab_->Request("GET", "/report/status");
    if (raw) *raw = r.body;
    std::map<std::string, json> out;
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("data") || !j["data"].is_object()) return out;
    for (const auto& l : j["data"].value("Lines", json::array())) out[l.value("ifname", "")] = l;
    return out;
  }

  // One line's record of the status answer; an empty object when missing.
  static json StatusOf(const std::string& device) {
    auto lines = StatusLines();
    auto it = lines.find(device);
    return it == lines.end() ? json::object() : it->second;
  }
  // A JSON answer's field, or def when the answer is no object.
  template <typename T>
  static T Field(const json& j, const std::string& key, T def) {
    return j.is_object() ? j.value(key, def) : def;
  }

  // Whether the real tree has the session with connectivity. (The tree
  // dump is cheap; the status answer reads every dial log of a line that is
  // down, on the daemon's dispatch thread.)
  static bool Connected(int number) {
    json real = Data("/reconcile/real");
    const std::string path = fmt::format("Host/eth3/wan{}/ppp{}", number, number);
    return real.is_object() && real.contains(path) && Field(real[path], "ipv4Connected", false);
  }

  // Posts the list and waits in the box until the real tree shows every
  // session of `up` connected; the seconds from the POST, or -1.
  static double PostAndWaitConnected(const std::vector<PppLine>& lines, const std::vector<int>& up,
                                     seconds limit = seconds(300), const std::string& others = "") {
    std::string want;
    for (int n : up) want += fmt::format("\"Host/eth3/wan{0}/ppp{0}\":{{[^}}]*\"ipv4Connected\":true\n", n);
    std::string script = fmt::format(
        "printf '%s' '{}' >/run/qel-lab/ppp-want; t0=$(date +%s%N); "
        "curl -s -o /dev/null --unix-socket /run/qel-networkd.sock --data-raw '{}' http://localhost/netconf/config; "
        "end=$((t0 + {}000000000)); "
        "while [ $(date +%s%N) -lt $end ]; do "
        "  n=$(curl -s --unix-socket /run/qel-networkd.sock http://localhost/reconcile/real | "
        "      grep -o -E -f /run/qel-lab/ppp-want | wc -l); "
        "  if [ \"$n\" -ge {} ]; then echo $(( ($(date +%s%N) - t0) / 1000000 )); exit 0; fi; sleep 1; "
        "done; echo -1",
        want, LinesJson(lines, others), limit.count(), up.size());
    auto r = lab_->Exec(script, limit + seconds(60));
    double ms = std::atof(r.out.c_str());
    return ms < 0 ? -1 : ms / 1000.0;
  }

  // Every text the lab keeps about its units, processes and logs, outside
  // the line's options file.
  static std::string EverythingBoxShows(const std::vector<int>& numbers) {
    std::string script = "ps -e -o pid,args; cat /var/log/qel-network/ppp/* /var/log/qel-network/*.log 2>/dev/null; ";
    for (int n : numbers) script += fmt::format("systemctl show qel-ppp{0}; journalctl -u qel-ppp{0}; ", n);
    return lab_->Exec(script).out;
  }

  static std::string HostRecords() {
    std::string all;
    namespace fs = std::filesystem;
    for (auto sub : {"logs", "units"}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(Lab::RunDir() + "/" + sub, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) all += ReadFile(it->path().string());
      }
    }
    return all + ReadFile(Lab::RunDir() + "/systemd-run.calls");
  }
};


std::string Tail(const std::string& text, size_t n = 4000) { return text.size() > n ? text.substr(text.size() - n) : text; }

// Four lines dial through the daemon; a fifth with a wrong password stays
// down with its reason; a password change restarts only that session; the
// same list again and a daemon restart restart nothing; a session the
// concentrator drops is redialled by pppd itself; the dial events reach the
// platform and the redial counts.
TEST_F(PppLab, PppoeLinesDialThroughTheDaemon) {
  const std::vector<std::string> args = {"--reconcile-interval", "16", "--ppp-holdoff", "5"};
  ASSERT_TRUE(lab_->StartPlatform());
  ASSERT_TRUE(lab_->StartDaemon(args)) << lab_->DaemonLog();
  const std::vector<int> good = {31, 32, 33, 34}, all = {31, 32, 33, 34, 35};
  std::vector<PppLine> lines = {
      {31, "user3", "pass3"}, {32, kMarkUser, kMarkPassword}, {33, "user3", "pass3"}, {34, "user3", "pass3"}};

  const double took = PostAndWaitConnected(lines, good);
  ASSERT_GE(took, 0) << "not all connected:\n" << Data("/reconcile/real").dump() << "\n" << Tail(lab_->DaemonLog());
  std::cout << fmt::format("[ figures  ] four PPPoE lines on eth3: POST to all connected in {:.1f} s\n", took);
  RecordProperty("four_lines_connected_seconds", fmt::format("{:.1f}", took));

  // Each session is in the real tree under its MAC-VLAN with the address
  // IPCP gave it, and in the status answer with its up time.
  json real = Data("/reconcile/real");
  // The status answer shows them too; a request that meets the dispatch
  // thread busy with a pass (slow in the guest) answers no data, so ask
  // until it does.
  std::string rawStatus;
  std::map<std::string, json> status;
  WaitFor(
      [&] {
        status = StatusLines(&rawStatus);
        return std::all_of(good.begin(), good.end(), [&](int n) {
          return status.contains(Dev(n)) && status[Dev(n)].value("connected", false);
        });
      },
      seconds(60), seconds(2));
  for (int n : good) {
    SCOPED_TRACE(Dev(n));
    const std::string path = fmt::format("Host/eth3/wan{}/ppp{}", n, n);
    ASSERT_TRUE(real.contains(path)) << real.dump();
    EXPECT_EQ(real[path].value("ipv4Method", 0), 6) << real[path].dump();  // IPCP
    const auto addrs = real[path].value("ipv4Addrs", json::array());
    ASSERT_FALSE(addrs.empty()) << real[path].dump();
    EXPECT_TRUE(addrs[0].get<std::string>().starts_with("10.99.103.")) << addrs.dump();
    const json line = status.contains(Dev(n)) ? status[Dev(n)] : json::object();
    EXPECT_EQ(line.value("connected", false), true) << line.dump();
    EXPECT_TRUE(line.value("ip", "").starts_with("10.99.103.")) << line.dump();
    EXPECT_NE(line.value("uptime", ""), "") << line.dump();
    EXPECT_EQ(line.value("failedReason", "x"), "") << line.dump();
    EXPECT_TRUE(Has(lab_->DaemonLog(), Dev(n) + " is up")) << "ip-up never reached the daemon";
  }
  auto pids = Pids(good);
  for (int n : good) EXPECT_NE(pids[n], "") << Dev(n) << " has no pppd";

  // A fifth line with a wrong password: the others keep their sessions, it
  // stays down with the reason from its unit's journal and its dial log.
  lines.push_back({35, "user3", kWrongPassword});
  auto post = [](const std::vector<PppLine>& l) {
    auto r = lab_->Request("POST", "/netconf/config", LinesJson(l));
    EXPECT_TRUE(Has(r.body, "\"code\":0")) << r.error << r.body;
  };
  post(lines);
  json failed;
  EXPECT_TRUE(WaitFor([&] { return Field<std::string>(failed = StatusOf(Dev(35)), "failedReason", "") == "认证失败"; },
                      seconds(180), seconds(8)))
      << failed.dump() << "\n" << Box("journalctl -u qel-ppp35");
  EXPECT_FALSE(failed.value("connected", true));
  // The last dial's lines (the daemon restarts a session that has no
  // address, so the last dial may not have reached the refusal yet).
  const auto dialLog = failed.value("lastDialLog", json::array());
  EXPECT_TRUE(std::any_of(dialLog.begin(), dialLog.end(),
                          [](const json& l) { return l.is_string() && Has(l.get<std::string>(), "ppp35"); }))
      << dialLog.dump();

  // The password shows nowhere but in the line's root-only options file.
  {
    std::string everything = EverythingBoxShows(all) + HostRecords() + lab_->DaemonLog() + rawStatus +
                             lab_->Request("GET", "/report/status").body;
    EXPECT_TRUE(Has(everything, "pppd-32") && Has(everything, "user qelmark")) << "the process list was not read";
    EXPECT_TRUE(Has(everything, "CHAP authentication failed")) << "the dial logs were not read";
    for (auto secret : {kMarkPassword, kWrongPassword}) {
      auto at = everything.find(secret);
      EXPECT_EQ(at, std::string::npos) << secret << " shown in: "
                                       << everything.substr(at > 300 ? at - 300 : 0, 400);
    }
    EXPECT_EQ(Box("stat -c '%a %U %n' /run/qel-network/ppp /run/qel-network/ppp/qel-ppp32.options"),
              "700 root /run/qel-network/ppp\n600 root /run/qel-network/ppp/qel-ppp32.options\n");
    EXPECT_TRUE(Has(Box("cat /run/qel-network/ppp/qel-ppp32.options"), kMarkPassword));
  }

  // Only the password changes: that session restarts with it and comes up.
  lines.back().password = "pass3";
  const double fixed = PostAndWaitConnected(lines, all);
  EXPECT_GE(fixed, 0) << Data("/reconcile/real").dump();
  auto after = Pids(all);
  EXPECT_NE(after[35], "");
  for (int n : good) EXPECT_EQ(after[n], pids[n]) << Dev(n) << " was restarted";

  // The same list again restarts nothing (a reconcile pass later).
  post(lines);
  std::this_thread::sleep_for(seconds(20));
  EXPECT_EQ(Pids(all), after);

  // The concentrator drops line 31's session: pppd dials again by itself
  // after its hold-off and the line comes back; ip-down and the second
  // ip-up reach the daemon. The daemon's passes see the session without an
  // address meanwhile and leave it to pppd: a restart of the unit would end
  // that dial, or the session it has just brought up (a third up).
  const std::string ip31 = Field<std::string>(StatusOf(Dev(31)), "ip", "");
  ASSERT_FALSE(ip31.empty());
  ASSERT_TRUE(lab_->Isp(3, fmt::format("dev=$(ip -o -4 addr show | grep -F 'peer {}/' | awk '{{print $2}}'); "
                                       "kill $(head -n 1 /run/$dev.pid)",
                                       ip31))
                  .status == 0);
  EXPECT_TRUE(WaitFor(
      [] {
        std::string log = Box("cat /var/log/qel-network/ppp/pppd-31.log");
        size_t ups = 0;
        for (auto at = log.find("local  IP address"); at != std::string::npos; at = log.find("local  IP address", at + 1))
          ++ups;
        return ups >= 2;
      },
      seconds(120), seconds(3)))
      << Box("cat /var/log/qel-network/ppp/pppd-31.log");
  EXPECT_TRUE(WaitFor([] { return Connected(31); }, seconds(90), seconds(3)));
  for (int n : good) EXPECT_EQ(Pids({n})[n], pids[n]) << Dev(n) << " was restarted";

  // Ups and downs counted per device since the last question (each
  // answer clears them, so the answers of the wait are summed).
  std::map<std::string, int> counted;
  EXPECT_TRUE(WaitFor(
      [&] {
        const json answer = Data("/report/redialinfo");
        if (answer.is_object())
          for (const auto& [dev, n] : answer.items()) counted[dev] += n.get<int>();
        return counted[Dev(31)] >= 3;
      },
      seconds(30), seconds(2)));
  EXPECT_EQ(counted, (std::map<std::string, int>{{"ppp31", 3}, {"ppp32", 1}, {"ppp33", 1}, {"ppp34", 1}, {"ppp35", 1}}));
  EXPECT_EQ(Data("/report/redialinfo"), json::object());

  // The platform receives the dial events as gzip JSON batches.
  std::vector<json> batches;
  std::vector<json> items;
  EXPECT_TRUE(WaitFor(
      [&] {
        batches.clear();
        items.clear();
        std::istringstream in(lab_->PlatformRequests());
        for (std::string rec; std::getline(in, rec);) {
          auto r = json::parse(rec, nullptr, false);
          if (r.is_discarded() || r.value("path", "") != "/logreport") continue;
          batches.push_back(r);
          auto body = json::parse(r.value("body", ""), nullptr, false);
          if (!body.is_discarded())
            for (const auto& item : body.value("items", json::array())) items.push_back(item);
        }
        return items.size() >= 7;
      },
      seconds(60), seconds(5)))
      << lab_->PlatformRequests();
  for (const auto& r : batches) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r.value("method", ""), "POST");
    const json h = r.value("headers", json::object());
    EXPECT_EQ(h.value("content-type", ""), "application/json");
    EXPECT_EQ(h.value("content-encoding", ""), "gzip");
    EXPECT_EQ(h.value("authorization", "none"), "");
    EXPECT_TRUE(r.value("gunzipped", false));
    auto body = json::parse(r.value("body", ""), nullptr, false);
    EXPECT_FALSE(body.is_discarded() || body.value("mid", "").empty());
  }
  std::map<std::string, int> ups, downs;
  for (const auto& item : items) {
    const std::string dev = item.value("ifcname", "");
    EXPECT_TRUE(item.value("lip", "").starts_with("10.99.103.")) << item.dump();
    EXPECT_EQ(item.value("rip", ""), "10.99.103.1") << item.dump();
    EXPECT_GT(item.value("trig_time", int64_t{0}), int64_t{1'600'000'000'000}) << item.dump();
    if (!item.contains("type")) {
      ++ups[dev];
    } else if (item["type"] == 1) {
      ++downs[dev];
    } else {
      ADD_FAILURE() << item.dump();
    }
  }
  EXPECT_EQ(ups, (std::map<std::string, int>{{"ppp31", 2}, {"ppp32", 1}, {"ppp33", 1}, {"ppp34", 1}, {"ppp35", 1}}));
  EXPECT_EQ(downs, (std::map<std::string, int>{{"ppp31", 1}}));

  // A restarted daemon finds the running sessions and dials nothing again.
  const auto before = Pids(all);
  const auto starts = [] {
    std::string calls = ReadFile(Lab::RunDir() + "/systemd-run.calls");
    size_t n = 0;
    for (auto at = calls.find("qel-ppp"); at != std::string::npos; at = calls.find("qel-ppp", at + 1)) ++n;
    return n;
  };
  const size_t startsBefore = starts();
  EXPECT_EQ(lab_->StopDaemon(), 0);
  ASSERT_TRUE(lab_->StartDaemon(args)) << lab_->DaemonLog();
  EXPECT_TRUE(WaitFor(
      [&] {
        return std::all_of(all.begin(), all.end(), [](int n) { return Connected(n); });
      },
      seconds(120), seconds(3)))
      << Box(kStatusCheck);
  std::this_thread::sleep_for(seconds(20));  // a reconcile pass with the sessions found
  EXPECT_EQ(Pids(all), before);
  EXPECT_EQ(starts(), startsBefore) << Tail(lab_->DaemonLog());
}

// A session whose upstream is dead (the concentrator still answers) is
// redialled by the reconnect policy, with growing waits; the downs reach
// the reporter. One policy minute lasts a second here. A DHCP line beside
// it is no session: it is never redialled, not even by "all".
TEST_F(PppLab, ReconnectPolicyRedialsADeadSessionWithBackOff) {
  ASSERT_TRUE(lab_->StartDaemon({"--reconcile-interval", "16", "--ppp-holdoff", "5", "--ppp-minute", "1"}))
      << lab_->DaemonLog();
  const std::string dhcpLine =
      R"({"cardName":"eth1","vlanID":"10","mac":"02:99:10:00:01:37","v4Proto":"dhcp","v6Proto":"none","number":37})";
  ASSERT_GE(PostAndWaitConnected({{36, "user3", "pass3"}}, {36}, seconds(300), dhcpLine), 0)
      << Data("/reconcile/real").dump();
  const std::string firstPid = Pids({36})[36];
  const std::string redial = "[ppp36] has no connectivity for 10 mins, try redial...";
  auto redials = [&] {
    std::vector<std::string> stamps;
    std::istringstream in(lab_->DaemonLog());
    for (std::string line; std::getline(in, line);)
      if (Has(line, redial)) stamps.push_back(line.substr(1, line.find(']') - 1));
    return stamps;
  };
  ASSERT_TRUE(redials().empty());
  (void)Data("/report/redialinfo");  // from here on
  const std::string dialLog = "cat /var/log/qel-network/ppp/pppd-36.log";
  const size_t logAtCut = Box(dialLog).size();
  ASSERT_TRUE(lab_->CutIsp(3));
  std::vector<std::string> stamps;
  EXPECT_TRUE(WaitFor([&] { return (stamps = redials()).size() >= 3; }, seconds(150), seconds(3)))
      << Tail(lab_->DaemonLog());
  ASSERT_TRUE(lab_->RestoreIsp(3));
  // "[2026/12/16-04:50:01" -> seconds of the day.
  auto secs = [](const std::string& s) {
    std::smatch m;
    static const std::regex re(R"(-(\d\d):(\d\d):(\d\d)$)");
    return std::regex_search(s, m, re) ? std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]) : -1;
  };
  if (stamps.size() >= 3) {
    // Waits of at least 10 and 20 "minutes" after the first two redials.
    EXPECT_GE(secs(stamps[1]) - secs(stamps[0]), 10) << stamps[0] << " " << stamps[1];
    EXPECT_GE(secs(stamps[2]) - secs(stamps[1]), 20) << stamps[1] << " " << stamps[2];
  }
  EXPECT_NE(Pids({36})[36], firstPid) << "the redial did not restart the session";
  EXPECT_TRUE(WaitFor([] { return Connected(36); }, seconds(120), seconds(3)))
      << Box(kStatusCheck);
  // The redials reached the reporter: each one that found the session up
  // took it down, and each dial that finished brought it up, as pppd's
  // dial log shows. (With a policy minute of a second, a redial may come
  // while the dial before it still runs, which then never went up; and a
  // session stopped while it is still coming up may be gone before its down
  // hook has called: nothing is counted that the log does not show.)
  int counted = 0;
  DialUpsDowns seen;
  (void)WaitFor(
      [&] {
        counted += Field(Data("/report/redialinfo"), Dev(36), 0);
        const std::string log = Box(dialLog);
        seen = CountUpsDowns(log.substr(std::min(logAtCut, log.size())), true);
        return counted == seen.Ups + seen.Downs;
      },
      seconds(30), seconds(3));
  EXPECT_GE(counted, 2) << seen.Ups << " ups and " << seen.Downs << " downs in the dial log";
  EXPECT_LE(counted, seen.Ups + seen.Downs) << seen.Ups << " ups and " << seen.Downs << " downs in the dial log";
  EXPECT_GE(seen.Downs, 1);
  EXPECT_GE(seen.Ups, 1);

  // "all" redials the session and starts no unit for the DHCP line (before,
  // it dialled PPPoE on that line's port as qel-ppp37 and never stopped).
  const auto dhcpAddress = [] {
    const json real = Data("/reconcile/real");
    const std::string path = "Host/eth1/eth1.10/wan37";
    return real.is_object() && real.contains(path) && !real[path].value("ipv4Addrs", json::array()).empty();
  };
  EXPECT_TRUE(WaitFor(dhcpAddress, seconds(120), seconds(3))) << Data("/reconcile/real").dump();
  const std::string callsFile = Lab::RunDir() + "/systemd-run.calls";
  const size_t callsBefore = ReadFile(callsFile).size();
  const std::string pidBefore = Pids({36})[36];
  auto answer = lab_->Request("GET", "/hostnet/ppp_redial?device=all");
  EXPECT_TRUE(Has(answer.body, "\"code\":0")) << answer.error << answer.body;
  std::string newCalls;
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string calls = ReadFile(callsFile);
        newCalls = calls.size() > callsBefore ? calls.substr(callsBefore) : "";
        return Has(newCalls, "qel-ppp36");
      },
      seconds(60), seconds(2)))
      << Tail(lab_->DaemonLog());
  EXPECT_TRUE(WaitFor([&] { return Pids({36})[36] != pidBefore && Connected(36); }, seconds(120), seconds(3)))
      << Box(kStatusCheck);
  newCalls = ReadFile(callsFile).substr(callsBefore);
  for (auto stray : {"qel-ppp37", "qel-wan37", "nic-eth1", "nic-wan37"}) EXPECT_FALSE(Has(newCalls, stray)) << newCalls;
  EXPECT_EQ(Box("pgrep -c -x pppd-37"), "0\n");
  EXPECT_TRUE(Has(lab_->DaemonLog(), "device [wan37] is invalid"));
  EXPECT_TRUE(dhcpAddress());
}

}  // namespace
}  // namespace qel::testing
