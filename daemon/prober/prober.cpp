/*
 * Turns events from the queue into calls on one probe engine, and the engine's figures into JSON.
 * The start event builds the engine from the configuration and feeds it the nodes of the real
 * tree; later node events pass the same test, LineSpecOf, which needs both the real and the
 * desired tree. Verdict changes travel the other way, from the engine through a callback onto the
 * queue. engine_ is the shared state: it stays null until a start succeeds, and the handlers and
 * getters take null to mean that probing is off.
 */
#include "prober/prober.h"

#include <cmath>

#include <fmt/format.h>

#include "statetree/netdev.h"
#include "util/timefmt.h"

namespace qel::prober {
namespace {

using eventqueue::Event;
using statetree::NodePtr;

// A negative time means there was no sample and becomes null. Other times go from microseconds to
// milliseconds with two decimals: 20456 / 10 rounds to 2046, and / 100 gives 20.46.
nlohmann::json StatsToJson(const QualityStats& s) {
  auto ms = [](int64_t us) -> nlohmann::json {
    if (us < 0) return nullptr;
    return std::round(static_cast<double>(us) / 10.0) / 100.0;
  };
  return {{"probes", s.Probes},   {"lost", s.Lost},         {"lossPct", std::round(s.LossPct * 10) / 10},
          {"rttMedianMs", ms(s.RttMedianUs)}, {"rttP95Ms", ms(s.RttP95Us)}, {"jitterMs", ms(s.JitterUs)}};
}

double Ms(int64_t us) { return std::round(static_cast<double>(us) / 10.0) / 100.0; }
double Pct(double pct) { return std::round(pct * 10) / 10; }

// ordered_json keeps its keys in insertion order, so the order of these assignments is the order
// in the output.
nlohmann::ordered_json OrderedStats(const QualityStats& s) {
  auto ms = [](int64_t us) -> nlohmann::ordered_json {
    // Must come before Ms: -1 / 10 rounds to zero, so a missing figure would read as 0 ms.
    if (us < 0) return nullptr;
    return Ms(us);
  };
  nlohmann::ordered_json j;
  j["probes"] = s.Probes;
  j["lost"] = s.Lost;
  j["lossPct"] = Pct(s.LossPct);
  j["rttMedianMs"] = ms(s.RttMedianUs);
  j["rttP95Ms"] = ms(s.RttP95Us);
  j["jitterMs"] = ms(s.JitterUs);
  return j;
}

// Whole seconds: the status shows no fraction.
std::string SinceText(std::chrono::system_clock::time_point t) {
  // The default time point stands for "no change yet" and gives an empty text.
  if (t == std::chrono::system_clock::time_point{}) return "";
  return util::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// The mask keeps the top two bits of the second byte, so fe80 to febf match (0xbf & 0xc0 is 0x80)
// and fec0 does not.
bool IsLinkLocal6(const statetree::IPBytes& ip) { return ip.size() == 16 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80; }

}  // namespace

nlohmann::json QualityToJson(const LineQuality& q) {
  nlohmann::json j;
  j["device"] = q.Device;
  j["number"] = q.Number;
  j["family"] = q.Family;
  j["source"] = q.Source;
  j["state"] = LineStateString(q.Verdict);
  j["since"] = q.Since == std::chrono::system_clock::time_point{} ? "" : util::FormatRFC3339(q.Since);
  j["targets"] = q.Targets;
  j["raw"] = q.Raw;
  j["error"] = q.Error;
  j["distrusted"] = q.Distrusted;
  j["noTarget"] = q.NoTarget;
  j["last10s"] = StatsToJson(q.Last10s);
  j["last5min"] = StatsToJson(q.Last5min);
  return j;
}

nlohmann::ordered_json LineProbeJson(const std::vector<LineQuality>& all, const std::string& device) {
  nlohmann::ordered_json out = nullptr;
  for (const auto& q : all) {
    if (q.Device != device) continue;
    // The line's own fields come from the first entry of the device alone, so its entries must
    // agree on LineWorst, LineSince and LineChanges.
    if (out.is_null()) {
      out = nlohmann::ordered_json::object();
      out["state"] = LineStateString(q.LineWorst);
      out["since"] = SinceText(q.LineSince);
      out["changes"] = q.LineChanges;
    }
    nlohmann::ordered_json f;
    // The verdict: a line held in its recovery reads as down until the hold
    // ends, a distrusted one as unknown.
    f["state"] = LineStateString(q.Verdict);
    f["since"] = SinceText(q.Since);
    f["changes"] = q.Changes;
    f["last10s"] = OrderedStats(q.Last10s);
    f["last5min"] = OrderedStats(q.Last5min);
    auto hour = nlohmann::ordered_json::array();
    for (const auto& m : q.Hour) {
      nlohmann::ordered_json e;
      e["t"] = util::FormatRFC3339(m.Start);
      // Each figure is null on its own: a minute whose rounds all failed has a loss of 100 but no
      // RTT, one without judged rounds has neither.
      e["rttMs"] = m.RttMedianUs < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Ms(m.RttMedianUs));
      e["lossPct"] = m.LossPct < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Pct(m.LossPct));
      hour.push_back(std::move(e));
    }
    f["hour"] = std::move(hour);
    f["distrusted"] = q.Distrusted;
    f["noTarget"] = q.NoTarget;
    out[q.Family == 6 ? "ipv6" : "ipv4"] = std::move(f);
  }
  return out;
}

