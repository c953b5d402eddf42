/*
 * Gathers the daemon's figures and renders them as exposition text, for an HTTP handler and for a
 * text file written at intervals. Both go through Collect, which reads the link counters on its
 * own thread, pushes a request to the event queue and waits for the reply. On the dispatch thread
 * OnGetMetrics takes a snapshot of the trees and asks the prober for its verdicts; the callback
 * adds them, renders and sends. Collect must not run on the dispatch thread, as it would wait for
 * an event that only this thread can handle.
 */
#include "metrics/metrics.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/apiservice.h"
#include "metrics/exposition.h"
#include "netlink/libnl_netlink.h"
#include "util/counters.h"
#include "util/io.h"
#include "util/logvalue.h"

namespace qel::metrics {

using eventqueue::Event;
using statetree::NodePtr;

// A switch without a default lets the compiler warn about a new kind; until it is handled, it
// reads as "ethernet".
const char* LineKindString(LineKind k) {
  switch (k) {
    case LineKind::Vlan: return "vlan";
    case LineKind::Pppoe: return "pppoe";
    case LineKind::Ethernet: break;
  }
  return "ethernet";
}

// --- the text ---

namespace {

// Each of these gets a sample, so a line that is Up shows 1 for that state and 0 for the other
// three. A state not listed here would show as four zeros.
constexpr std::array<prober::LineState, 4> STATES = {prober::LineState::Up, prober::LineState::Degraded,
                                                     prober::LineState::Down, prober::LineState::Unknown};

// The labels of one line, with room for the family.
struct LineLabels {
  // The first label is a view into this buffer. A copy of the object would still point into the
  // original, so it is used where it was made. The other labels view the LineSample, which has to
  // outlive it.
  char number[16];
  std::array<Label, 5> labels;
  size_t size = 4;

