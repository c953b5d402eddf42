#pragma once
// The reporting module "reporter": checks whether each line reaches the
// internet (per IP version, through a socket bound to the line's device),
// keeps the results in the real tree and the connectivity history, serves
// the line status over the control API and, while reporting is enabled,
// sends it to the platform every 60 seconds.
//
// Threads: the event handlers run on the dispatch thread and alone touch the
// trees, the configuration and the module state. Twenty check workers take
// requests from a bounded queue and hand results back as
// "connect_check_finished" events; the report trigger and the report tasks
// only post events and send HTTP requests. The destructor stops and joins
// every thread (an HTTP request in flight is cancelled).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/apiservice.h"
#include "appctx/context.h"
#include "common/connectivity.h"
#include "eventqueue/queue.h"
#include "report/conncheck.h"
#include "report/dial_logs.h"
#include "report/lines_view.h"
#include "report/lineuse.h"
#include "report/reply.h"
#include "report/status.h"
#include "statetree/statetree.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::report {

inline constexpr const char* REPORTER_NAME = eventqueue::MODULE_REPORTER;
inline constexpr const char* LAST_REPORT_FILE = "/var/log/qel-network/last-report.log";
inline constexpr mode_t LAST_REPORT_MODE = 0660;
inline constexpr std::chrono::seconds REPORT_INTERVAL{60};
// The first full check comes this long after the trigger starts (or after
// the check interval, when that is shorter).
inline constexpr std::chrono::seconds FIRST_CHECK_DELAY{30};
inline constexpr std::chrono::seconds TRIGGER_TICK{5};
inline constexpr std::chrono::seconds REPORT_TIMEOUT{5};
// How long "/report/status" waits for the dispatch thread.
inline constexpr std::chrono::seconds STATUS_REPLY_TIMEOUT{3};
// How long a status answer waits for the PPPoE lines' dial logs: a log not
// read by then shows as it was last read (or empty).
inline constexpr std::chrono::milliseconds STATUS_DIAL_LOG_WAIT{500};
// The same for a report, which has no one waiting.
inline constexpr std::chrono::seconds REPORT_DIAL_LOG_WAIT{30};
inline constexpr const char* REPORT_PATH_PPP = "/internal/report/dialling_result";
inline constexpr const char* REPORT_PATH_PUBLIC = "/internal/report/dialling_result_for_public";
inline constexpr const char* MAC_UPDATER_HOOK = "mac_updater";
// A down verdict of the line probes that came after at least this long
// without an answer is one of silence (a verdict needs several failed
// rounds); one that came as the probes answered again is a recovery hold.
inline constexpr std::chrono::milliseconds SILENT_BEFORE_DOWN{250};

// The device of the best default route, for a box without lines.
struct DefaultRouteDevice {
  std::string Name;
  std::string IPv4;  // first IPv4 address, "" when none
  std::string IPv6;  // first global unicast IPv6 address, "" when none
};

// The answer of "get_status".
using StatusReply = OneReply<StreamedHistories>;

// Extra of "connect_check_finished" from the check workers: when the check
// began.
struct CheckStarted {
  std::chrono::steady_clock::time_point Time;
};

// The events of PPPoE dial sessions ("ppp_ip_up", "ppp_ip_down") are passed
// on to this, when the daemon has one.
class DialEventHandler {
 public:
  virtual ~DialEventHandler() = default;
  virtual void Start(const std::shared_ptr<appctx::AppContext>& ctx) = 0;
  virtual void Notify(const eventqueue::Event& ev) = 0;
};

struct ReporterOptions {
  std::shared_ptr<util::Clock> Clock;               // default: the system clock
  HttpFunc Http;                                    // default: util::HttpDo
  std::shared_ptr<DialLogReader> Logs;              // default: journalctl and tail
  // Runs the "mac_updater" hook on the status list; default: the hook runner.
  std::function<Result<>(const std::string& input)> MacUpdater;
  // Default: the best IPv4 default route and its device's addresses.
  std::function<std::optional<DefaultRouteDevice>()> DefaultRoute;
  std::string LastReportPath = LAST_REPORT_FILE;
  std::string TokenKeyPath;                          // default: the platform-token key file
  std::chrono::milliseconds StatusTimeout = STATUS_REPLY_TIMEOUT;
  std::chrono::milliseconds StatusDialLogWait = STATUS_DIAL_LOG_WAIT;
  size_t DialLogParallel = DIAL_LOG_PARALLEL;
  std::chrono::milliseconds DialLogMaxAge = DIAL_LOG_MAX_AGE;
  int Workers = CONN_CHECK_WORKERS;
  size_t QueueCapacity = PENDING_CHECK_CAPACITY;
  std::shared_ptr<DialEventHandler> Dial;           // may be null
};

