/*
 * Builds the status of a network line by comparing its node in the desired tree with the node of
 * the same name in the real tree, then writes it out as JSON. Drafting reads only the trees and
 * notes which dial logs are still wanted; a second step runs the log commands and fills those
 * fields in. The full status has two JSON writers that must agree: one builds a json object, the
 * other appends text directly. The text form can be split around its history value, which lets a
 * long connection history be sent in slices. A smaller report record is derived from the finished
 * status.
 */
#include "report/status.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "eventqueue/events.h"
#include "util/text.h"
#include "util/cmd.h"
#include "util/json_text.h"
#include "util/log.h"

namespace qel::report {

using statetree::NodePtr;

namespace {

// The logger is built on first use, so it doesn't depend on the initialisation order of globals in
// other translation units.
const log::Logger& Log() {
  static const log::Logger lg(eventqueue::MODULE_REPORTER);
  return lg;
}

// Dial failure phrases of pppd and the reasons shown for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDialFailures = {{
    {"authentication failed", "认证失败"},
    {"Unable to complete PPPoE Discovery", "PPPoE发现服务失败"},
    {"Could not determine local IP address", "无法获取IP"},
    {"terminated by peer", "远端主动关闭"},
}};

std::string AddrText(const statetree::IPBytes& ip) { return statetree::IPString(ip); }

// Gets dial logs by running system commands. Callers see only the DialLogReader interface, so the
// parsing functions below work with any other source of text.
class SystemReader final : public DialLogReader {
 public:
  Result<std::string> Journal(const std::string& unit) override {
    return Run({"journalctl", "-u", unit, "-n", std::to_string(DIAL_LOG_LINES)});
  }
  Result<std::string> PppLog(int number) override {
    // The pattern is not checked at compile time because of fmt::runtime; one that doesn't fit a
    // single integer argument throws when this runs.
    std::string path = fmt::format(fmt::runtime(PPP_LOG_PATTERN), number);
    std::vector<std::string> argv = {"tail", "-n", std::to_string(DIAL_LOG_LINES), path};
    Log().Debugf("Find last log by run: tail -n {} {}", DIAL_LOG_LINES, path);
    return Run(std::move(argv));
  }

 private:
  // Each command is bounded by the timeout, so a stuck one can't hold up status building
  // indefinitely. On failure the error text is the trimmed stderr, a comma, and the runner's own
  // error if it has one.
  static Result<std::string> Run(std::vector<std::string> argv) {
    util::RunOptions opts;
    opts.timeout = std::chrono::seconds(DIAL_LOG_TIMEOUT_SECONDS);
    auto r = util::RunArgv(argv, opts);
    if (!r.Ok()) return Fail(fmt::format("{}, {}", util::TrimSpace(r.err), r.error ? r.error->text : ""));
    return r.out;
  }
};

}  // namespace

// Keys come out in insertion order. AppendJson writes the same keys in the same order, so a field
// added here must also be added there.
nlohmann::ordered_json LineStatusInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["number"] = Number;
  j["cardName"] = Ethernet;
  j["ifname"] = Ifname;
  j["vlanid"] = VlanId;
  j["mac"] = Mac;
  j["ip"] = IP;
  j["user"] = User;
  j["pass"] = Pass;
  j["pppoeAC"] = PppoeAC;
  j["pppoeService"] = PppoeService;
  j["publicIP"] = V4PublicIP;
  j["v4Prefix"] = V4Prefix;
  j["gateway4"] = Gateway4;
  j["uptime"] = Uptime;
  j["connected"] = Connected;
  j["enabledIPv6"] = EnabledIPv6;
  j["v6IP"] = IPv6;
  j["v6Prefix"] = V6Prefix;
  j["gateway6"] = Gateway6;
  j["v6Connected"] = V6Connected;
  j["failedReason"] = FailedReason;
  // Null means no log was looked for; an empty array means it was looked for and nothing came
  // back.
  j["lastDialLog"] = LastDialLog ? nlohmann::ordered_json(*LastDialLog) : nlohmann::ordered_json(nullptr);
  if (ConnHistory) {
    auto history = nlohmann::ordered_json::array();
    for (const auto& r : *ConnHistory) history.push_back(r.ToJson());
    j["history"] = std::move(history);
  } else {
    j["history"] = nullptr;
  }
  j["disabled"] = Disabled;
  // Probe and Usage already hold JSON text, so they are parsed to nest as values, not as quoted
  // strings. Text that isn't valid JSON throws here. When unset, the key is left out altogether,
  // unlike history, which becomes null.
  if (Probe) j["probe"] = nlohmann::ordered_json::parse(*Probe);
  if (Usage) j["usage"] = nlohmann::ordered_json::parse(*Usage);
  return j;
}