  explicit LineLabels(const LineSample& l) {
    auto r = fmt::format_to_n(number, sizeof number - 1, "{}", l.Number);
    labels[0] = {"line", std::string_view(number, r.out)};
    labels[1] = {"device", l.Device};
    labels[2] = {"card", l.Card};
    labels[3] = {"kind", LineKindString(l.Kind)};
  }
  std::span<const Label> Plain() const { return {labels.data(), 4}; }
  // Rewrites the fifth label in place, so a span from an earlier call then shows the new family.
  // ForEachFamily is done with one before it asks for the next.
  std::span<const Label> WithFamily(int family) {
    labels[4] = {"family", family == 6 ? "ipv6" : "ipv4"};
    return {labels.data(), 5};
  }
};

// Calls fn(labels, family sample) for every line and family it has.
template <class F>
void ForEachFamily(const MetricsSnapshot& s, F&& fn) {
  for (const auto& l : s.Lines) {
    LineLabels ll(l);
    if (l.V4) fn(ll.WithFamily(4), *l.V4);
    if (l.V6) fn(ll.WithFamily(6), *l.V6);
  }
}

double Seconds(int64_t us) { return static_cast<double>(us) / 1e6; }

}  // namespace

// The format wants all samples of a family together under its header, so the loop over the lines
// runs anew for every family instead of once outside. Headers are written even when no line has a
// sample.
void RenderMetrics(const MetricsSnapshot& s, std::string& out) {
  ExpositionWriter w(out);

  w.Family("qel_line_connected", "Whether the line reaches the internet by its last connectivity check (1) or not (0).",
           "gauge");
  ForEachFamily(s, [&](std::span<const Label> ls, const FamilySample& f) {
    w.Sample("qel_line_connected", ls, {}, uint64_t{f.Connected});
  });

  w.Family("qel_line_probe_state", "The prober's verdict on the line: 1 for the current state, 0 for the others (unknown: no verdict).",
           "gauge");
  ForEachFamily(s, [&](std::span<const Label> ls, const FamilySample& f) {
    // Without an answer from the prober the line has no samples here, which differs from a sample
    // with state unknown.
    if (!f.Probed) return;
    for (auto st : STATES)
      w.Sample("qel_line_probe_state", ls, {{"state", prober::LineStateString(st)}}, uint64_t{f.State == st});
  });

  // Pointers to members let one loop serve both windows, and rtt below both round-trip figures.
  struct Window {
    const char* name;
    const prober::QualityStats FamilySample::* stats;
  };
  constexpr std::array<Window, 2> windows = {Window{"10s", &FamilySample::Last10s},
                                             Window{"5m", &FamilySample::Last5min}};
  auto rtt = [&](const char* name, const char* help, int64_t prober::QualityStats::* field) {
    w.Family(name, help, "gauge");
    ForEachFamily(s, [&](std::span<const Label> ls, const FamilySample& f) {
      if (!f.Probed) return;
      for (const auto& win : windows) {
        const auto& q = f.*(win.stats);
        // A negative time means there is none for the window; the sample is left out, as 0 would
        // read as a perfect line. Otherwise 12500 microseconds become 0.0125.
        if (q.*field >= 0) w.Sample(name, ls, {{"window", win.name}}, Seconds(q.*field));
      }
    });
  };
  rtt("qel_line_rtt_median_seconds", "Median round-trip time of the line's probes over the window.",
      &prober::QualityStats::RttMedianUs);
  rtt("qel_line_rtt_p95_seconds", "95th percentile of the round-trip time of the line's probes over the window.",
      &prober::QualityStats::RttP95Us);
  w.Family("qel_line_loss_ratio",
           "Loss of the line's best probe target over the window (0 to 1): the share of probes lost to the target that lost fewest.",
           "gauge");
  ForEachFamily(s, [&](std::span<const Label> ls, const FamilySample& f) {
    if (!f.Probed) return;
    for (const auto& win : windows) {
      const auto& q = f.*(win.stats);
      // Without rounds there is no ratio to give. A loss of 2.5 percent is written as 0.025.
      if (q.Rounds > 0) w.Sample("qel_line_loss_ratio", ls, {{"window", win.name}}, q.LossPct / 100.0);
    }
  });
  w.Family("qel_line_state_change_age_seconds", "Seconds since the prober's verdict on the line last changed.",
           "gauge");
  ForEachFamily(s, [&](std::span<const Label> ls, const FamilySample& f) {
    if (f.Probed && f.SinceChangeSeconds) w.Sample("qel_line_state_change_age_seconds", ls, {}, *f.SinceChangeSeconds);
  });
  w.Family("qel_line_state_changes_total", "Changes of the prober's verdict on the line since the daemon started.",
           "counter");
  ForEachFamily(s, [&](std::span<const Label> ls, const FamilySample& f) {
    if (f.Probed) w.Sample("qel_line_state_changes_total", ls, {}, f.Changes);
  });

  struct LinkCounter {
    const char* name;
    const char* help;
    uint64_t LinkStats::* field;
  };
  constexpr std::array<LinkCounter, 4> link = {
      LinkCounter{"qel_line_receive_bytes_total", "Bytes received by the line's device.", &LinkStats::rxBytes},
      LinkCounter{"qel_line_transmit_bytes_total", "Bytes sent by the line's device.", &LinkStats::txBytes},
      LinkCounter{"qel_line_receive_packets_total", "Packets received by the line's device.", &LinkStats::rxPackets},
      LinkCounter{"qel_line_transmit_packets_total", "Packets sent by the line's device.", &LinkStats::txPackets},
  };
  for (const auto& c : link) {
    w.Family(c.name, c.help, "counter");
    for (const auto& l : s.Lines) {
      // No counters were found for the device, so the line is missing here instead of showing 0,
      // which would look like a counter reset.
      if (!l.Link) continue;
      LineLabels ll(l);
      w.Sample(c.name, ll.Plain(), {}, (*l.Link).*(c.field));
    }
  }

  struct PppCounter {
    const char* name;
    const char* help;
    uint64_t LineSample::* field;
  };
  constexpr std::array<PppCounter, 3> ppp = {
      PppCounter{"qel_line_pppoe_dials_total", "PPPoE sessions the daemon started on the line.", &LineSample::PppDials},
      PppCounter{"qel_line_pppoe_ups_total", "Times the line's PPPoE session came up.", &LineSample::PppUps},
      PppCounter{"qel_line_pppoe_downs_total", "Times the line's PPPoE session went down.", &LineSample::PppDowns},
  };
  for (const auto& c : ppp) {
    w.Family(c.name, c.help, "counter");
    for (const auto& l : s.Lines) {
      // Other kinds have no sessions, so they get no samples instead of zeros.
      if (l.Kind != LineKind::Pppoe) continue;
      LineLabels ll(l);
      w.Sample(c.name, ll.Plain(), {}, l.*(c.field));
    }
  }

  // The daemon.
  auto counter = [&](const char* name, const char* help, util::Counter c) {
    // The writer appends at once, so each call yields a finished family and mustn't fall between
    // another family's header and its samples.
    w.Family(name, help, "counter");
    w.Sample(name, util::CounterValue(c));
  };
  counter("qel_reconcile_passes_total", "Passes of the reconciler.", util::Counter::ReconcilePasses);
  auto h = util::ReconcileSeconds().Read();
  w.Family("qel_reconcile_duration_seconds", "Time a pass of the reconciler took.", "histogram");
  w.Histogram("qel_reconcile_duration_seconds", {}, h.Bounds, h.Counts, h.Sum);
  counter("qel_flow_passes_total", "Passes of flow control.", util::Counter::FlowPasses);
  counter("qel_iptables_batches_total", "Batches of rules handed to iptables-restore.", util::Counter::IptablesBatches);
  counter("qel_iptables_refused_batches_total", "Batches of rules that iptables-restore refused.",
          util::Counter::IptablesRefused);
  counter("qel_process_runs_total", "Programs the daemon started.", util::Counter::ProcessRuns);
  counter("qel_process_timeouts_total", "Programs the daemon killed at their deadline.", util::Counter::ProcessTimeouts);
  w.Family("qel_event_queue_depth", "Events waiting in the daemon's event queue.", "gauge");
  w.Sample("qel_event_queue_depth", {}, {{"queue", "normal"}}, uint64_t{s.QueueNormal});
  w.Sample("qel_event_queue_depth", {}, {{"queue", "quick"}}, uint64_t{s.QueueQuick});
  counter("qel_events_dropped_total", "Events dropped because the event queue was full.", util::Counter::EventsDropped);
  w.Family("qel_api_requests_total", "Requests to the control API by path and status code (path \"other\" for "
                                     "unknown paths, code \"0\" for other codes).",
           "counter");
  util::ForEachApiCount([&](std::string_view path, int code, uint64_t n) {
    char buf[8];
    // Stops after seven characters, ample for a status code; the label views buf and is copied out
    // before the callback returns.
    auto r = fmt::format_to_n(buf, sizeof buf - 1, "{}", code);
    w.Sample("qel_api_requests_total", {}, {{"path", path}, {"code", std::string_view(buf, r.out)}}, n);
  });
  w.Family("qel_build_info", "The daemon's build: always 1, with its version.", "gauge");
  w.Sample("qel_build_info", {}, {{"version", s.Version}}, uint64_t{1});
}

// --- the samples ---

std::vector<LineSample> LineSamples(const statetree::StateTree& desire, const statetree::StateTree* real,
                                    const std::vector<LinkStats>& links) {
  // One sample per numbered, enabled leaf of the desired tree, so a line that is configured but
  // absent from the kernel still shows up, as not connected.
  std::vector<LineSample> out;
  auto leaves = desire.GetLeaves();
  out.reserve(leaves.size());
  for (const auto& leaf : leaves) {
    auto attrs = leaf->AttrsView();
    if (!attrs || attrs->Number <= 0 || attrs->State == statetree::STATE_DISABLED) continue;
    LineSample l;
    l.Number = attrs->Number;
    l.Device = leaf->Name();
    l.Kind = attrs->Type == statetree::NETDEV_PPPOE ? LineKind::Pppoe : LineKind::Ethernet;
    // From the line up to the card just below the host node.
    NodePtr card;
    // The last node visited before the host is the card. For a leaf eth0.10 under eth0 that is
    // eth0, and the VLAN at the leaf makes the kind vlan. A PPPoE line keeps its kind even over a
    // VLAN.
    for (NodePtr n = leaf; n && n->Name() != "Host"; n = n->Parent()) {
      auto a = n->AttrsView();
      if (l.Kind == LineKind::Ethernet && a && (a->Type == statetree::NETDEV_VLAN || a->VlanId != 0))
        l.Kind = LineKind::Vlan;
      card = n;
    }
    if (card) l.Card = card->Name();
    // Without a real tree, or without the device in it, the view is null and both families count
    // as not connected.
    auto ra = real ? [&] {
      auto node = real->FindNodeByName(l.Device);
      return node ? node->AttrsView() : nullptr;
    }()
                   : nullptr;
    // IPv4 is left out only when its method is IPGET_NONE, while IPv6 also needs a method that is
    // set.
    if (attrs->IPv4Method != statetree::IPGET_NONE) l.V4 = FamilySample{.Connected = ra && ra->IPv4Connected};
    if (attrs->IPv6Method != statetree::IPGET_NONE && attrs->IPv6Method != statetree::IPGET_UNSPEC)
      l.V6 = FamilySample{.Connected = ra && ra->IPv6Connected};
    for (const auto& link : links)
      if (link.name == l.Device) l.Link = link;
    if (l.Kind == LineKind::Pppoe) {
      l.PppDials = util::PppCount(l.Number, util::PppCounter::Dials);
      l.PppUps = util::PppCount(l.Number, util::PppCounter::Ups);
      l.PppDowns = util::PppCount(l.Number, util::PppCounter::Downs);
    }
    out.push_back(std::move(l));
  }
  // Lines come out in the order of their numbers, whatever the shape of the tree.
  std::sort(out.begin(), out.end(), [](const LineSample& a, const LineSample& b) { return a.Number < b.Number; });
  return out;
}

// Joins the prober's results to the lines by device name; results for devices without a line are
// dropped. Lines without a result keep Probed as it was, which holds back their probe families.
void AddQuality(std::vector<LineSample>& lines, const std::vector<prober::LineQuality>& quality,
                std::chrono::system_clock::time_point now) {
  for (const auto& q : quality) {
    for (auto& l : lines) {
      if (l.Device != q.Device) continue;
      auto& fam = q.Family == 6 ? l.V6 : l.V4;
      // The prober may know a family that the configured methods left out, and it is then added.
      if (!fam) fam.emplace();
      fam->Probed = true;
      fam->State = q.Verdict;
      fam->Last10s = q.Last10s;
      fam->Last5min = q.Last5min;
      // A default time point means no change is known, so no age is given. The wall clock can be
      // set back, which would put Since in the future; max then gives 0.
      if (q.Since != std::chrono::system_clock::time_point{})
        fam->SinceChangeSeconds = std::max(0.0, std::chrono::duration<double>(now - q.Since).count());
      fam->Changes = q.Changes;
    }
  }
}

// --- the reply ---

void MetricsReply::Send(Result<std::string> text) {
  std::lock_guard lk(mu_);
  // The first answer wins, and a later one is dropped.
  if (text_) return;
  text_ = std::move(text);
  cv_.notify_all();
}

// Empty when the time runs out or a stop is requested before an answer. The text is moved out, so
// a reply is good for one call. An answer that comes later is stored and read by nobody.
std::optional<Result<std::string>> MetricsReply::Receive(std::chrono::milliseconds d, std::stop_token st) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, st, d, [&] { return text_.has_value(); });
  return std::move(text_);
}