class Reporter : public eventqueue::Subscriber, public std::enable_shared_from_this<Reporter> {
 public:
  explicit Reporter(ReporterOptions opts = {});
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  const std::string Name = REPORTER_NAME;

  void Notify(const eventqueue::Event& ev) override;

  // Event handlers (dispatch thread).
  void OnStart(const eventqueue::Event& ev);
  void OnEnable(const eventqueue::Event& ev);
  void OnDisable(const eventqueue::Event& ev);
  void OnStartReport(const eventqueue::Event& ev);
  void OnGetStatus(const eventqueue::Event& ev);
  void OnCheckAllConnectivity(const eventqueue::Event& ev);
  void OnNodeAdded(const eventqueue::Event& ev);
  void OnNodeChanged(const eventqueue::Event& ev);
  void OnNodeRemoved(const eventqueue::Event& ev);
  void OnReconcileNodeAttrs(const eventqueue::Event& ev);
  void OnConnCheckFinished(const eventqueue::Event& ev);
  void OnLineProbeState(const eventqueue::Event& ev);
  void OnCheckLineNow(const eventqueue::Event& ev);

  // The line configuration asks for connectivity of this real node's device,
  // the device is a line (a leaf of the desired tree) and it has an address.
  bool NeedConnectivityCheck(const statetree::NodePtr& real) const;
  // Queues a check of the node's device; never waits. An urgent check goes
  // ahead of the others and tries its test URLs side by side within
  // URGENT_CHECK_TIMEOUT.
  void PushPendingCheckDevice(const statetree::NodePtr& real, bool urgent = false);

  // The status answer: {"Version","Config","Lines","LineConfigSaved"} with
  // every password and token emptied; the PPPoE lines' dial logs come from
  // logs. "LineConfigSaved" is false while the line list in force is not in
  // the line file. The histories are written while it is read.
  std::shared_ptr<StreamedHistories> MakeAppStatus(DialLogReader& logs) const;

  // How often all lines are checked while reporting is enabled.
  std::chrono::seconds CheckInterval() const;

  bool TriggerRunning() const;
  size_t PendingChecks() const { return pending_.Size(); }

 private:
  // What a report task needs, copied on the dispatch thread.
  struct ReportJob {
    std::string Host;
    std::string Auth;
    std::string MachineId;
    std::vector<std::string> V4Urls;
    std::vector<std::string> V6Urls;
  };

  void RegisterApi();
  api::Reply ApiStatus();
  // The light lines view: one build shared by the requests of the same
  // second, its records made on the dispatch thread (OnLinesView).
  api::Reply ApiLinesView(bool devicesOnly);
  Result<std::string> BuildLinesView(bool devicesOnly);
  void OnLinesView(const std::shared_ptr<LinesViewReply>& reply, bool devicesOnly);
  std::shared_ptr<LinesViewDraft> MakeLinesViewDraft(DialLogReader* logs, bool devicesOnly) const;
  void StartTrigger();
  void StopTrigger();
  void ReportTrigger(std::stop_token st, std::chrono::seconds checkInterval);
  void ConnectivityCheckRoutine(std::stop_token st, int num);
  void ReportRoutine(std::stop_token st, const ReportJob& job, const std::vector<ReportLineStatus>& list);
  void ReportOnlyDefaultRouteDevice(std::stop_token st, const ReportJob& job);
  ReportJob MakeReportJob() const;
  // Runs fn on a thread of its own, joined at the latest by the destructor.
  void StartTask(std::function<void(std::stop_token)> fn);
  void SetNotConnected(const statetree::NodePtr& real, const std::string& reason);
  // A check that passed after the line probes found the line down, while no
  // probe has answered since it began, overrides their verdict: the prober
  // is told to distrust it.
  void OverrideDownVerdicts(const common::ConnCheckResult& result, std::chrono::steady_clock::time_point started);
  void Post(eventqueue::Event ev);

  ReporterOptions opts_;
  std::shared_ptr<appctx::AppContext> context_;
  log::Logger logger_{REPORTER_NAME};
  std::unique_ptr<DialLogCache> dialLogs_;
  std::vector<std::string> connServerV4_;
  std::vector<std::string> connServerV6_;
  PendingCheckQueue pending_;
  std::vector<std::jthread> workers_;
  std::jthread trigger_;
  std::mutex tasksMu_;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> tasks_;
  SharedLinesView linesView_, lineDevices_;
};

}  // namespace qel::report
