/*
 * Builds the JSON text of the lines view in two steps and shares finished text between requests.
 * DraftLinesView walks the leaves of the desired and then the disabled tree and collects a record
 * per line, taking only a mark of its history. WriteLinesView later works from that draft alone:
 * it visits each marked history through a HistoryStrip and writes with ObjectWriter, whose
 * constructor and destructor supply the braces. SharedLinesView depends on neither; it runs the
 * build function it is given outside its lock and hands the result to the callers that waited.
 */
#include "report/lines_view.h"

#include <algorithm>

#include "util/json_text.h"
#include "util/timefmt.h"

namespace qel::report {

namespace {

// Appends the keys of one JSON object: one call per key.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  void Str(const char* k, std::string_view v) {
    Key(k);
    util::AppendJsonString(out_, v);
  }
  void Int(const char* k, long long v) {
    Key(k);
    out_ += std::to_string(v);
  }
  void Bool(const char* k, bool v) {
    Key(k);
    util::AppendJsonBool(out_, v);
  }
  void Strings(const char* k, const std::vector<std::string>& v) {
    Key(k);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      util::AppendJsonString(out_, v[i]);
    }
    out_ += ']';
  }
  // JSON text made elsewhere; "null" when empty.
  void Raw(const char* k, std::string_view json) {
    Key(k);
    out_ += json.empty() ? std::string_view("null") : json;
  }
  // The caller writes the value.
  std::string& Key(const char* k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    // Keys go in unescaped, so k must hold no quote, backslash or control character.
    out_ += k;
    out_ += "\":";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// One line of the view. A key more is one line more here.
void AppendLine(std::string& out, const LineViewRecord& line, const common::ConnCheckHistory* history,
                bool devicesOnly) {
  const LineStatusInfo& info = line.Info;
  ObjectWriter w(out);
  w.Int("number", info.Number);
  w.Str("cardName", info.Ethernet);
  w.Str("ifname", info.Ifname);
  w.Str("vlanid", info.VlanId);
  w.Strings("devices", line.Devices);
  // The writer's destructor closes the object, so leaving here still gives complete JSON.
  if (devicesOnly) return;
  w.Bool("disabled", info.Disabled);
  w.Bool("connected", info.Connected);
  w.Bool("enabledIPv6", info.EnabledIPv6);
  w.Bool("v6Connected", info.V6Connected);
  w.Str("ip", info.IP);
  w.Int("v4Prefix", info.V4Prefix);
  w.Str("v6IP", info.IPv6);
  w.Int("v6Prefix", info.V6Prefix);
  w.Str("publicIP", info.V4PublicIP);
  w.Str("uptime", info.Uptime);
  w.Str("failedReason", info.FailedReason);
  HistoryStrip strip;
  if (history && line.History)
    history->VisitResults(info.Ifname, *line.History, 0, common::CONN_CHECK_HISTORY_SIZE,
                          [&](const common::ConnCheckResult& r) { strip.Add(r); });
  // The nested writer closes its brace before AppendJson returns, so the keys after this one land
  // in the outer object.
  strip.AppendJson(w.Key("history"));
  w.Raw("probe", info.Probe.value_or("null"));
  w.Raw("usage", info.Usage.value_or("null"));
}

bool HasPublicIP(const statetree::IPBytes& ip) { return !ip.empty(); }

}  // namespace

std::shared_ptr<LinesViewDraft> DraftLinesView(const LinesViewSources& src) {
  auto draft = std::make_shared<LinesViewDraft>();
  draft->History = src.History;
  draft->DevicesOnly = src.DevicesOnly;
  // Without a real tree the draft has no lines and the text becomes {"lines":[]}.
  if (!src.Real) return draft;
  auto add = [&](const statetree::StateTree* tree, bool withHistory) {
    if (!tree) return;
    for (const auto& leaf : tree->GetLeaves()) {
      LineStatusDraft d = DraftLineStatusInfo(leaf, *src.Real);
      // The view shows the dial failure, not the dial log.
      d.WantsLastDialLog = false;
      if (src.Logs && !src.DevicesOnly) AddDialLogs(d, *src.Logs);
      LineViewRecord rec;
      rec.Info = std::move(d.Line.Info);
      // The climb ends below the node named Host, or past the root if there is none.
      for (auto node = leaf; node && node->Name() != "Host"; node = node->Parent())
        rec.Devices.push_back(node->Name());
      if (src.DevicesOnly) {
        draft->Lines.push_back(std::move(rec));
        continue;
      }
      rec.Info.Usage = src.UsageJson ? src.UsageJson(rec.Info.Ifname, withHistory) : "null";
      rec.Info.Probe = src.ProbeJson ? src.ProbeJson(rec.Info.Ifname) : "null";
      if (withHistory && src.History) {
        auto mark = src.History->MarkResults(rec.Info.Ifname);
        if (mark.Count > 0) rec.History = mark;
      }
      draft->Lines.push_back(std::move(rec));
    }
  };
  // Desired lines come first and disabled ones last, an order the text keeps.
  add(src.Desired, true);
  add(src.Disabled, false);
  return draft;
}

