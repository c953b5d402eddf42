/*
 * Turns queue events into line reports, status answers and connectivity checks, and keeps slow
 * work off the dispatch thread. Handlers read and change the trees on that thread, then hand
 * copies to check workers, one-off report tasks or the dial log cache, and results come back as
 * new events or queued calls. A check, for example, goes from a tree change or timer event into
 * pending_, is run by a worker, and its posted result is written to the real tree and the history.
 * API threads push an event and wait a limited time for one reply. The start event has to come
 * first, because it sets context_, without which the handlers do nothing.
 */
#include "report/reporter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "hooks/hook.h"
#include "netconf/netconf.h"
#include "prober/prober.h"
#include "util/io.h"
#include "util/json_text.h"
#include "util/net.h"

namespace qel::report {

using eventqueue::Event;
using statetree::NodePtr;

namespace {

// No default route gives nullopt, while a failure to list addresses still gives the device with
// its name and empty addresses. The first address found for each IP version is kept.
std::optional<DefaultRouteDevice> SystemDefaultRoute() {
  auto route = util::GetBestDefaultRoute();
  if (!route) return std::nullopt;
  DefaultRouteDevice dev;
  dev.Name = route->ifname;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return dev;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs lists an interface once per address and may give a null ifa_addr, so that is
    // tested before the family is read.
    if (!a->ifa_addr || !a->ifa_name || dev.Name != a->ifa_name) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET && dev.IPv4.empty()) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      dev.IPv4 = buf;
    } else if (a->ifa_addr->sa_family == AF_INET6 && dev.IPv6.empty()) {
      // The mask keeps the top three bits of the first byte: 2001:db8::1 gives 0x20 and is taken,
      // fe80::1 gives 0xe0 and is skipped, leaving IPv6 empty for a later address of the device.
      const auto& in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      // Global unicast: 2000::/3.
      if ((in6.s6_addr[0] & 0xe0) != 0x20) continue;
      inet_ntop(AF_INET6, &in6, buf, sizeof buf);
      dev.IPv6 = buf;
    }
  }
  // The name and addresses were copied into strings, so nothing in dev points into the list any
  // more.
  freeifaddrs(list);
  return dev;
}