std::string UrlHost(const std::string& url) {
  std::string s = url;
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (auto at = s.rfind('@'); at != std::string::npos) s = s.substr(at + 1);
  // An IPv6 literal is full of colons, so it must return before the port is cut. Without a closing
  // bracket the result is empty, and SettingsFromConfig drops it.
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    return close == std::string::npos ? "" : s.substr(1, close - 1);
  }
  if (auto colon = s.find(':'); colon != std::string::npos) s = s.substr(0, colon);
  return s;
}

EngineSettings SettingsFromConfig(const appctx::AppConfig& c) {
  auto p = c.Probe();
  EngineSettings s;
  s.Interval = std::chrono::milliseconds(p.IntervalMs);
  s.Timeout = std::chrono::milliseconds(p.TimeoutMs);
  s.Rules.DownRounds = p.DownRounds;
  s.Rules.Hold = std::chrono::seconds(p.HoldSec);
  s.Rules.DegradedLossPct = p.DegradedLossPct;
  s.Rules.DegradedRtt = std::chrono::milliseconds(p.DegradedRttMs);
  // Configured targets replace the test servers, they are not added to them. Otherwise the IPv4
  // servers' hosts come first, then the IPv6 ones.
  if (!p.Targets.empty()) {
    s.Targets = p.Targets;
  } else {
    for (const auto* list : {&c.TestV4Servers, &c.TestV6Servers})
      for (const auto& url : *list)
        if (auto h = UrlHost(url); !h.empty()) s.Targets.push_back(h);
  }
  return s;
}

std::optional<LineSpec> LineSpecOf(const NodePtr& real, const statetree::StateTree* desire) {
  if (!real || !desire) return std::nullopt;
  auto ra = real->AttrsView();
  if (!ra) return std::nullopt;
  auto desired = desire->FindNodeByName(real->Name());
  // A desired device with children, such as a port that carries a VLAN line, is not probed itself.
  if (!desired || desired->HasChildren()) return std::nullopt;
  auto da = desired->AttrsView();
  // Either bit is enough; the sources filled in below depend on the addresses found, not on which
  // bit is set.
  if (!da || (da->AttrsMask & (statetree::NETDEV_ATTR_MASK_IPV4CONNECTED | statetree::NETDEV_ATTR_MASK_IPV6CONNECTED)) == 0)
    return std::nullopt;
  LineSpec spec;
  spec.Device = real->Name();
  spec.Number = ra->Number ? ra->Number : da->Number;
  for (const auto& a : ra->IPv4Addrs) {
    auto v4 = statetree::IPTo4(a.Ip);
    if (!v4.empty()) {
      spec.Source4 = statetree::IPString(v4);
      break;
    }
  }
  for (const auto& a : ra->IPv6Addrs) {
    // The first address that fits wins. A 16-byte address that converts to IPv4 does not count as
    // IPv6, and link-local ones are passed over.
    if (a.Ip.size() == 16 && statetree::IPTo4(a.Ip).empty() && !IsLinkLocal6(a.Ip)) {
      spec.Source6 = statetree::IPString(a.Ip);
      break;
    }
  }
  if (spec.Source4.empty() && spec.Source6.empty()) return std::nullopt;
  return spec;
}

Prober::Prober(ProberOptions opts) : opts_(std::move(opts)), log_(PROBER_NAME) {
  if (!opts_.Clock) opts_.Clock = util::DefaultClock();
}

Prober::~Prober() {
  if (engine_) engine_->Stop();
}

void Prober::Notify(const Event& ev) {
  using namespace eventqueue;
  if (ev.Type == EVENT_START) return OnStart(ev);
  if (ev.Type == EVENT_NODE_ADDED || ev.Type == EVENT_NODE_ATTR_CHANGED) return OnNodeEvent(ev);
  if (ev.Type == EVENT_NODE_REMOVED) return OnNodeRemoved(ev);
  if (ev.Type == EVENT_GET_LINE_QUALITY) return OnGetLineQuality(ev);
  if (ev.Type == EVENT_GET_LINE_VERDICTS) return OnGetLineVerdicts(ev);
  if (ev.Type == EVENT_PROBE_DISTRUST) return OnProbeDistrust(ev);
}