// --- the module ---

Metrics::Metrics(MetricsOptions opts) : opts_(std::move(opts)), log_(METRICS_NAME) {
  if (!opts_.Clock) opts_.Clock = util::DefaultClock();
  if (!opts_.Links) {
    // Opens its own netlink handle on every call, so concurrent calls of Collect share none.
    opts_.Links = []() -> Result<std::vector<LinkStats>> {
      auto nl = netlink::LibnlNetlink::Open();
      if (!nl) return std::unexpected(nl.error());
      return (*nl)->ListLinkStats();
    };
  }
}

// The thread uses this object through a plain pointer, so it has to end before any member is
// destroyed. The stop request also wakes it from waiting for a reply.
Metrics::~Metrics() {
  if (textfile_.joinable()) {
    textfile_.request_stop();
    textfile_.join();
  }
}

void Metrics::Notify(const Event& ev) {
  if (ev.Type == eventqueue::EVENT_START) return OnStart(ev);
  if (ev.Type == eventqueue::EVENT_GET_METRICS) return OnGetMetrics(ev);
}

void Metrics::OnStart(const Event& ev) {
  auto ctx = eventqueue::EventData<std::shared_ptr<appctx::AppContext>>(ev);
  // A second start event is ignored, so the handler and the thread are set up once.
  if (!ctx || !*ctx || context_) return;
  context_ = *ctx;
  {
    // Collect reads queue_ on other threads, hence the lock; context_ itself is left to the
    // dispatch thread.
    std::lock_guard lk(queueMu_);
    queue_ = context_->Queue;
  }
  if (context_->ApiService) {
    // The handler outlives this call and holds only a weak pointer, so the API service doesn't
    // keep the module alive. This needs the module to be owned by a shared_ptr; otherwise each
    // request would be told that metrics are not running.
    std::weak_ptr<Metrics> weak = weak_from_this();
    context_->ApiService->RegisterSimpleHandler(METRICS_PATH, [weak](const api::Request&) {
      auto self = weak.lock();
      if (!self) return api::Reply::Failed("metrics are not running");
      auto text = self->Collect();
      if (!text) return api::Reply::Failed(text.error().text);
      return api::Reply::Plain(std::move(*text), EXPOSITION_CONTENT_TYPE);
    });
  }
  if (!context_->Config.MetricsTextfile.empty()) {
    // A failed check is only a warning, and the thread starts all the same.
    if (auto r = appctx::CheckAppConfigOnHost(context_->Config); !r) log_.Warnf("{}", r.error().text);
    log_.Infof("metrics are written to {} every {}s", util::LogValue(context_->Config.MetricsTextfile),
               TEXTFILE_INTERVAL.count());
    textfile_ = std::jthread(
        [this, path = context_->Config.MetricsTextfile](std::stop_token st) { WriteTextfile(st, path); });
  }
}