// Default for opts_.MacUpdater. The report text is the hook's input; on success whatever the hook
// returned is dropped, and an error is passed on so that the caller can stop the report.
Result<> RunMacUpdater(const std::string& input) {
  auto r = hooks::DoHookJob(MAC_UPDATER_HOOK, false, input, {});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string Flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// Options left empty get the system's implementation, so a caller can replace the clock, HTTP,
// logs, hook or route lookup one by one. pending_ takes its capacity from opts_, which therefore
// has to be declared before it in the class.
Reporter::Reporter(ReporterOptions opts) : opts_(std::move(opts)), pending_(opts_.QueueCapacity) {
  if (!opts_.Clock) opts_.Clock = util::DefaultClock();
  if (!opts_.Http) opts_.Http = util::HttpDo;
  if (!opts_.Logs) opts_.Logs = SystemDialLogReader();
  if (!opts_.MacUpdater) opts_.MacUpdater = RunMacUpdater;
  if (!opts_.DefaultRoute) opts_.DefaultRoute = SystemDefaultRoute;
  if (opts_.TokenKeyPath.empty()) opts_.TokenKeyPath = netconf::PLATFORM_TOKEN_KEY_FILE;
  // Made last because it takes opts_.Logs, which may have been filled just above.
  dialLogs_ = std::make_unique<DialLogCache>(opts_.Logs, opts_.DialLogParallel, opts_.DialLogMaxAge);
}

// Ends each thread that uses this object before its members go away: the workers, the trigger and
// the tasks all hold a plain this pointer.
Reporter::~Reporter() {
  // Reports waiting for dial logs go on at once.
  dialLogs_->Stop();
  StopTrigger();
  // Stop is asked of all workers before the first join, so they wind down side by side and not one
  // after another.
  for (auto& w : workers_) w.request_stop();
  workers_.clear();  // joins
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> tasks;
  {
    // The list is taken out under the lock and joined without it, so tasksMu_ is not held while a
    // running report finishes.
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.first.request_stop();
  tasks.clear();
}

// Picks one handler by the event's type; unknown types are ignored. PPP up and down events go on
// to opts_.Dial, if there is one.
void Reporter::Notify(const Event& ev) {
  const std::string& t = ev.Type;
  if (t == eventqueue::EVENT_START) {
    OnStart(ev);
  } else if (t == eventqueue::EVENT_REPORT_ENABLE) {
    OnEnable(ev);
  } else if (t == eventqueue::EVENT_REPORT_DISABLE) {
    OnDisable(ev);
  } else if (t == eventqueue::EVENT_START_REPORT) {
    OnStartReport(ev);
  } else if (t == eventqueue::EVENT_REPORT_FINISHED) {
    // Nothing to do: the next report follows on the timer.
  } else if (t == eventqueue::EVENT_GET_STATUS) {
    OnGetStatus(ev);
  } else if (t == eventqueue::EVENT_CHECK_ALL_CONNECTIVITY) {
    OnCheckAllConnectivity(ev);
  } else if (t == eventqueue::EVENT_NODE_ADDED) {
    OnNodeAdded(ev);
  } else if (t == eventqueue::EVENT_NODE_ATTR_CHANGED) {
    OnNodeChanged(ev);
  } else if (t == eventqueue::EVENT_NODE_REMOVED) {
    OnNodeRemoved(ev);
  } else if (t == eventqueue::EVENT_RECONCILE_CHANGE_ATTRS) {
    OnReconcileNodeAttrs(ev);
  } else if (t == eventqueue::EVENT_CONNECT_CHECK_FINISHED) {
    OnConnCheckFinished(ev);
  } else if (t == eventqueue::EVENT_LINE_PROBE_STATE) {
    OnLineProbeState(ev);
  } else if (t == eventqueue::EVENT_CHECK_LINE_NOW) {
    OnCheckLineNow(ev);
  } else if ((t == eventqueue::EVENT_PPP_IP_UP || t == eventqueue::EVENT_PPP_IP_DOWN) && opts_.Dial) {
    opts_.Dial->Notify(ev);
  }
}

// Sends an event in the reporter's name, to itself unless a target is set. The trigger, the
// workers and the report tasks call it from their own threads, which start only once context_ is
// set. An event the queue refuses is logged and lost.
void Reporter::Post(Event ev) {
  ev.From = Name;
  if (ev.To.empty()) ev.To = eventqueue::TO_ME;
  if (!context_ || !context_->Queue) return;
  if (auto r = context_->Queue->PushEvent(std::move(ev)); !r) logger_.Warnf("{}", r.error().text);
}

// --- start, enable, disable ---

void Reporter::OnStart(const Event& ev) {
  // The pointer form of any_cast gives null for a wrong type instead of throwing. A second start
  // event is ignored because context_ is already set, so workers and API handlers are not set up
  // twice.
  auto ctx = std::any_cast<std::shared_ptr<appctx::AppContext>>(&ev.Data);
  if (!ctx || !*ctx || context_) return;
  context_ = *ctx;
  if (!context_->ConnHistory) {
    logger_.Errorf("no connectivity history in the application context, keeping results here");
    // Put into the shared context and not kept privately, so that check results and status answers
    // use the same history. It must exist before the first check result arrives.
    context_->ConnHistory = std::make_shared<common::ConnCheckHistory>();
  }
  RegisterApi();
  // The workers read these two lists without a lock, so they are filled before the first worker
  // starts and have to stay unchanged while workers run.
  connServerV4_ = context_->Config.TestV4Servers;
  connServerV6_ = context_->Config.TestV6Servers;
  for (int i = 0; i < opts_.Workers; ++i)
    workers_.emplace_back([this, i](std::stop_token st) { ConnectivityCheckRoutine(st, i); });
  if (context_->Config.EnableReport) StartTrigger();
  if (opts_.Dial) opts_.Dial->Start(context_);
}

// Does nothing when reporting is already on, so a repeated request neither rewrites the config nor
// restarts the timer's intervals. If saving fails, reporting still starts for this run.
void Reporter::OnEnable(const Event&) {
  logger_.Infof("onEnable");
  if (!context_ || context_->Config.EnableReport) return;
  context_->Config.EnableReport = true;
  if (auto r = context_->SaveConfig(); !r) logger_.Warnf("can not save the config: {}", r.error().text);
  StartTrigger();
}

// The trigger posts the periodic connectivity checks too, so those stop with the reports. Checks
// asked for by tree changes, by the probes or by flow control go on, and a report task already
// running is not cut short.
void Reporter::OnDisable(const Event&) {
  logger_.Infof("onDisable");
  if (!context_ || !context_->Config.EnableReport) return;
  context_->Config.EnableReport = false;
  if (auto r = context_->SaveConfig(); !r) logger_.Warnf("can not save the config: {}", r.error().text);
  StopTrigger();
}

// Zero, a negative value or a missing context gives the default. The trigger gets the value once
// when it starts, so a changed setting counts from the next start.
std::chrono::seconds Reporter::CheckInterval() const {
  int s = context_ ? context_->Config.ConnCheckIntervalSec : 0;
  return std::chrono::seconds(s > 0 ? s : appctx::CONN_CHECK_INTERVAL_DEFAULT);
}

bool Reporter::TriggerRunning() const { return trigger_.joinable(); }

// Stops an old trigger first, so two timers cannot post side by side. The interval is worked out
// here on the calling thread, and the trigger thread does not read the config.
void Reporter::StartTrigger() {
  StopTrigger();
  trigger_ = std::jthread([this, interval = CheckInterval()](std::stop_token st) { ReportTrigger(st, interval); });
}

// The trigger only sleeps on a stop-aware clock and posts, so the join is
// short.
void Reporter::StopTrigger() {
  if (!trigger_.joinable()) return;
  trigger_.request_stop();
  trigger_.join();
}

// Posts at most one event per tick, with the report going first. If both are due in the same tick,
// nextCheck stays as it was and the check is posted on the next tick. New deadlines count from now
// and not from the missed deadline, so a long delay leads to one event and not to a burst.
void Reporter::ReportTrigger(std::stop_token st, std::chrono::seconds checkInterval) {
  logger_.Infof("reporter trigger is started");
  auto& clock = *opts_.Clock;
  auto now = clock.Now();
  // The smaller of the two is used, so a configured interval shorter than the first delay also
  // holds for the first check.
  auto nextCheck = now + std::min<std::chrono::seconds>(FIRST_CHECK_DELAY, checkInterval);
  auto nextReport = now + REPORT_INTERVAL;
  while (!st.stop_requested()) {
    if (!clock.SleepFor(TRIGGER_TICK, st)) break;
    now = clock.Now();
    if (now > nextReport) {
      Post({.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_START_REPORT});
      nextReport = now + REPORT_INTERVAL;
    } else if (now > nextCheck) {
      Post({.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_ALL_CONNECTIVITY});
      nextCheck = now + checkInterval;
    }
  }
  logger_.Infof("reporter trigger is stopped");
}

// --- control API ---

void Reporter::RegisterApi() {
  // Handlers are registered once from OnStart, after context_ is set; without an API service the
  // reporter works from events alone.
  auto& api = context_->ApiService;
  if (!api) return;
  // The service keeps the handlers, so they hold a weak pointer: they do not keep the reporter
  // alive, and a call after its end gets an error reply. A successful lock keeps it alive for that
  // call.
  std::weak_ptr<Reporter> weak = weak_from_this();
  // Builds a handler that only queues an event of the given type. Its Ok means the event was
  // queued, not that a report was sent or the setting changed. Just the pointer to the type is
  // captured, so that string has to outlive the handler.
  auto quick = [weak](const char* type) {
    return [weak, type](const api::Request&) {
      auto self = weak.lock();
      if (!self || !self->context_ || !self->context_->Queue) return api::Reply::Failed("reporter is not running");
      if (auto r = self->context_->Queue->PushQuickEvent(
              {.From = REPORTER_NAME, .To = eventqueue::TO_ME, .Type = type});
          !r)
        return api::Reply::Failed(r.error().text);
      return api::Reply::Ok();
    };
  };
  api->RegisterSimpleHandler("/report/trigger", quick(eventqueue::EVENT_START_REPORT));
  api->RegisterSimpleHandler("/report/enable", quick(eventqueue::EVENT_REPORT_ENABLE));
  api->RegisterSimpleHandler("/report/disable", quick(eventqueue::EVENT_REPORT_DISABLE));
  api->RegisterSimpleHandler("/report/status", [weak](const api::Request&) {
    auto self = weak.lock();
    if (!self) return api::Reply::Failed("reporter is not running");
    return self->ApiStatus();
  });
  api->RegisterSimpleHandler(LINES_VIEW_PATH, [weak](const api::Request& req) {
    auto self = weak.lock();
    if (!self) return api::Reply::Failed("reporter is not running");
    // Any other value of the parameter, or none, gives the full view.
    auto view = req.query.find("view");
    return self->ApiLinesView(view != req.query.end() && view->second == LINES_VIEW_DEVICES);
  });
}

// Runs on an API thread and leaves the trees to OnGetStatus. The reply object is shared with the
// event, so an answer that comes after the timeout still lands in a live object and is dropped
// with it.
api::Reply Reporter::ApiStatus() {
  auto reply = std::make_shared<StatusReply>();
  if (auto r = context_->Queue->PushQuickEvent(
          {.From = REPORTER_NAME, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_GET_STATUS, .Data = reply});
      !r)
    return api::Reply::Failed("can not get status: " + r.error().text);
  // Also null when OnGetStatus returns without sending, as it does with no real tree; the caller
  // then sees the timeout message.
  auto status = reply->Receive(opts_.StatusTimeout);
  if (!status)
    return api::Reply::Failed(fmt::format("can not get status: no answer from the event queue within {} ms",
                                          opts_.StatusTimeout.count()));
  api::SimpleResponse answer;
  // The closure owns the status, which has to live until the last piece has been sent, well after
  // this function has returned.
  answer.StreamedData = [status](std::string& out) { return status->Next(out); };
  return api::Reply{std::move(answer), std::nullopt};
}

// --- status and reports ---

std::shared_ptr<StreamedHistories> Reporter::MakeAppStatus(DialLogReader& logs) const {
  // Builds the status text by hand, in order, with gaps where the histories go, so the large part
  // is not held as one JSON value. It has to run on the dispatch thread because it walks the trees
  // and asks the prober. A missing tree counts as one without lines.
  auto desired = context_->DesireTree ? context_->DesireTree->GetLeaves() : std::vector<NodePtr>{};
  auto disabled = context_->DisabledTree ? context_->DisabledTree->GetLeaves() : std::vector<NodePtr>{};
  auto config = context_->Config.ToJson();
  // Both auth values are blanked in the JSON copy; the config in the context keeps them.
  config["marvixAuth"] = "";
  config["logReportAuth"] = "";
  auto status = std::make_shared<StreamedHistories>(context_->ConnHistory);
  std::string head = "{\"Version\":";
  util::AppendJsonString(head, context_->Version);
  head += ",\"Config\":";
  // A byte that is not UTF-8 becomes U+FFFD; the default handler would throw and cost the whole
  // status answer.
  head += config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  head += ",\"Lines\":[";
  status->Text() = std::move(head);
  // The line probes' figures, asked of the prober on this thread; none when
  // it is off or absent.
  std::vector<prober::LineQuality> quality;
  if (context_->Queue) {
    // The callback writes to a local by reference, so the prober has to call it before Dispatch
    // returns. If it is not called, quality stays empty.
    prober::QualityCallback take = [&quality](const std::vector<prober::LineQuality>& q) { quality = q; };
    context_->Queue->Dispatch(
        {.From = REPORTER_NAME, .To = prober::PROBER_NAME, .Type = eventqueue::EVENT_GET_LINE_QUALITY, .Data = take});
  }
  // How each line is used: its checks and the probes' current veto.
  LineUses uses;
  // Both trees are needed, since a line is wanted in one and has its checked state in the other.
  // Without them uses stays empty.
  if (context_->DesireTree && context_->RealTree)
    uses = WorkOutLineUses(*context_->DesireTree, *context_->RealTree, AskLineVerdicts(context_->Queue.get(), Name));
  // Shared by both calls of add, so the comma is right across the two lists: with no desired and
  // two disabled lines, the first disabled line is written without a comma and the second with
  // one.
  bool first = true;
  auto add = [&](const std::vector<NodePtr>& leaves, bool withHistory) {
    for (const auto& leaf : leaves) {
      auto [info, err] = MakeLineStatusInfo(leaf, *context_->RealTree, logs);
      // An error is logged and the line is still written with what is known, so one bad line does
      // not hide the others.
      if (err) logger_.Warnf("get status error: {}", err->text);
      // Emptied before the line is written, so the value does not appear in the answer.
      info.Pass.clear();
      info.Probe = prober::LineProbeJson(quality, info.Ifname).dump(-1, ' ', false,
                                                                     nlohmann::ordered_json::error_handler_t::replace);
      // A disabled line gets a fresh record holding just its device name, so no check or veto of a
      // device with that name is shown for it.
      info.Usage = (withHistory ? LineUseJson(uses, info.Ifname) : LineUseJson(LineUse{.Device = info.Ifname}))
                       .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      if (!first) status->Text() += ',';
      first = false;
      // Head, history and tail have to be added in this order: the head ends where the history
      // value belongs, and AddHistory marks that place in the text. Disabled lines get a plain
      // null there.
      info.AppendJsonHead(status->Text());
      if (withHistory) {
        // Written from the history while the answer is sent.
        status->AddHistory(info.Ifname);
      } else {
        status->Text() += "null";
      }
      info.AppendJsonTail(status->Text());
    }
  };
  add(desired, true);
  add(disabled, false);
  status->Text() += "],\"LineConfigSaved\":";
  status->Text() += context_->LineConfigSaved ? "true" : "false";
  status->Text() += "}";
  return status;
}

// The two forms of the view have different texts, so each has its own holder; Get receives the
// function that builds the text when it is needed.
api::Reply Reporter::ApiLinesView(bool devicesOnly) {
  auto text = (devicesOnly ? lineDevices_ : linesView_).Get([this, devicesOnly] { return BuildLinesView(devicesOnly); });
  if (!text) return api::Reply::Failed(text.error().text);
  api::SimpleResponse answer;
  // The whole text goes out as one piece, and false says that nothing follows.
  answer.StreamedData = [text = *text](std::string& out) {
    out += *text;
    return false;
  };
  return api::Reply{std::move(answer), std::nullopt};
}

// Makes the view in two steps: OnLinesView drafts it on the dispatch thread from the trees, and
// the calling thread turns the draft into text.
Result<std::string> Reporter::BuildLinesView(bool devicesOnly) {
  auto reply = std::make_shared<LinesViewReply>();
  // The type is spelled out because the event's Data is a std::any: a bare lambda would be stored
  // under its own unnamed type, to which no receiver could cast. The weak pointer lets the queued
  // call do nothing once the reporter is gone.
  std::function<void()> fn = [weak = weak_from_this(), reply, devicesOnly] {
    if (auto self = weak.lock()) self->OnLinesView(reply, devicesOnly);
  };
  if (auto r = context_->Queue->PushQuickEvent(
          {.From = REPORTER_NAME, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_RUN_IN_QUEUE, .Data = fn});
      !r)
    return Fail("can not get the lines view: " + r.error().text);
  // Null after the time limit, which also happens when OnLinesView found no real tree and sent
  // nothing.
  auto draft = reply->Receive(opts_.StatusTimeout);
  if (!draft)
    return Fail(fmt::format("can not get the lines view: no answer from the event queue within {} ms",
                            opts_.StatusTimeout.count()));
  // The strips are condensed here, off the dispatch thread.
  return WriteLinesView(*draft);
}

// Gathers the sources and drafts from them in the same call. With devicesOnly the prober is not
// asked and the uses stay empty. logs may be null, as it is when no line wants a failure reason.
std::shared_ptr<LinesViewDraft> Reporter::MakeLinesViewDraft(DialLogReader* logs, bool devicesOnly) const {
  std::vector<prober::LineQuality> quality;
  if (context_->Queue && !devicesOnly) {
    prober::QualityCallback take = [&quality](const std::vector<prober::LineQuality>& q) { quality = q; };
    context_->Queue->Dispatch(
        {.From = REPORTER_NAME, .To = prober::PROBER_NAME, .Type = eventqueue::EVENT_GET_LINE_QUALITY, .Data = take});
  }
  LinesViewSources src;
  src.Desired = context_->DesireTree.get();
  src.Disabled = context_->DisabledTree.get();
  src.Real = context_->RealTree.get();
  src.History = context_->ConnHistory;
  src.Logs = logs;
  // This function and UsageJson below refer to locals of this call, so DraftLinesView has to be
  // done with them when it returns; the draft must not keep them.
  src.ProbeJson = [&quality](const std::string& device) {
    return prober::LineProbeJson(quality, device).dump(-1, ' ', false,
                                                       nlohmann::ordered_json::error_handler_t::replace);
  };
  LineUses uses;
  if (!devicesOnly && context_->DesireTree && context_->RealTree)
    uses = WorkOutLineUses(*context_->DesireTree, *context_->RealTree, AskLineVerdicts(context_->Queue.get(), Name));
  src.UsageJson = [&uses](const std::string& device, bool inUse) {
    return (inUse ? LineUseJson(uses, device) : LineUseJson(LineUse{.Device = device}))
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  src.DevicesOnly = devicesOnly;
  return DraftLinesView(src);
}

// As the status: the PPPoE lines' dial failures come from the dial log
// cache within a short wait, the records are then made here.
void Reporter::OnLinesView(const std::shared_ptr<LinesViewReply>& reply, bool devicesOnly) {
  // Without a real tree no reply is sent, and the waiting API thread runs into its time limit.
  if (!context_ || !context_->RealTree) return;
  if (devicesOnly) {
    reply->Send(MakeLinesViewDraft(nullptr, true));
    return;
  }
  std::vector<LineStatusDraft> wants;
  for (auto* tree : {context_->DesireTree.get(), context_->DisabledTree.get()}) {
    if (!tree) continue;
    for (const auto& leaf : tree->GetLeaves()) {
      auto r = DraftLineStatusInfo(leaf, *context_->RealTree);
      // This view asks for failure reasons alone. A line that wanted just its last dial log is
      // therefore not requested and does not delay the answer.
      r.WantsLastDialLog = false;
      if (r.WantsFailedReason) wants.push_back(std::move(r));
    }
  }
  if (wants.empty() || !context_->Queue) {
    reply->Send(MakeLinesViewDraft(nullptr, false));
    return;
  }
  // The callback may run on the cache's own task, so it queues the drafting back to the dispatch
  // thread. It holds the queue and the reply strongly but the reporter weakly, so a pending
  // request does not prolong the reporter's life.
  dialLogs_->Request(wants, DialLogCache::Clock::now() + opts_.StatusDialLogWait,
                     [weak = weak_from_this(), queue = context_->Queue, reply](std::shared_ptr<DialLogReader> logs) {
                       queue->RunInQueue(
                           [weak, logs, reply] {
                             if (auto self = weak.lock()) reply->Send(self->MakeLinesViewDraft(logs.get(), false));
                           },
                           REPORTER_NAME);
                     });
}

void Reporter::OnGetStatus(const Event& ev) {
  auto reply = std::any_cast<std::shared_ptr<StatusReply>>(&ev.Data);
  if (!reply || !*reply || !context_ || !context_->RealTree) return;
  // The PPPoE lines' dial logs (journalctl, the dial log file) come from the
  // cache, read on its task within a short wait; the answer is then made
  // here, where the trees live.
  std::vector<LineStatusDraft> wants;
  for (auto* tree : {context_->DesireTree.get(), context_->DisabledTree.get()}) {
    if (!tree) continue;
    for (const auto& leaf : tree->GetLeaves()) {
      auto r = DraftLineStatusInfo(leaf, *context_->RealTree);
      // Unlike the lines view, the status also shows the last dial log, so either wish puts the
      // line on the list.
      if (r.WantsLastDialLog || r.WantsFailedReason) wants.push_back(std::move(r));
    }
  }
  // With no log to wait for, or no queue to come back on, the answer is made in this call.
  if (wants.empty() || !context_->Queue) {
    (*reply)->Send(MakeAppStatus(*opts_.Logs));
    return;
  }
  // The API thread has been counting StatusTimeout since it pushed the event, so StatusDialLogWait
  // has to be clearly shorter or the answer comes too late.
  dialLogs_->Request(wants, DialLogCache::Clock::now() + opts_.StatusDialLogWait,
                     [weak = weak_from_this(), queue = context_->Queue, reply = *reply](
                         std::shared_ptr<DialLogReader> logs) {
                       queue->RunInQueue(
                           [weak, logs, reply] {
                             if (auto self = weak.lock()) reply->Send(self->MakeAppStatus(*logs));
                           },
                           REPORTER_NAME);
                     });
}

// Copies what a report task needs while on the dispatch thread, so that the task does not read a
// config that OnEnable or OnDisable may be changing. The values follow the order of ReportJob's
// fields.
Reporter::ReportJob Reporter::MakeReportJob() const {
  return {context_->Config.MarvixHost, context_->Config.MarvixAuth, context_->MachineId, connServerV4_,
          connServerV6_};
}

// Runs fn on a thread of its own. fn may use this, because the destructor stops and joins the
// tasks. Finished threads stay in the list until the next start or the destructor, so the list
// does not grow with the number of reports made.
void Reporter::StartTask(std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(tasksMu_);
  // Finished tasks are joined here (at once: they are done).
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    it = it->second->load() ? tasks_.erase(it) : std::next(it);
  }
  // Shared by the list entry and the thread. It is set as the thread's last step, so erasing an
  // entry marked done joins a thread that is already ending.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.emplace_back(std::jthread([fn = std::move(fn), done](std::stop_token st) {
                        fn(st);
                        done->store(true);
                      }),
                      done);
}

