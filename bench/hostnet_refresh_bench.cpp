// One full real-tree refresh of the host network module with 8, 64 and 256
// managed links, against the real kernel: the bench builds the links itself
// in the private network namespace of lab/sandbox (veth ports, one in eight
// links, carrying MAC-VLAN lines, each line with an IPv4 address and a
// default route of its own metric). NetworkManager is an in-memory stand-in
// (FakeNmBus) holding one profile per device; rtnetlink and the kernel
// parameters are the kernel's own. The tree is populated before timing, so
// each measured refresh reads everything and finds nothing changed.
//
//   lab/sandbox build/bin/hostnet_refresh_bench
//
// Outside the sandbox it refuses to run: it creates links and writes the
// root-device file at its fixed path.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "hostnet/fake_nm_bus.h"
#include "hostnet/hostnet.h"
#include "netlink/libnl_netlink.h"
#include "statetree/statetree.h"
#include "util/cmd.h"
#include "util/io.h"
#include "util/log.h"

namespace hn = qel::hostnet;
namespace st = qel::statetree;
namespace eq = qel::eventqueue;

namespace {

using qel::bench::NullSink;
using qel::bench::InSandbox;

// The links of one box size: ports eth<p> (veth, peers vp<p>) and MAC-VLAN
// lines wan<n> spread over them, through one "ip -batch" run.
struct Box {
  int ports = 0;
  int lines = 0;
  std::vector<std::string> names;  // every managed device

  static Box Make(int links) {
    Box b;
    b.ports = std::max(1, links / 8);
    b.lines = links - b.ports;
    std::string batch;
    for (int p = 0; p < b.ports; ++p) {
      batch += fmt::format("link add eth{0} type veth peer name vp{0}\nlink set vp{0} up\nlink set eth{0} up\n", p);
      b.names.push_back(fmt::format("eth{}", p));
    }
    for (int n = 1; n <= b.lines; ++n) {
      batch += fmt::format(
          "link add wan{0} link eth{1} type macvlan mode bridge\nlink set wan{0} up\n"
          "address add 10.{2}.{3}.2/24 dev wan{0}\nroute add default via 10.{2}.{3}.1 dev wan{0} metric {4}\n",
          n, n % b.ports, n / 250, n % 250, hn::ROUTE_METRIC_BASE + n);
      b.names.push_back(fmt::format("wan{}", n));
    }
    const std::string path = "/run/hostnet_refresh_bench.batch";
    if (auto r = qel::util::WriteFileAtomic(path, batch, 0600); !r) {
      std::fprintf(stderr, "can not write %s: %s\n", path.c_str(), r.error().text.c_str());
      std::exit(1);
    }
    auto run = qel::util::RunArgv({"ip", "-batch", path});
    if (!run.Ok()) {
      std::fprintf(stderr, "can not build the links: %s\n", run.err.c_str());
      std::exit(1);
    }
    std::string roots;
    for (int p = 0; p < b.ports; ++p) roots += fmt::format("{}eth{}", p ? " " : "", p);
    (void)qel::util::WriteFileAtomic(hn::ROOT_DEVICES_CACHE_FILE, roots, hn::HOSTNET_FILE_MODE);
    return b;
  }

  // Deleting a port takes its peer and its MAC-VLAN lines with it.
  void Remove() const {
    for (int p = 0; p < ports; ++p) (void)qel::util::RunArgv({"ip", "link", "del", fmt::format("eth{}", p)});
  }
};

hn::NmSettings Profile(const std::string& device) {
  hn::NmSettings s;
  s["connection"] = {{"id", hn::NmValue::String(hn::ConnectionProfileName(device))},
                     {"type", hn::NmValue::String("802-3-ethernet")},
                     {"interface-name", hn::NmValue::String(device)}};
  s["ipv4"] = {{"method", hn::NmValue::String(device.starts_with("wan") ? "manual" : "disabled")}};
  s["ipv6"] = {{"method", hn::NmValue::String("ignore")}};
  return s;
}

void BM_RefreshRealTree(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  qel::log::SetSink(std::make_shared<NullSink>());
  qel::log::SetLevel(qel::log::Level::Info);
  std::filesystem::create_directories("/opt/zuno/qel-network/data");
  std::filesystem::create_directories(hn::RUNTIME_STATUS_DIR);
  Box box = Box::Make(links);

  auto bus = std::make_shared<qel::hostnet::FakeNmBus>();
  for (const auto& name : box.names) bus->AddProfile(Profile(name));
  auto nl = qel::netlink::LibnlNetlink::Open();
  if (!nl) {
    state.SkipWithError(nl.error().text.c_str());
    box.Remove();
    return;
  }
  hn::HostNetOptions opts;
  opts.Netlink = std::shared_ptr<qel::netlink::Netlink>(std::move(*nl));
  opts.NewNetMgr = [bus] { return hn::NewNetworkManagerWapper(bus); };
  auto net = std::make_shared<hn::HostNet>(std::move(opts));
  auto ctx = std::make_shared<qel::appctx::AppContext>();
  ctx->DesireTree = st::NewStateTree(eq::TREE_DESIRE, nullptr);
  ctx->RealTree = st::NewStateTree(eq::TREE_REAL, nullptr);
  ctx->DisabledTree = st::NewStateTree(eq::TREE_DISABLED, nullptr);
  net->Notify({.From = eq::FROM_MAIN, .To = eq::TO_ALL, .Type = eq::EVENT_START, .Data = ctx});

  const eq::Event refresh{.From = eq::MODULE_RECONCILER, .To = eq::TO_OTHERS, .Type = eq::EVENT_REFRESH_REAL_TREE};
  net->Notify(refresh);
  const size_t nodes = ctx->RealTree->DumpTree().size() - 1;  // without the root node
  if (nodes != box.names.size()) {
    state.SkipWithError(fmt::format("real tree holds {} devices, want {}", nodes, box.names.size()).c_str());
  } else {
    for (auto _ : state) net->Notify(refresh);
  }
  state.counters["links"] = static_cast<double>(links);
  net.reset();
  box.Remove();
  qel::log::SetSink(nullptr);
}
BENCHMARK(BM_RefreshRealTree)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (!InSandbox()) {
    std::fprintf(stderr, "hostnet_refresh_bench creates links and host files: run it as lab/sandbox %s\n", argv[0]);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