// The first result fed fixes to_ and lastReason_, while each accepted one moves from_ further
// back. Once the strip is full the rest, being older, are dropped.
void HistoryStrip::Add(const common::ConnCheckResult& r) {
  if (results_.size() >= common::CONN_CHECK_HISTORY_SIZE) return;
  // A family was checked when its result says anything: connected, a
  // reason or a public address.
  const int checked = (r.V4Connected || !r.V4FailReason.empty() || HasPublicIP(r.V4PublicIP)) +
                      (r.V6Connected || !r.V6FailReason.empty() || HasPublicIP(r.V6PublicIP));
  const int connected = r.V4Connected + r.V6Connected;
  // Zero is tested first: a check that says nothing has 0 connected of 0 checked and must give F,
  // not C. IPv4 connected beside an IPv6 reason is 1 of 2, so P; IPv6 alone is 1 of 1, so C.
  results_ += connected == 0 ? 'F' : connected == checked ? 'C' : 'P';
  if (results_.size() == 1) {
    to_ = util::FormatRFC3339(r.Time);
    lastReason_ = !r.V4FailReason.empty() ? r.V4FailReason : r.V6FailReason;
  }
  from_ = util::FormatRFC3339(r.Time);
}

void HistoryStrip::AppendJson(std::string& out) const {
  if (results_.empty()) {
    out += "null";
    return;
  }
  ObjectWriter w(out);
  w.Str("from", from_);
  w.Str("to", to_);
  std::string oldestFirst(results_.rbegin(), results_.rend());
  w.Str("results", oldestFirst);
  w.Str("lastReason", lastReason_);
}

std::string WriteLinesView(const LinesViewDraft& draft) {
  std::string out = "{\"lines\":[";
  for (size_t i = 0; i < draft.Lines.size(); ++i) {
    if (i) out += ',';
    AppendLine(out, draft.Lines[i], draft.History.get(), draft.DevicesOnly);
  }
  out += "]}";
  return out;
}

Result<std::shared_ptr<const std::string>> SharedLinesView::Get(const Build& build) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (text_ && Clock::now() - builtAt_ < reuse_) return text_;
    if (!building_) break;
    // Someone builds: take what that build gives.
    const uint64_t seen = generation_;
    // Waiting for the count to move, not for building_ to clear, copes with spurious wakeups and
    // with a next build that has already begun.
    cv_.wait(lk, [&] { return generation_ != seen; });
    // Tested before text_, which still holds the older text after a failed build.
    if (failed_) return std::unexpected(*failed_);
    if (text_) return text_;
  }
  // Set before unlocking, so callers that arrive during the build wait for it instead of starting
  // their own.
  building_ = true;
  lk.unlock();
  Result<std::string> made = Fail("the lines view was not made");
  try {
    made = build();
  } catch (const std::exception& e) {
    made = Fail(std::string("the lines view was not made: ") + e.what());
  }
  lk.lock();
  building_ = false;
  ++generation_;
  ++builds_;
  if (made) {
    // A new string per build: earlier callers keep reading theirs through their own pointer.
    text_ = std::make_shared<const std::string>(std::move(*made));
    builtAt_ = Clock::now();
    failed_.reset();
  } else {
    failed_ = made.error();
  }
  cv_.notify_all();
  if (!made) return std::unexpected(made.error());
  return text_;
}

size_t SharedLinesView::Builds() const {
  std::lock_guard lk(mu_);
  return builds_;
}

}  // namespace qel::report