// Drafts the lines here, where the trees may be read, and moves them to a task for the slow rest.
// The enable flag is tested again because a request can come from the API while reporting is off.
void Reporter::OnStartReport(const Event&) {
  logger_.Infof("Start reporting line status...");
  if (!context_) return;
  if (!context_->Config.EnableReport) {
    logger_.Warnf("Receive report request, but report is disabled!");
    return;
  }
  auto leaves = context_->DesireTree ? context_->DesireTree->GetLeaves() : std::vector<NodePtr>{};
  std::vector<LineStatusDraft> lines;
  for (const auto& leaf : leaves) {
    // A draft with an error stays in the list, so the line is reported with what is known of it.
    lines.push_back(DraftLineStatusInfo(leaf, *context_->RealTree));
    if (const auto& err = lines.back().Line.Err) logger_.Warnf("get status error when reporting: {}", err->text);
  }
  ReportJob job = MakeReportJob();
  if (lines.empty()) {
    logger_.Infof("no any line config to report, only report default route device");
    StartTask([this, job](std::stop_token st) { ReportOnlyDefaultRouteDevice(st, job); });
    return;
  }
  // The dial logs, the MAC updater hook and the posts run on the task.
  StartTask([this, job, lines = std::move(lines)](std::stop_token st) mutable {
    // Waits at most REPORT_DIAL_LOG_WAIT for the logs. AddDialLogs then completes the drafts in
    // place, which is why the lambda is mutable.
    auto logs = dialLogs_->Read(lines, DialLogCache::Clock::now() + REPORT_DIAL_LOG_WAIT);
    auto infos = nlohmann::ordered_json::array();
    std::vector<ReportLineStatus> list;
    for (auto& line : lines) {
      AddDialLogs(line, *logs);
      const LineStatusInfo& info = line.Line.Info;
      logger_.Infof("  [{}] {}: IPv4:{}({}), IPv4PublicIP:{}, IPv6:{}({})", info.Number, info.Ifname, info.IP,
                    Flag(info.Connected), info.V4PublicIP, info.IPv6, Flag(info.V6Connected));
      // Each line is kept in two forms: list is what ReportRoutine posts, infos is the fuller JSON
      // for the MAC updater.
      list.push_back(MakeReportLineStatus(info));
      infos.push_back(info.ToJson());
    }
    std::string text;
    try {
      // Dial logs hold pppd's text as the concentrator sent it: a byte that
      // is not UTF-8 becomes U+FFFD instead of stopping every report.
      text = infos.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
      logger_.Errorf("Format info failed! {}", e.what());
      return;
    }
    // The hook has to succeed before anything is posted: on failure the task ends here and the
    // platform gets no report this time.
    if (auto r = opts_.MacUpdater(text); !r) {
      logger_.Errorf("Mac updater failed {}", r.error().text);
      return;
    }
    ReportRoutine(st, job, list);
  });
}

