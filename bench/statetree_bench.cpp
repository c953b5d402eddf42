// Tree comparison on trees shaped like the desired tree of a box with many
// lines: Host -> port -> macvlan "wanN" with an address (every fourth line
// dials PPPoE over its wanN instead).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "statetree/statetree.h"

namespace st = qel::statetree;

namespace {

constexpr int kPorts = 8;

// IPv6Method is set here but has no bit in the mask, which names the state and the IPv4 method
// only.
st::NetDevAttrs Plain() {
  st::NetDevAttrs a;
  a.State = st::STATE_UP;
  a.IPv4Method = st::IPGET_NONE;
  a.IPv6Method = st::IPGET_NONE;
  a.AttrsMask = st::NETDEV_ATTR_MASK_STATE | st::NETDEV_ATTR_MASK_IPV4METHOD;
  return a;
}

st::NetDevAttrs Wan(int n, bool real) {
  st::NetDevAttrs a = Plain();
  a.Number = n;
  a.Mac = {0x02, 0x42, 0x10, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x01};
  a.IPv4Method = st::IPGET_STATIC;
  a.IPv4Addrs = {*st::ParseIPAddress(fmt::format("10.{}.{}.2/24", n / 250, n % 250))};
  a.Gateway4 = st::ParseIP(fmt::format("10.{}.{}.1", n / 250, n % 250));
  a.IPv4Connected = true;
  a.AttrsMask |= st::NETDEV_ATTR_MASK_MAC | st::NETDEV_ATTR_MASK_IPV4 | st::NETDEV_ATTR_MASK_GW4 |
                 st::NETDEV_ATTR_MASK_IPV4CONNECTED;
  // One real line in eight has lost its address and connectivity.
  if (real && n % 8 == 3) {
    a.IPv4Addrs.clear();
    a.IPv4Connected = false;
  }
  return a;
}

// The session's address is filled in on the real side only, so the two trees hold different
// IPv4Addrs for the same ppp node under the same mask.
st::NetDevAttrs Ppp(int n, bool real) {
  st::NetDevAttrs a;
  if (real) a.IPv4Addrs = {*st::ParseIPAddress(fmt::format("100.64.{}.{}/32", n / 250, n % 250))};
  a.Number = n;
  a.User = fmt::format("user{}", n);
  a.Pass = "secret";
  a.IPv4Method = st::IPGET_IPCP;
  a.IPv4Connected = true;
  a.IPv6Method = st::IPGET_NONE;
  a.AttrsMask = 0x1E990;
  return a;
}

// Both trees come from this one function, so they differ just where real is tested. Multiples of 4
// leave remainder 0 or 4 by 8, which puts the PPPoE lines on eth0 and eth4.
void Build(st::StateTree& tree, int lines, bool real) {
  std::vector<st::NodePtr> ports;
  for (int p = 0; p < kPorts; ++p) ports.push_back(*tree.AddEthNode(fmt::format("eth{}", p), Plain(), ""));
  for (int n = 1; n <= lines; ++n) {
    const auto& port = ports[n % kPorts];
    if (n % 4 == 0) {
      // The carrier keeps the line's number and MAC but gives up its address and gateway. Its mask
      // is assigned, not or-ed, which drops the address, gateway and connectivity bits that Wan
      // had set.
      st::NetDevAttrs carrier = Wan(n, real);
      carrier.IPv4Addrs.clear();
      carrier.Gateway4.clear();
      carrier.IPv4Method = st::IPGET_NONE;
      carrier.AttrsMask = st::NETDEV_ATTR_MASK_STATE | st::NETDEV_ATTR_MASK_IPV4METHOD | st::NETDEV_ATTR_MASK_MAC;
      // The node is needed as the parent of the ppp node, so this result is unpacked where the
      // other lines' results are dropped.
      auto wan = *tree.AddMacVlanNode(port, fmt::format("wan{}", n), carrier, "");
      // The real tree misses one session in sixteen lines.
      if (!(real && n % 16 == 0)) (void)tree.AddPppoeNode(wan, fmt::format("ppp{}", n), Ppp(n, real), "");
    } else {
      (void)tree.AddMacVlanNode(port, fmt::format("wan{}", n), Wan(n, real), "");
    }
  }
  // A stale device left on the host.
  if (real) (void)tree.AddMacVlanNode(ports[0], "wan9999", Wan(9999, true), "");
}

// With 64 lines the real tree has 8 lines without an address, 4 missing sessions and the stale
// wan9999. With 8 lines no session is missing, as the first one left out is ppp16.
void BM_DiffNodesReconcile(benchmark::State& state) {
  int lines = static_cast<int>(state.range(0));
  st::StateTree real("realTree", nullptr), desire("desireTree", nullptr);
  Build(real, lines, true);
  Build(desire, lines, false);
  size_t changes = 0;
  for (auto _ : state) {
    auto c = real.DiffNodes(desire, st::NetDevNodeCompare);
    // The count is taken from the last pass and reported as a counter, so a change in what the
    // comparison finds shows up beside its time.
    changes = c.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["changes"] = static_cast<double>(changes);
}

// Both trees are built with the same arguments, so this times a comparison of equal trees.
void BM_DiffNodesDefault(benchmark::State& state) {
  int lines = static_cast<int>(state.range(0));
  st::StateTree old("desireTree", nullptr), fresh("temp-creating", nullptr);
  Build(old, lines, false);
  Build(fresh, lines, false);
  size_t changes = 0;
  for (auto _ : state) {
    auto c = old.DiffNodes(fresh, st::DefaultNetDevNodeDiff);
    changes = c.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["changes"] = static_cast<double>(changes);
}

}  // namespace

BENCHMARK(BM_DiffNodesReconcile)->Arg(8)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiffNodesDefault)->Arg(8)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
