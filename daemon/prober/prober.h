#pragma once
// The prober module "prober": liveness probes of every line, beside the
// HTTP connectivity checks. It follows the lines in the real tree, keeps
// one probe set per line in the probe engine (one thread for all lines) and
// posts "line_probe_state" on every change of a line's verdict. That event
// is only a wake-up: the verdicts themselves are read with
// "get_line_verdicts" when a module decides.
//
// Settings come from the application configuration at start; an interval
// of 0 leaves the module idle (no thread, no probes, no events).
//
// Threads: the handlers run on the dispatch thread; the engine's thread
// only posts events. The destructor stops and joins the engine.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appctx/context.h"
#include "eventqueue/queue.h"
#include "prober/engine.h"
#include "statetree/statetree.h"
#include "util/log.h"

namespace qel::prober {

inline constexpr const char* PROBER_NAME = eventqueue::MODULE_PROBER;

// Data of "line_probe_state".
struct LineProbeState {
  std::string Device;
  int Number = 0;
  int Family = 4;  // 4 or 6
  LineState State = LineState::Unknown;     // the verdict: up, degraded, down or unknown (also: path dropped)
  LineState Previous = LineState::Unknown;  // the verdict before
  std::chrono::system_clock::time_point Time;
  QualityStats Last10s;  // the figures that led to the change
};

// Data of "get_line_quality": called on the dispatch thread with every
// probed line and family (empty when the prober is off).
using QualityCallback = std::function<void(const std::vector<LineQuality>&)>;

// Data of "get_line_verdicts": called synchronously on the dispatch thread
// with the verdict of every probed line and family (empty when the prober
// is off).
using VerdictCallback = std::function<void(const std::vector<LineVerdict>&)>;
// Data of "probe_distrust", sent to the prober.
struct ProbeDistrust {
  std::string Device;
  int Family = 4;
  std::chrono::steady_clock::time_point CheckStarted;  // when the overriding check began
};

// {"device","number","family","source","state","since","targets","raw",
// "error","distrusted","noTarget","last10s":{...},"last5min":{...}}; the
// state is the verdict; RTTs in milliseconds.
nlohmann::json QualityToJson(const LineQuality& q);

// The "probe" object of a line in the status answer, from every probed line
// and family (Quality()): the line's state, its last change and its count
// of changes, and per probed IP version ("ipv4", "ipv6") the same with the
// figures of the last 10 s, the last 5 min and the last hour by minute,
// whether its verdict is distrusted and whether it has no target.
// Null when the prober does not probe the device.
nlohmann::ordered_json LineProbeJson(const std::vector<LineQuality>& all, const std::string& device);

// The engine settings for a configuration: the prober's keys with their
// defaults, and as targets either "probeTargets" or the hosts of the
// connectivity-check URLs.
EngineSettings SettingsFromConfig(const appctx::AppConfig& c);
// The host part of a URL ("http://[2001:db8::1]:8080/x" -> "2001:db8::1").
std::string UrlHost(const std::string& url);
// What the engine probes for a real node, or nothing when the node is not
// a line the configuration wants checked or it has no address.
std::optional<LineSpec> LineSpecOf(const statetree::NodePtr& real, const statetree::StateTree* desire);

struct ProberOptions {
  SocketMode Mode = SocketMode::Auto;
  std::shared_ptr<util::Clock> Clock;  // default: the system clock
};

class Prober : public eventqueue::Subscriber {
 public:
  explicit Prober(ProberOptions opts = {});
  ~Prober() override;
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  const std::string Name = PROBER_NAME;

  void Notify(const eventqueue::Event& ev) override;

  void OnStart(const eventqueue::Event& ev);
  void OnNodeEvent(const eventqueue::Event& ev);
  void OnNodeRemoved(const eventqueue::Event& ev);
  void OnGetLineQuality(const eventqueue::Event& ev);
  void OnGetLineVerdicts(const eventqueue::Event& ev);
  void OnProbeDistrust(const eventqueue::Event& ev);

  // Every probed line and family; empty when off. Any thread.
  std::vector<LineQuality> Quality() const;
  std::vector<LineVerdict> Verdicts() const;
  bool Running() const { return engine_ != nullptr; }

 private:
  void Follow(const statetree::NodePtr& node);

  ProberOptions opts_;
  log::Logger log_;
  std::shared_ptr<appctx::AppContext> context_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace qel::prober