// Posts one report from the task's thread, using copies alone. Once the token is decoded, each
// path ends with a finished event that says whether the report was accepted.
void Reporter::ReportRoutine(std::stop_token st, const ReportJob& job, const std::vector<ReportLineStatus>& list) {
  // The first entry is read just below, so an empty list has to leave here.
  if (list.empty()) return;
  // The first line decides the path for the whole list: with ppp0 first and eth1 second, both go
  // to the PPP path.
  const std::string endpoint =
      job.Host + (list.front().Ifname.starts_with("ppp") ? REPORT_PATH_PPP : REPORT_PATH_PUBLIC);
  logger_.Debugf("Report line status to platform: {}", endpoint);
  auto token = netconf::DecodePlatformToken(job.Auth, opts_.TokenKeyPath);
  if (!token) {
    logger_.Errorf("can not report, token error: {}", token.error().text);
    return;
  }
  bool accepted = false;
  std::string body;
  try {
    body = LineStatusReportJson(job.MachineId, list);
  } catch (const nlohmann::json::exception& e) {
    logger_.Errorf("Report line status failed: {}", e.what());
    Post({.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_REPORT_FINISHED, .Desc = "report:false", .Data = false});
    return;
  }
  // Written before sending, so the file holds the last report tried, whether or not it was
  // accepted. A failed write does not hold up the report.
  if (auto w = util::WriteFileAtomic(opts_.LastReportPath, body, LAST_REPORT_MODE); !w)
    logger_.Warnf("Failed to save report: {}", w.error().text);
  util::HttpRequest req;
  req.Method = "POST";
  req.Url = endpoint;
  req.Headers = {{"Authorization", *token}, {"Content-Type", "application/json"}};
  req.Body = body;
  req.Timeout = REPORT_TIMEOUT;
  // Lets the destructor's stop request reach a running request, so its join need not wait out
  // REPORT_TIMEOUT.
  req.Stop = st;
  auto answer = opts_.Http(req);
  if (!answer) {
    logger_.Errorf("Can not report lines status: {}", answer.error().text);
  } else if (answer->Status != 200) {
    // Status 200 alone counts as accepted; a 204 would be logged as an error too.
    logger_.Errorf("Can not report lines status: Server Response {}", answer->StatusText);
    logger_.Debugf("Resp: {}", answer->Body);
  } else {
    accepted = true;
  }
  Post({.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_REPORT_FINISHED, .Desc = "report:" + Flag(accepted),
        .Data = accepted});
}