// Text counterpart of ToJson. Head stops right after the history key, this function supplies the
// value, and Tail closes the object.
void LineStatusInfo::AppendJson(std::string& out) const {
  AppendJsonHead(out);
  if (ConnHistory) {
    out += '[';
    for (size_t i = 0; i < ConnHistory->size(); ++i) {
      if (i) out += ',';
      (*ConnHistory)[i].AppendJson(out);
    }
    out += ']';
  } else {
    out += "null";
  }
  AppendJsonTail(out);
}

// Starts with a comma, so a complete history value must already be in the output. Probe and Usage
// are copied in unparsed, so malformed text would break the whole document.
void LineStatusInfo::AppendJsonTail(std::string& out) const {
  out += ",\"disabled\":";
  util::AppendJsonBool(out, Disabled);
  if (Probe) {
    out += ",\"probe\":";
    out += *Probe;
  }
  if (Usage) {
    out += ",\"usage\":";
    out += *Usage;
  }
  out += '}';
}

void LineStatusInfo::AppendJsonHead(std::string& out) const {
  auto key = [&](const char* k) {
    // Only the first key directly follows the opening brace; later ones follow a finished value
    // and need a comma. The brace is appended before any key is written, so back() never sees an
    // empty string.
    out += out.back() == '{' ? "\"" : ",\"";
    out += k;
    out += "\":";
  };
  auto str = [&](const char* k, const std::string& v) {
    key(k);
    util::AppendJsonString(out, v);
  };
  auto num = [&](const char* k, int v) {
    key(k);
    out += std::to_string(v);
  };
  auto flag = [&](const char* k, bool v) {
    key(k);
    util::AppendJsonBool(out, v);
  };
  out += '{';
  num("number", Number);
  str("cardName", Ethernet);
  str("ifname", Ifname);
  str("vlanid", VlanId);
  str("mac", Mac);
  str("ip", IP);
  str("user", User);
  str("pass", Pass);
  str("pppoeAC", PppoeAC);
  str("pppoeService", PppoeService);
  str("publicIP", V4PublicIP);
  num("v4Prefix", V4Prefix);
  str("gateway4", Gateway4);
  str("uptime", Uptime);
  flag("connected", Connected);
  flag("enabledIPv6", EnabledIPv6);
  str("v6IP", IPv6);
  num("v6Prefix", V6Prefix);
  str("gateway6", Gateway6);
  flag("v6Connected", V6Connected);
  str("failedReason", FailedReason);
  key("lastDialLog");
  if (LastDialLog) {
    out += '[';
    for (size_t i = 0; i < LastDialLog->size(); ++i) {
      if (i) out += ',';
      util::AppendJsonString(out, (*LastDialLog)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  // Leaves the object open with a key that has no value. The caller must append an array or null
  // next, then call AppendJsonTail.
  key("history");
}

StreamedHistories::StreamedHistories(std::shared_ptr<const common::ConnCheckHistory> history)
    : history_(std::move(history)) {}

// Gives the text of the last piece, where callers append. Fetch it again after AddHistory, which
// may have started a new piece.
std::string& StreamedHistories::Text() { return pieces_.back().Text; }

// Ends the current piece with a device whose results are to be written later, and opens a fresh
// piece for the text that follows. With no results, null goes straight into the text and the piece
// stays open.
void StreamedHistories::AddHistory(const std::string& device) {
  auto mark = history_ ? history_->MarkResults(device) : common::ConnCheckHistory::Mark{};
  if (mark.Count == 0) {
    Text() += "null";
    return;
  }
  pieces_.back().Device = device;
  pieces_.back().Mark = mark;
  pieces_.emplace_back();
}

// Appends one chunk per call and returns whether more remains. The call that returns false may
// still have appended the last chunk, so the output must be used either way. For a piece with a
// history, the first call writes its text and the opening bracket, and later calls write the
// results.
bool StreamedHistories::Next(std::string& out) {
  while (piece_ < pieces_.size()) {
    Piece& p = pieces_[piece_];
    if (!inHistory_) {
      out += p.Text;
      // Swapping with an empty string releases the buffer, which clear() would normally keep, so
      // memory shrinks as the stream advances. It also means the pieces can be read only once.
      std::string().swap(p.Text);
      // An empty Device marks a piece that is text only.
      if (p.Device.empty()) {
        ++piece_;
        return piece_ < pieces_.size();
      }
      out += '[';
      inHistory_ = true;
      written_ = 0;
      return true;
    }
    const size_t before = out.size();
    const size_t n = history_->VisitResults(p.Device, p.Mark, written_, STATUS_HISTORY_SLICE,
                                            [&](const common::ConnCheckResult& r) {
                                              // A comma is needed if an earlier slice wrote
                                              // results or this one already has. The comma is
                                              // added inside the callback, so a slice that yields
                                              // nothing leaves no dangling comma.
                                              if (written_ > 0 || out.size() > before) out += ',';
                                              r.AppendJson(out);
                                            });
    written_ += n;
    // With a slice of 2 and a mark of 5, the calls write 2, 2 and 1 results, and the third closes
    // the array. A short slice also ends it, so a history that now yields fewer results than
    // marked can't loop forever.
    if (n == STATUS_HISTORY_SLICE && written_ < p.Mark.Count) return true;
    // All of it, or what was left of it.
    out += ']';
    inHistory_ = false;
    ++piece_;
    return piece_ < pieces_.size();
  }
  return false;
}

nlohmann::ordered_json ReportLineStatus::ToJson() const {
  nlohmann::ordered_json j;
  j["cardName"] = CardName;
  j["ifname"] = Ifname;
  j["number"] = Number;
  j["ip"] = IP;
  j["connected"] = Connected;
  j["successed"] = Successed;
  j["failedReason"] = FailedReason;
  j["v6Connected"] = V6Connected;
  j["v6Successed"] = V6Successed;
  j["v6IP"] = V6IP;
  return j;
}

// Bytes that aren't valid UTF-8 become the replacement character; under the default handler dump
// would throw and the whole report would be lost.
std::string LineStatusReportJson(const std::string& machineId, const std::vector<ReportLineStatus>& lines) {
  nlohmann::ordered_json j;
  j["deviceUUID"] = machineId;
  auto list = nlohmann::ordered_json::array();
  for (const auto& l : lines) list.push_back(l.ToJson());
  j["diallingResult"] = std::move(list);
  // Device names come from the kernel and may hold any byte.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<DialLogReader> SystemDialLogReader() { return std::make_shared<SystemReader>(); }

// Searches from the last line back, so the most recent known failure wins. If "authentication
// failed" is followed later by "terminated by peer", the result is the reason for the latter.
// Within one line, table order decides. No match gives an empty string.
std::string FailedReasonFromJournal(std::string_view journal) {
  auto lines = util::SplitAt(journal, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    for (auto [phrase, reason] : kDialFailures)
      if (it->find(phrase) != std::string_view::npos) return std::string(reason);
  return "";
}

// Keeps the lines from the last "PPP session is" onward, that is, the latest attempt. With five
// lines and that phrase in the second and fourth, the fourth and fifth are returned. Without the
// phrase, from stays 0 and the whole text is kept.
std::vector<std::string> LastDialLogFromText(std::string_view log) {
  auto lines = util::SplitAt(log, '\n');
  size_t from = 0;
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].find("PPP session is") != std::string_view::npos) {
      from = i;
      break;
    }
  }
  std::vector<std::string> out;
  for (size_t i = from; i < lines.size(); ++i) out.push_back(util::TrimSpace(lines[i]));
  return out;
}

// An unreadable journal and one without a known phrase both give an empty string, so callers can't
// tell them apart.
std::string FindFailedReasonInPppLog(DialLogReader& reader, const std::string& device) {
  Log().Debugf("Try find failed reason of device: {}", device);
  auto journal = reader.Journal(DialUnitName(device));
  if (!journal) return "";
  return FailedReasonFromJournal(*journal);
}

std::vector<std::string> FindLastLogInPppLog(DialLogReader& reader, const std::string& device, int number) {
  Log().Debugf("Try find last dial log of device: {}", device);
  auto text = reader.PppLog(number);
  if (!text) {
    Log().Errorf("can not find last log: {}", text.error().text);
    return {};
  }
  auto lines = LastDialLogFromText(*text);
  Log().Debugf("Find last log line count: {}", lines.size());
  return lines;
}

std::string ConvertLineUptimeDuration(std::chrono::system_clock::time_point upTime,
                                      std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The epoch value stands for an unknown start time and gives empty text, not an uptime of
  // decades.
  if (upTime == system_clock::time_point{}) return "";
  auto d = duration_cast<seconds>(now - upTime);
  // A start time later than now, as after a clock change, counts as zero and prints 00H:00M.
  if (d < seconds(0)) d = seconds(0);
  const auto days = duration_cast<std::chrono::days>(d);
  d -= days;
  const auto h = duration_cast<hours>(d);
  d -= h;
  const auto m = duration_cast<minutes>(d);
  d -= m;
  std::string out;
  if (days.count() > 0) out = fmt::format("{}D:", days.count());
  out += fmt::format("{:02}H:{:02}M", h.count(), m.count());
  // Seconds appear only under one day and only when non-zero: 3605 seconds give 01H:00M:05S, 3600
  // give 01H:00M, and 90061 give 1D:01H:01M.
  if (days.count() == 0 && d.count() != 0) out += fmt::format(":{:02}S", d.count());
  return out;
}

namespace {
LineStatusResult LineStatusFromTrees(const NodePtr& desired, const statetree::StateTree& realTree,
                                     std::chrono::system_clock::time_point now, LineStatusDraft& wants);
}  // namespace

LineStatusResult MakeLineStatusInfo(const NodePtr& desired, const statetree::StateTree& realTree,
                                    DialLogReader& logs, std::chrono::system_clock::time_point now) {
  LineStatusDraft draft = DraftLineStatusInfo(desired, realTree, now);
  AddDialLogs(draft, logs);
  return std::move(draft.Line);
}

// Runs even when the draft holds an error, because a missing ppp node is when the logs matter
// most. Clearing the flags makes a second call do nothing.
void AddDialLogs(LineStatusDraft& draft, DialLogReader& logs) {
  LineStatusInfo& info = draft.Line.Info;
  if (draft.WantsLastDialLog) info.LastDialLog = FindLastLogInPppLog(logs, info.Ifname, info.Number);
  if (draft.WantsFailedReason) info.FailedReason = FindFailedReasonInPppLog(logs, info.Ifname);
  draft.WantsLastDialLog = draft.WantsFailedReason = false;
}

LineStatusDraft DraftLineStatusInfo(const NodePtr& desired, const statetree::StateTree& realTree,
                                    std::chrono::system_clock::time_point now) {
  LineStatusDraft draft;
  // The callee sets the want flags on draft while its result is assigned only to Line, so the
  // flags survive the assignment.
  draft.Line = LineStatusFromTrees(desired, realTree, now, draft);
  return draft;
}

namespace {
// Fills what the trees say; wants gets the dial logs still to read.
LineStatusResult LineStatusFromTrees(const NodePtr& desired, const statetree::StateTree& realTree,
                                     std::chrono::system_clock::time_point now, LineStatusDraft& wants) {
  LineStatusResult res;
  LineStatusInfo& info = res.Info;
  // Returns what has been filled in so far together with the error. It moves res away, so each use
  // must return at once.
  auto fail = [&](std::string text) {
    res.Err = Error{std::move(text)};
    return std::move(res);
  };
  const std::string& device = desired->Name();
  auto attrs = desired->AttrsView();
  info.Ifname = device;
  if (!attrs) return fail(fmt::format("can not found desired attributes of the device: {}", device));
  info.Number = attrs->Number;
  info.EnabledIPv6 = attrs->IPv6Method != statetree::IPGET_NONE;
  info.User = attrs->User;
  info.Pass = attrs->Pass;
  info.PppoeAC = attrs->PppoeAC;
  info.PppoeService = attrs->PppoeService;
  // Disabled is a normal result, not an error. It returns before the tree walk and the real tree
  // lookup, so card, VLAN and MAC stay unset and no logs are requested.
  if (attrs->State == statetree::STATE_DISABLED) {
    info.Disabled = true;
    info.FailedReason = "Disabled";
    return res;
  }

  // From the line up to the card just below the host node.
  NodePtr node = desired, card;
  // VLAN ids are collected from the line outward: ppp0 on VLAN 20 on VLAN 10 on eth0 gives
  // "20,10". The MAC comes from the nearest node that has one. When the loop stops at the host,
  // card is the last node before it, here eth0; running out of parents means there is no host
  // above.
  for (; node && node->Name() != "Host"; node = node->Parent()) {
    if (auto a = node->AttrsView()) {
      if (a->VlanId != 0) info.VlanId += (info.VlanId.empty() ? "" : ",") + std::to_string(a->VlanId);
      if (info.Mac.empty() && !a->Mac.empty()) info.Mac = statetree::MacString(a->Mac);
    }
    card = node;
  }
  if (!node) return fail(fmt::format("interal error: [{}] is not backed by any ether device", device));
  info.Ethernet = card->Name();

  const bool ppp = device.starts_with("ppp");
  NodePtr real = realTree.FindNodeByName(device);
  if (ppp) {
    // Set before the real node is checked, so the dial log is wanted whether or not the interface
    // came up.
    wants.WantsLastDialLog = true;
    if (!real) {
      wants.WantsFailedReason = true;
      return fail(fmt::format("can not found real node of the device: {}", device));
    }
  }
  auto ra = real ? real->AttrsView() : nullptr;
  if (!ra) return fail(fmt::format("can not found real attributes of the device: {}", device));

  info.Uptime = ConvertLineUptimeDuration(ra->RuntimeStatus.UpTime, now);
  // Only the first address is reported. Public IP and gateway are filled only alongside an
  // address, while Connected is copied regardless.
  if (!ra->IPv4Addrs.empty()) {
    info.IP = AddrText(ra->IPv4Addrs.front().Ip);
    info.V4Prefix = statetree::PrefixLength(ra->IPv4Addrs.front().Mask);
    info.V4PublicIP = AddrText(ra->RuntimeStatus.V4PublicIP);
    info.Gateway4 = AddrText(ra->Gateway4);
  }
  info.Connected = ra->IPv4Connected;
  if (!ra->IPv6Addrs.empty()) {
    info.IPv6 = AddrText(ra->IPv6Addrs.front().Ip);
    info.V6Prefix = statetree::PrefixLength(ra->IPv6Addrs.front().Mask);
    info.Gateway6 = AddrText(ra->Gateway6);
  }
  info.V6Connected = ra->IPv6Connected;
  // One address of either family is enough to count as dialled, so the journal is searched only
  // when both lists are empty.
  if (ra->IPv4Addrs.empty() && ra->IPv6Addrs.empty() && ppp) wants.WantsFailedReason = true;
  // Set but empty, so it prints as an empty array unless filled later; the earlier returns leave
  // it unset, which prints as null.
  info.ConnHistory.emplace();
  return res;
}
}  // namespace

// Copies FailedReason as it stands, so dial logs must be added to the status first.
ReportLineStatus MakeReportLineStatus(const LineStatusInfo& info) {
  ReportLineStatus r;
  r.CardName = info.Ethernet;
  r.Ifname = info.Ifname;
  r.Number = info.Number;
  r.IP = info.IP;
  r.FailedReason = info.FailedReason;
  r.V6IP = info.IPv6;
  r.Connected = info.Connected;
  r.V6Connected = info.V6Connected;
  // A ppp line succeeds once it has an address, even if the connectivity flag is false; other
  // lines succeed only when that flag is true. Each address family is judged separately.
  if (info.Ifname.starts_with("ppp")) {
    r.Successed = !info.IP.empty();
    r.V6Successed = !info.IPv6.empty();
  } else {
    r.Successed = info.Connected;
    r.V6Successed = info.V6Connected;
  }
  return r;
}

}  // namespace qel::report