void Metrics::OnGetMetrics(const Event& ev) {
  auto req = eventqueue::EventData<std::shared_ptr<MetricsRequest>>(ev);
  // Without a reply object there is nobody to answer. From here on each path sends something, so
  // the waiting side needn't run into its timeout.
  if (!req || !*req || !(*req)->Reply) return;
  auto reply = (*req)->Reply;
  if (!context_ || !context_->DesireTree) {
    reply->Send(Fail("metrics are not ready: the daemon is starting"));
    return;
  }
  // Shared, because the callback below may run after this method has returned.
  auto snapshot = std::make_shared<MetricsSnapshot>();
  snapshot->Lines = LineSamples(*context_->DesireTree, context_->RealTree.get(), (*req)->Links);
  snapshot->Version = context_->Version;
  if (context_->Queue) {
    snapshot->QueueNormal = context_->Queue->PendingNormal();
    snapshot->QueueQuick = context_->Queue->PendingQuick();
  }
  // The prober answers on the dispatch thread as well; the text is made
  // there, with the figures of this moment.
  std::weak_ptr<Metrics> weak = weak_from_this();
  // Runs either from the prober or directly below when the prober can't be asked. It holds the
  // reply by itself, so the waiting side gets an answer even if the module is gone.
  auto render = [weak, snapshot, reply](const std::vector<prober::LineQuality>& quality) {
    auto self = weak.lock();
    if (!self) {
      reply->Send(Fail("metrics are not running"));
      return;
    }
    AddQuality(snapshot->Lines, quality, std::chrono::system_clock::now());
    std::string text;
    // The last size plus an eighth and 4096 bytes: after a text of 80000 bytes, 94096 are
    // reserved, so a text that grows a little needs no reallocation.
    text.reserve(self->lastSize_ + self->lastSize_ / 8 + 4096);
    RenderMetrics(*snapshot, text);
    self->lastSize_ = text.size();
    reply->Send(std::move(text));
  };
  auto pushed = context_->Queue ? context_->Queue->PushQuickEvent({.From = METRICS_NAME,
                                                                   .To = eventqueue::MODULE_PROBER,
                                                                   .Type = eventqueue::EVENT_GET_LINE_QUALITY,
                                                                   .Data = prober::QualityCallback(render)})
                                : Result<>(Fail("no queue"));
  // With no queue or a refused event the text is still made, just without the probe figures.
  if (!pushed) render({});
}