// Used when no line is configured: the machine reports its default route device as line number 0.
// The MAC updater is not run on this path.
void Reporter::ReportOnlyDefaultRouteDevice(std::stop_token st, const ReportJob& job) {
  auto dev = opts_.DefaultRoute();
  if (!dev) {
    logger_.Warnf("can not find default route device to report, skip");
    return;
  }
  ReportLineStatus line;
  line.CardName = dev->Name;
  line.Ifname = dev->Name;
  line.Number = 0;
  line.IP = dev->IPv4;
  // Successed says that the device has an address, Connected further down that a check URL was
  // reached. They are found separately and can differ.
  line.Successed = !dev->IPv4.empty();
  line.V6IP = dev->IPv6;
  line.V6Successed = !dev->IPv6.empty();
  std::mt19937 rng(std::random_device{}());
  // Serves the log line below and is not part of the report. If both IP versions pass, it holds
  // the address from the IPv6 round, which runs second.
  statetree::IPBytes publicIP;
  // Tries the picked URLs one after another until one passes. An empty list, a stop request or
  // failures throughout give false.
  auto tryAll = [&](const std::vector<std::string>& urls) {
    for (const auto& url : PickCheckUrls(urls, rng)) {
      if (st.stop_requested()) return false;
      auto r = CheckServerConnectivity(0, dev->Name, url, opts_.Http, st);
      if (r) {
        publicIP = *r;
        return true;
      }
    }
    return false;
  };
  line.Connected = tryAll(job.V4Urls);
  line.V6Connected = tryAll(job.V6Urls);
  logger_.Infof("line status: {}, public IP: {}",
                line.ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                publicIP.empty() ? "<nil>" : statetree::IPString(publicIP));
  ReportRoutine(st, job, {line});
}