void Prober::OnStart(const Event& ev) {
  auto ctx = eventqueue::EventData<std::shared_ptr<appctx::AppContext>>(ev);
  // A further start event is ignored once an engine runs.
  if (!ctx || !*ctx || engine_) return;
  context_ = *ctx;
  auto settings = SettingsFromConfig(context_->Config);
  if (settings.Interval.count() == 0) {
    log_.Infof("line probes are off (probeIntervalMs 0)");
    return;
  }
  settings.Mode = opts_.Mode;
  std::weak_ptr<eventqueue::EventQueue> queue = context_->Queue;
  // Runs on the engine's thread, so it captures copies and a weak pointer instead of the prober or
  // an owning reference to the queue. It returns whether the event was queued.
  auto onChange = [queue, name = Name](const StateChange& c) {
    auto q = queue.lock();
    if (!q) return true;  // shutting down: nobody to tell
    LineProbeState st{c.Device, c.Number, c.Family, c.State, c.Previous, c.Time, c.Last10s};
    return q->PushEvent({.From = name,
                        .To = eventqueue::TO_OTHERS,
                        .Type = eventqueue::EVENT_LINE_PROBE_STATE,
                        .Desc = fmt::format("{} IPv{}: {}", c.Device, c.Family, LineStateString(c.State)),
                        .Data = st})
        .has_value();
  };
  // Kept in a local until Start succeeds: after a failure engine_ is still null and the module
  // behaves as if it were off.
  auto engine = std::make_unique<Engine>(settings, onChange, opts_.Clock);
  if (auto r = engine->Start(); !r) {
    log_.Errorf("can not start line probes: {}", r.error().text);
    return;
  }
  engine_ = std::move(engine);
  log_.Infof("line probes every {} ms, down after {} failed rounds, hold {} s, degraded above {}% loss or {} ms",
             settings.Interval.count(), settings.Rules.DownRounds, settings.Rules.Hold.count() / 1000,
             settings.Rules.DegradedLossPct, settings.Rules.DegradedRtt.count());
  // Dump, then follow: the lines the real tree holds now.
  if (context_->RealTree) {
    // The walk only collects the nodes; Follow, which searches the desired tree and calls the
    // engine, runs after the walk has ended.
    std::vector<NodePtr> nodes;
    context_->RealTree->WalkTree([&](const NodePtr& n) {
      nodes.push_back(n);
      return false;
    });
    for (const auto& n : nodes) Follow(n);
  }
}

// Brings the engine in step with one node, whichever way it changed. RemoveLine is also called for
// devices that were never lines.
void Prober::Follow(const NodePtr& node) {
  if (!engine_ || !node) return;
  auto spec = LineSpecOf(node, context_->DesireTree.get());
  if (spec)
    engine_->SetLine(*spec);
  else
    engine_->RemoveLine(node->Name());
}

void Prober::OnNodeEvent(const Event& ev) {
  // Only the real tree's events count; the sender's name tells the trees apart.
  if (!engine_ || !context_->RealTree || ev.From != context_->RealTree->Name()) return;
  auto node = eventqueue::EventData<NodePtr>(ev);
  if (node && *node) Follow(*node);
}

void Prober::OnNodeRemoved(const Event& ev) {
  if (!engine_ || !context_->RealTree || ev.From != context_->RealTree->Name()) return;
  auto node = eventqueue::EventData<NodePtr>(ev);
  // Does not go through Follow: the removed node may still carry its addresses, and LineSpecOf
  // could then take it for a line.
  if (node && *node) engine_->RemoveLine((*node)->Name());
}

void Prober::OnGetLineQuality(const Event& ev) {
  // The callback has run by the time the handler returns, and it is called with an empty list when
  // probing is off, so the asker need not tell the cases apart.
  auto cb = eventqueue::EventData<QualityCallback>(ev);
  if (cb && *cb) (*cb)(Quality());
}

void Prober::OnGetLineVerdicts(const Event& ev) {
  auto cb = eventqueue::EventData<VerdictCallback>(ev);
  if (cb && *cb) (*cb)(Verdicts());
}

void Prober::OnProbeDistrust(const Event& ev) {
  auto d = eventqueue::EventData<ProbeDistrust>(ev);
  if (d && engine_) engine_->Distrust(d->Device, d->Family, d->CheckStarted);
}

std::vector<LineVerdict> Prober::Verdicts() const { return engine_ ? engine_->Verdicts() : std::vector<LineVerdict>{}; }

std::vector<LineQuality> Prober::Quality() const { return engine_ ? engine_->Snapshot() : std::vector<LineQuality>{}; }

}  // namespace qel::prober