// Returns the finished text or the reason there is none; the wait ends at opts_.Timeout or at a
// stop request. The links are read here and travel with the request, so the dispatch thread
// doesn't wait for that dump.
Result<std::string> Metrics::Collect(std::stop_token st) {
  auto req = std::make_shared<MetricsRequest>();
  req->Reply = std::make_shared<MetricsReply>();
  // Counters of a device that is not there are only left out.
  if (auto links = opts_.Links(); links) {
    req->Links = std::move(*links);
  } else {
    log_.Warnf("can not read the link statistics: {}", links.error().text);
  }
  std::shared_ptr<eventqueue::EventQueue> queue;
  {
    // The lock covers only the copy of the pointer. The strong reference then keeps the queue
    // alive through the push.
    std::lock_guard lk(queueMu_);
    queue = queue_.lock();
  }
  if (!queue) return Fail("metrics are not running");
  if (auto r = queue->PushQuickEvent(
          {.From = METRICS_NAME, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_GET_METRICS, .Data = req});
      !r)
    return Fail("can not get metrics: " + r.error().text);
  auto text = req->Reply->Receive(opts_.Timeout, st);
  // Checked first, so that a shutdown isn't reported as a timeout.
  if (!text && st.stop_requested()) return Fail("can not get metrics: stopping");
  if (!text) return Fail(fmt::format("can not get metrics: no answer from the event queue within {} ms",
                                     opts_.Timeout.count()));
  return std::move(*text);
}

void Metrics::WriteTextfile(std::stop_token st, std::string path) {
  // Writes once right after the start and then after each interval, until SleepFor returns false.
  // A failed round is logged and leaves the file alone until the next one; after a stop request it
  // ends without a warning.
  do {
    auto text = Collect(st);
    if (!text) {
      if (st.stop_requested()) return;
      log_.Warnf("metrics text file not written: {}", text.error().text);
    } else if (auto r = util::WriteFileAtomic(path, *text, TEXTFILE_MODE); !r) {
      log_.Warnf("metrics text file not written: {}", r.error().text);
    }
  } while (opts_.Clock->SleepFor(TEXTFILE_INTERVAL, st));
}

}  // namespace qel::metrics