// --- connectivity checks ---

bool Reporter::NeedConnectivityCheck(const NodePtr& real) const {
  // A device is checked when it is a leaf of the desired tree, its mask there covers the connected
  // flag of at least one IP version, and it has an address now. A device with an address that is
  // missing from the desired tree, for example, is left alone.
  if (!real || !context_ || !context_->DesireTree) return false;
  auto ra = real->AttrsView();
  if (!ra) return false;
  auto desired = context_->DesireTree->FindNodeByName(real->Name());
  if (!desired || desired->HasChildren()) return false;
  auto da = desired->AttrsView();
  if (!da) return false;
  if ((da->AttrsMask & (statetree::NETDEV_ATTR_MASK_IPV4CONNECTED | statetree::NETDEV_ATTR_MASK_IPV6CONNECTED)) == 0)
    return false;
  return !ra->IPv4Addrs.empty() || !ra->IPv6Addrs.empty();
}

// Notes which IP versions have an address at this moment; OnConnCheckFinished looks again when the
// result is in. A full queue drops the request with a warning and does not block the dispatch
// thread.
void Reporter::PushPendingCheckDevice(const NodePtr& real, bool urgent) {
  auto ra = real ? real->AttrsView() : nullptr;
  if (!ra) return;
  logger_.Infof("Push checking device connectivity: {}{}", real->Name(), urgent ? " (urgent)" : "");
  auto r = pending_.Push({real->Name(), !ra->IPv4Addrs.empty(), !ra->IPv6Addrs.empty(), urgent});
  if (r == PendingCheckQueue::PushResult::Full)
    logger_.Warnf("connectivity check queue is full, request dropped: {}", real->Name());
}

