#pragma once
// The metrics module "metrics": the lines and the daemon as Prometheus
// metrics, served at GET /metrics on the control API and, when
// "metricsTextfile" is set, written to that file every 15 s for a textfile
// collector.
//
// Per line (labels line, device, card, kind and, where it applies, family):
// connected, the prober's state and figures, the time since its last state
// change and the changes so far, the kernel's byte and packet counts, and
// for PPPoE lines the dials, ups and downs. For the daemon: the shared
// counters (util/counters.h), the event queue's depth, the API requests and
// the build. No password, token or account name is ever part of the text.
//
// Threads: the text is made on the dispatch thread from the trees and the
// prober's verdicts and figures (asked by event at each scrape: this module
// keeps no probe state of its own), and rendered there in one pass. The
// link statistics, which need a netlink dump that may wait, are read by the
// asker (an API handler thread, or the textfile task) before it posts the
// request; the textfile task also does the file write.
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appctx/context.h"
#include "eventqueue/queue.h"
#include "netlink/nl_types.h"
#include "prober/prober.h"
#include "statetree/statetree.h"
#include "util/clock.h"
#include "util/log.h"

namespace qel::metrics {

// A device's traffic counters, read with the rtnetlink client.
using LinkStats = netlink::LinkStats;

inline constexpr const char* METRICS_NAME = eventqueue::MODULE_METRICS;
inline constexpr const char* METRICS_PATH = "/metrics";
inline constexpr std::chrono::seconds TEXTFILE_INTERVAL{15};
inline constexpr mode_t TEXTFILE_MODE = 0644;

enum class LineKind { Ethernet, Vlan, Pppoe };
// "ethernet", "vlan", "pppoe".
const char* LineKindString(LineKind k);

struct FamilySample {
  bool Connected = false;
  bool Probed = false;  // the prober follows this family of the line
  prober::LineState State = prober::LineState::Unknown;  // the prober's verdict
  prober::QualityStats Last10s;
  prober::QualityStats Last5min;
  std::optional<double> SinceChangeSeconds;  // none while the state never changed
  uint64_t Changes = 0;
};

struct LineSample {
  int Number = 0;
  std::string Device;
  std::string Card;
  LineKind Kind = LineKind::Ethernet;
  std::optional<FamilySample> V4;  // each only when the line has the family
  std::optional<FamilySample> V6;
  std::optional<LinkStats> Link;   // none while the device is not there
  uint64_t PppDials = 0, PppUps = 0, PppDowns = 0;
};

struct MetricsSnapshot {
  std::vector<LineSample> Lines;
  std::string Version;
  size_t QueueNormal = 0;
  size_t QueueQuick = 0;
};

// The whole exposition text of a snapshot and the shared counters, appended
// to out.
void RenderMetrics(const MetricsSnapshot& s, std::string& out);

// The enabled lines of the desired tree as samples, by line number: labels, families and connected
// from the trees, PPPoE counters from the shared counters, link statistics
// by device from links. The prober's figures are added by AddQuality.
std::vector<LineSample> LineSamples(const statetree::StateTree& desire, const statetree::StateTree* real,
                                    const std::vector<LinkStats>& links);
// Adds the prober's verdict, figures and count of changes of each line and
// family, as the prober has them at this moment.
void AddQuality(std::vector<LineSample>& lines, const std::vector<prober::LineQuality>& quality,
                std::chrono::system_clock::time_point now);

// The text's way back to the asker: the first answer counts.
class MetricsReply {
 public:
  void Send(Result<std::string> text);
  // The answer, or none when none came within d (or st was stopped first).
  std::optional<Result<std::string>> Receive(std::chrono::milliseconds d, std::stop_token st = {});

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Result<std::string>> text_;
};

// Data of "get_metrics".
struct MetricsRequest {
  std::vector<LinkStats> Links;
  std::shared_ptr<MetricsReply> Reply;
};

struct MetricsOptions {
  // How long an asker waits for the text.
  std::chrono::milliseconds Timeout{5000};
  std::shared_ptr<util::Clock> Clock;  // the textfile task's; default: the system clock
  // Reads the link statistics; default one dump of the kernel's links.
  std::function<Result<std::vector<LinkStats>>()> Links;
};

class Metrics : public eventqueue::Subscriber, public std::enable_shared_from_this<Metrics> {
 public:
  explicit Metrics(MetricsOptions opts = {});
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void Notify(const eventqueue::Event& ev) override;

  // The text as GET /metrics answers it: asked through the queue, waited
  // for at most the timeout. Any thread but the dispatch thread.
  // A stop of st ends the wait early.
  Result<std::string> Collect(std::stop_token st = {});

 private:
  void OnStart(const eventqueue::Event& ev);
  void OnGetMetrics(const eventqueue::Event& ev);
  void WriteTextfile(std::stop_token st, std::string path);

  MetricsOptions opts_;
  log::Logger log_;
  std::shared_ptr<appctx::AppContext> context_;
  // The queue askers post to, once started (any thread).
  std::mutex queueMu_;
  std::weak_ptr<eventqueue::EventQueue> queue_;
  size_t lastSize_ = 0;  // of the last text, to reserve the next one at once
  std::jthread textfile_;
};

}  // namespace qel::metrics
