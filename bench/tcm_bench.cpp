// The box network script's own cost: bash, its parsing and the commands it
// starts, measured against the stand-in tools of the script tests (they
// answer at once; the kernel's share of a real run is not in these figures).
//   BM_SetLinkUp/N        wiring a box to N line devices
//   BM_LinkCheck6Boxes4Lines  one link check of the monitor: 6 boxes on 4
//                         lines, all links in place (24 check-link runs)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tcm/runner.h"
#include "tcm/scripts.h"
#include "tcm/tcm.h"

namespace qel::tcm {
namespace {

namespace fs = std::filesystem;

// Lays out a directory of small state files for the stub tools and points the process environment
// at it. The destructor removes the directory but leaves the variables set; the next StubHost
// overwrites them.
struct StubHost {
  fs::path dir;
  StubHost(int lines, int boxes) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tcm-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const char* d : {"bin", "inspect", "range", "nsaddr", "nslink", "addr", "link", "tc", "qdisc"})
      fs::create_directories(dir / d);
    fs::path stub = fs::path(QEL_BENCH_SOURCE_DIR) / "daemon/tcm/testdata/stub_tools.sh";
    // One script is linked under each tool's name, and the bin directory comes first on the PATH,
    // so these links win over the system's own tools.
    for (const char* t : {"docker", "ip", "tc", "sysctl", "ss", "nsenter"}) fs::create_symlink(stub, dir / "bin" / t);
    ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("TCM_NSENTER", (dir / "bin/nsenter").c_str(), 1);
    ::setenv("STUB_STATE", dir.c_str(), 1);
    std::ofstream routes(dir / "routes");
    for (int l = 1; l <= lines; ++l) {
      std::string d = "eth" + std::to_string(l);
      // The line number fills the last hex digit, so this form holds for up to 9 lines; the
      // benchmarks use at most 4.
      std::string mac = "02:99:00:00:00:0" + std::to_string(l);
      std::ofstream(dir / "addr" / d) << d << " UP 10.99." << l << ".100/24\n";
      std::ofstream(dir / "link" / d) << d << " UP " << mac << " <BROADCAST>\n";
      std::ofstream(dir / "qdisc" / d) << "qdisc ingress ffff: parent ffff:fff1\n";
      routes << "default via 10.99." << l << ".1 dev " << d << " metric " << 100 + l << "\n";
      std::ofstream tc(dir / "tc" / d);
      for (int b = 1; b <= boxes; ++b) {
        tc << "filter protocol arp pref 4 u32 chain 0 fh 4::" << b << " order " << b << " key ht 4 bkt 0 terminal\n"
           << "  match 00000000/00000000 at 0\n";
        // Files for the inside of a box are named by pid and device: box 2 on eth3 has
        // nsaddr/1002.eth3 and nslink/1002.eth3, with the same address and MAC as the host's eth3.
        // Its host-side link is v2eth3.
        int pid = 1000 + b;
        std::ofstream(dir / "nsaddr" / (std::to_string(pid) + "." + d)) << d << " UP 10.99." << l << ".100/24\n";
        std::ofstream(dir / "nslink" / (std::to_string(pid) + "." + d)) << d << " UP " << mac << " <BROADCAST>\n";
        std::ofstream(dir / "link" / ("v" + std::to_string(b) + d)) << "v" << b << d << " UP 9a:00:00:00:00:01 <>\n";
      }
    }
    std::ofstream ps(dir / "ps");
    for (int b = 1; b <= boxes; ++b) {
      // The short id names the inspect file, while ps and the JSON carry it with ffff appended.
      // BM_SetLinkUp passes the short form b1000000 and ListOnly returns the long one, so all
      // three places must change together.
      std::string id = "b" + std::to_string(b) + "000000";
      int pid = 1000 + b;
      ps << id << "ffff qel-box-t" << b << "-1\n";
      std::ofstream(dir / "inspect" / id) << "[{\"Id\":\"" << id << "ffff\",\"Name\":\"/qel-box-t" << b
                                          << "-1\",\"State\":{\"Pid\":" << pid << "}}]\n";
      // Each box gets its own block of 4096 numbers: box 1 has 8192 to 12287, box 2 has 12288 to
      // 16383.
      int start = 8192 + 4096 * (b - 1);
      std::ofstream(dir / "range" / std::to_string(pid)) << start << "\t" << start + 4095 << "\n";
    }
  }
  ~StubHost() { fs::remove_all(dir); }
  std::string Devs(int lines) const {
    std::string s;
    for (int l = 1; l <= lines; ++l) s += (l > 1 ? "," : "") + std::string("eth") + std::to_string(l);
    return s;
  }
};

void BM_SetLinkUp(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  StubHost host(lines, 1);
  for (auto _ : state) {
    auto r = RunScript(TcmScript, {"set-link-up", "b1000000", host.Devs(lines), "1"}, {.dir = host.dir.string()});
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
}
BENCHMARK(BM_SetLinkUp)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// Answers the box list and inspect calls from memory, so no Docker daemon is needed. The ids and
// the four devices must match what StubHost(4, 6) wrote.
class ListOnly : public DockerApi {
 public:
  Result<std::vector<std::string>> ListBoxes() override {
    std::vector<std::string> ids;
    for (int b = 1; b <= 6; ++b) ids.push_back("b" + std::to_string(b) + "000000ffff");
    return ids;
  }
  Result<ContainerInfo> Inspect(const std::string& id) override {
    // The box number is the second character of the id: b3000000ffff gives 3.
    return ContainerInfo{id, "/qel-box", {"QEL_DEVICES=eth1,eth2,eth3,eth4", "QEL_NETWORK_BOX_ID=" + id.substr(1, 1)}};
  }
  // Delivers no events and holds the call open until a stop is requested, looking every 20 ms.
  Result<> Events(std::stop_token stop, long long, const std::function<void(const DockerEvent&)>&) override {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {};
  }
};

void BM_LinkCheck6Boxes4Lines(benchmark::State& state) {
  StubHost host(4, 6);
  ::setenv("QEL_TCM_BPF_DIR", host.dir.c_str(), 1);
  // Counts script runs other than check-link, those made during Init included. The run hook holds
  // this counter and the host by reference, so both are declared ahead of tcm and outlive it.
  int reUps = 0;
  TcmOptions o;
  o.docker = []() -> Result<std::shared_ptr<DockerApi>> { return std::make_shared<ListOnly>(); };
  o.run = [&](const std::vector<std::string>& a) {
    if (a[0] != "check-link") ++reUps;
    return RunScript(TcmScript, a, {.dir = host.dir.string()});
  };
  TCMirred tcm(std::move(o));
  if (!tcm.Init({})) state.SkipWithError("init failed");
  for (auto _ : state) tcm.Sync();
  state.counters["re_ups"] = reUps;
}
BENCHMARK(BM_LinkCheck6Boxes4Lines)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qel::tcm

BENCHMARK_MAIN();