// Records a failed result without running a check. It calls OnConnCheckFinished directly, so the
// tree is changed before this returns. A reason is given just for the IP versions that have an
// address.
void Reporter::SetNotConnected(const NodePtr& real, const std::string& reason) {
  common::ConnCheckResult result;
  result.Device = real->Name();
  result.Time = std::chrono::system_clock::now();
  auto ra = real->AttrsView();
  if (ra && !ra->IPv4Addrs.empty()) result.V4FailReason = reason;
  if (ra && !ra->IPv6Addrs.empty()) result.V6FailReason = reason;
  OnConnCheckFinished(
      {.From = Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CONNECT_CHECK_FINISHED, .Data = result});
}

void Reporter::OnNodeAdded(const Event& ev) {
  // The desired and disabled trees have nodes too; a node event counts here when it comes from the
  // real tree, since an address must exist before a check makes sense.
  if (!context_ || !context_->RealTree || ev.From != context_->RealTree->Name()) return;
  auto node = std::any_cast<NodePtr>(&ev.Data);
  if (!node || !*node || !NeedConnectivityCheck(*node)) return;
  PushPendingCheckDevice(*node);
}

void Reporter::OnNodeChanged(const Event& ev) {
  if (!context_ || !context_->RealTree || ev.From != context_->RealTree->Name()) return;
  auto node = std::any_cast<NodePtr>(&ev.Data);
  if (!node || !*node) return;
  if (!NeedConnectivityCheck(*node)) return;
  auto ra = (*node)->AttrsView();
  // A device that lost its carrier reaches nothing: no need to wait for a
  // probe to time out.
  if (ra->State == statetree::STATE_DOWN) {
    // Acts while a flag is still set. Once both are cleared, further changes of a device that
    // stays down add no more failures to the history.
    if (ra->IPv4Connected || ra->IPv6Connected) SetNotConnected(*node, "link is down");
    return;
  }
  PushPendingCheckDevice(*node);
}

void Reporter::OnNodeRemoved(const Event& ev) {
  if (!context_) return;
  auto node = std::any_cast<NodePtr>(&ev.Data);
  if (!node || !*node) return;
  const bool desired = context_->DesireTree && ev.From == context_->DesireTree->Name();
  // History goes when the line leaves the desired tree. A device that vanishes from the real tree
  // alone keeps its past results.
  if (desired) context_->ConnHistory->RemoveDeviceResults((*node)->Name());
}

void Reporter::OnReconcileNodeAttrs(const Event& ev) {
  if (!context_ || !context_->RealTree) return;
  auto desired = std::any_cast<NodePtr>(&ev.Data);
  if (!desired || !*desired) return;
  // The event carries the desired node, but addresses are in the real tree, so the node of the
  // same name there is the one checked.
  auto real = context_->RealTree->FindNodeByName((*desired)->Name());
  if (real && NeedConnectivityCheck(real)) PushPendingCheckDevice(real);
}

void Reporter::OnCheckAllConnectivity(const Event&) {
  logger_.Infof("Check all lines connectivity...");
  if (!context_ || !context_->RealTree) return;
  std::vector<NodePtr> nodes;
  // Collects the nodes first and queues the checks after the walk; returning false lets the walk
  // go on to the next node.
  context_->RealTree->WalkTree([&](const NodePtr& n) {
    nodes.push_back(n);
    return false;
  });
  for (const auto& n : nodes)
    if (NeedConnectivityCheck(n)) PushPendingCheckDevice(n);
}

// One worker's loop: it takes a device, checks it and posts the result, leaving tree and history
// to the dispatch thread. Pop gives nothing once a stop is asked for, which ends the loop.
void Reporter::ConnectivityCheckRoutine(std::stop_token st, int num) {
  // The worker's number is added to the seed so that workers differ in their random picks even if
  // random_device repeats a value.
  std::mt19937 rng(std::random_device{}() + static_cast<unsigned>(num));
  while (auto req = pending_.Pop(st)) {
    logger_.Debugf("[{}] dev: {} start connectivity test", num, req->Device);
    // Taken before the check and on the steady clock, because OverrideDownVerdicts compares it
    // with the probes' times. result.Time is wall-clock time.
    const auto started = std::chrono::steady_clock::now();
    auto result = CheckDevice(num, *req, connServerV4_, connServerV6_, opts_.Http, rng, st);
    // A check cut off by the stop may look like a failure of the line, so its result is not
    // posted.
    if (st.stop_requested()) return;
    result.Time = std::chrono::system_clock::now();
    auto desc = fmt::format("[{}] check: v4:{}, v6:{}", result.Device, Flag(result.V4Connected),
                            Flag(result.V6Connected));
    Post({.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CONNECT_CHECK_FINISHED, .Desc = std::move(desc),
          .Data = std::move(result), .Extra = CheckStarted{started}});
  }
}

// Writes a result from a worker or from SetNotConnected to the real tree and the history. If the
// device has gone meanwhile, the result is dropped from both.
void Reporter::OnConnCheckFinished(const Event& ev) {
  auto result = std::any_cast<common::ConnCheckResult>(&ev.Data);
  if (!result || !context_ || !context_->RealTree) return;
  auto node = context_->RealTree->FindNodeByName(result->Device);
  auto current = node ? node->Attrs() : std::nullopt;
  if (!current) return;
  statetree::NetDevAttrs attrs = std::move(*current);
  // The device may have lost an address while the check ran.
  attrs.IPv4Connected = result->V4Connected && !attrs.IPv4Addrs.empty();
  attrs.IPv6Connected = result->V6Connected && !attrs.IPv6Addrs.empty();
  // Taken over from the result even when the check failed, so the address of an earlier check does
  // not stay beside a new result.
  attrs.RuntimeStatus.V4PublicIP = result->V4PublicIP;
  attrs.RuntimeStatus.V6PublicIP = result->V6PublicIP;
  context_->RealTree->ChangeNodeAttrs(node, attrs, Name);
  context_->ConnHistory->PushResult(*result);
  // Results from SetNotConnected carry no start time and so cannot dispute the probes; neither can
  // a check in which no IP version passed.
  if (auto started = std::any_cast<CheckStarted>(&ev.Extra); started && (attrs.IPv4Connected || attrs.IPv6Connected))
    OverrideDownVerdicts(*result, started->Time);
}

// --- the line probes' verdicts ---

namespace {

// A down verdict the silence of the probes gave: no answer came in the last
// moments before it. A line on its recovery hold after a down (it answers
// again, the verdict reads down) is not one: its hold stands.
bool DownFromSilence(const prober::LineVerdict& v) {
  if (v.State != prober::LineState::Down) return false;
  // A default time means no answer at all. If the bound were 2 s, a verdict since second 100 with
  // a last answer at 97 counts as silence (99 <= 100), while one with a last answer at 99 does not
  // (101 > 100).
  return v.LastAnswer == std::chrono::steady_clock::time_point{} || v.LastAnswer + SILENT_BEFORE_DOWN <= v.Since;
}

}  // namespace

void Reporter::OverrideDownVerdicts(const common::ConnCheckResult& result,
                                    std::chrono::steady_clock::time_point started) {
  // The verdicts are asked for anew, since they may have changed while the check ran. For a
  // verdict since second 100 with a last answer at 95, a passed check begun at 102 leads to
  // distrust; one begun at 99 does not, nor does one followed by an answer at 103.
  for (const auto& v : AskLineVerdicts(context_->Queue.get(), Name)) {
    if (v.Device != result.Device || !DownFromSilence(v)) continue;
    // Each IP version is judged by its own result: a passed IPv4 check says nothing against an
    // IPv6 down verdict.
    if (!(v.Family == 6 ? result.V6Connected : result.V4Connected)) continue;
    // The check must have begun after the verdict, and no probe answered
    // since it began (else the probes' view is the newer one).
    if (started <= v.Since || v.LastAnswer > started) continue;
    logger_.Warnf("{} IPv{}: a check begun after the line probes' down verdict passed, and no probe answered since: "
                  "the probes of this line are distrusted until they answer",
                  v.Device, v.Family);
    if (auto r = context_->Queue->PushQuickEvent({.From = Name,
                                                   .To = prober::PROBER_NAME,
                                                   .Type = eventqueue::EVENT_PROBE_DISTRUST,
                                                   .Data = prober::ProbeDistrust{v.Device, v.Family, started}});
        !r)
      logger_.Warnf("can not tell the prober: {}", r.error().text);
  }
}

// A change of the probes' verdicts is a wake-up: a line found down gets one
// check at once (urgent: its URLs side by side, within a short bound), so
// that a wrong verdict (targets that ignore ping) costs seconds. The connected
// flags stay the checks' own; flow control applies the verdicts as vetoes.
void Reporter::OnLineProbeState(const Event& ev) {
  // The event tells which line and IP version changed; what to do follows from the verdict asked
  // for now, as the event may have waited in the queue.
  auto st = eventqueue::EventData<prober::LineProbeState>(ev);
  if (!st || !context_ || !context_->RealTree) return;
  auto node = context_->RealTree->FindNodeByName(st->Device);
  if (!node || !NeedConnectivityCheck(node)) return;
  // Any family other than 6 is treated as IPv4, so the lookup below matches one of the two.
  const int family = st->Family == 6 ? 6 : 4;
  for (const auto& v : AskLineVerdicts(context_->Queue.get(), Name)) {
    if (v.Device != st->Device || v.Family != family) continue;
    if (DownFromSilence(v)) {
      logger_.Warnf("{} IPv{}: the line probes find it down, check it at once", st->Device, family);
      PushPendingCheckDevice(node, true);
      return;
    }
    if (v.State == prober::LineState::Down) return;  // on its recovery hold
    // The veto went: a line whose last check failed (as checks of a cut
    // line do) is used again once a check passes.
    auto a = node->AttrsView();
    // A version whose last check passed needs no new one: with the veto gone its connected flag
    // already counts.
    if (a && !(family == 6 ? a->IPv6Connected : a->IPv4Connected)) {
      logger_.Infof("{} IPv{}: the line probes no longer find it down, one check before use", st->Device, family);
      PushPendingCheckDevice(node);
    }
    // The first verdict for this device and IP version decides. If there is none, no check is
    // queued.
    return;
  }
}

// Flow control saw the line's new connections go unanswered: one urgent
// check says whether the line carries traffic.
void Reporter::OnCheckLineNow(const Event& ev) {
  // Data holds the device name and Desc the reason, which is used for the log alone. A device that
  // is unknown or needs no check is ignored.
  auto dev = std::any_cast<std::string>(&ev.Data);
  if (!dev || !context_ || !context_->RealTree) return;
  auto node = context_->RealTree->FindNodeByName(*dev);
  if (!node || !NeedConnectivityCheck(node)) return;
  logger_.Warnf("{}: {}, check it at once", *dev, ev.Desc.empty() ? "asked for a check at once" : ev.Desc);
  PushPendingCheckDevice(node, true);
}

}  // namespace qel::report
