#pragma once
// The status record of one line, as the control API serves it and the
// platform report condenses it, with the pieces it is made of: the uptime
// text, the dial failure reason and the last dial log of a PPPoE line.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/connectivity.h"
#include "statetree/statetree.h"
#include "util/error.h"

namespace qel::report {

// Dial log of line N, written by rsyslog from pppd's messages.
inline constexpr const char* PPP_LOG_PATTERN = "/var/log/qel-network/ppp/pppd-{}.log";
// Lines read from the end of the journal and of the dial log.
inline constexpr int DIAL_LOG_LINES = 50;
// Limit for one journalctl or tail run: they run on the dispatch thread.
inline constexpr int DIAL_LOG_TIMEOUT_SECONDS = 5;

struct LineStatusInfo {
  int Number = 0;
  std::string Ethernet;  // "cardName"
  std::string Ifname;
  std::string VlanId;  // "vlanid"
  std::string Mac;
  std::string IP;
  std::string User;
  std::string Pass;
  std::string PppoeAC;
  std::string PppoeService;
  std::string V4PublicIP;  // "publicIP"
  int V4Prefix = 0;
  std::string Gateway4;
  std::string Uptime;
  bool Connected = false;
  bool EnabledIPv6 = false;
  std::string IPv6;  // "v6IP"
  int V6Prefix = 0;
  std::string Gateway6;
  bool V6Connected = false;
  std::string FailedReason;
  std::optional<std::vector<std::string>> LastDialLog;  // PPPoE lines only
  std::optional<std::vector<common::ConnCheckResult>> ConnHistory;  // "history"
  bool Disabled = false;
  // The line probes' figures as JSON text ("null" when the line is not
  // probed); the key is left out when unset (the records the site hook
  // reads).
  std::optional<std::string> Probe;
  // How the line is used (LineUseJson) as JSON text, after "probe"; left
  // out when unset, as Probe.
  std::optional<std::string> Usage;

  // Every key, in the record's field order.
  nlohmann::ordered_json ToJson() const;
  // The same text as ToJson().dump(), appended to out without building the
  // tree (a full history is 1440 results).
  void AppendJson(std::string& out) const;
  // The same in two parts, for a history written by the caller in between:
  // the text up to "history": and the text after its value.
  void AppendJsonHead(std::string& out) const;
  void AppendJsonTail(std::string& out) const;
};

// Results of a history written per piece of a streamed answer: some 46 kB
// of text.
inline constexpr size_t STATUS_HISTORY_SLICE = 256;

// A long JSON answer made of text and histories: the text is made at once
// (on the thread that owns the trees), each history is only marked there
// and written from the shared history, a slice at a time, while the answer
// is sent. The answer thus never holds more than one piece: with 64 full
// histories the whole text is some 17 MB.
class StreamedHistories {
 public:
  explicit StreamedHistories(std::shared_ptr<const common::ConnCheckHistory> history);
  // Appends to the text.
  std::string& Text();
  // The device's history goes here: its results at this moment, newest
  // first, or null when it has none.
  void AddHistory(const std::string& device);
  // Appends the next piece to out; false after the last one.
  bool Next(std::string& out);

 private:
  struct Piece {
    std::string Text;
    std::string Device;  // the history after the text, if any
    common::ConnCheckHistory::Mark Mark;
  };
  std::shared_ptr<const common::ConnCheckHistory> history_;
  std::vector<Piece> pieces_{1};
  size_t piece_ = 0;
  size_t written_ = 0;  // results of the piece's history written so far
  bool inHistory_ = false;
};

// One line of the platform report.
struct ReportLineStatus {
  std::string CardName;
  std::string Ifname;
  int Number = 0;
  std::string IP;
  bool Connected = false;
  bool Successed = false;
  std::string FailedReason;
  bool V6Connected = false;
  bool V6Successed = false;
  std::string V6IP;

  nlohmann::ordered_json ToJson() const;
};

// The platform report body: {"deviceUUID", "diallingResult"}.
std::string LineStatusReportJson(const std::string& machineId, const std::vector<ReportLineStatus>& lines);

// Where the dial logs come from. The system one runs journalctl and tail
// through the command runner (no shell) with a time limit; tests feed text.
class DialLogReader {
 public:
  virtual ~DialLogReader() = default;
  // The last lines of the unit's journal.
  virtual Result<std::string> Journal(const std::string& unit) = 0;
  // The last lines of the dial log of line number.
  virtual Result<std::string> PppLog(int number) = 0;
};
std::shared_ptr<DialLogReader> SystemDialLogReader();
// The dial unit of a PPPoE device, whose journal holds its failure reason.
inline std::string DialUnitName(const std::string& device) { return "qel-" + device; }

// The reason of the newest journal line that names a dial failure, or "".
std::string FailedReasonFromJournal(std::string_view journal);
// The dial log from the last "PPP session is" line on (all lines when there
// is none), each trimmed, in file order.
std::vector<std::string> LastDialLogFromText(std::string_view log);

// The same on the device's dial unit "qel-<device>" and the line's dial log;
// a reader failure gives "" and an empty list.
std::string FindFailedReasonInPppLog(DialLogReader& reader, const std::string& device);
std::vector<std::string> FindLastLogInPppLog(DialLogReader& reader, const std::string& device, int number);

// "1D:02H:03M", "02H:03M:04S", "00H:05M"; "" for the zero time. An up time
// in the future counts as just up.
std::string ConvertLineUptimeDuration(std::chrono::system_clock::time_point upTime,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct LineStatusResult {
  LineStatusInfo Info;
  std::optional<Error> Err;  // the record holds what was filled before it
};

// The status of the line of a leaf of the desired (or disabled) tree, with
// the real tree's view of its device.
LineStatusResult MakeLineStatusInfo(const statetree::NodePtr& desired, const statetree::StateTree& realTree,
                                    DialLogReader& logs,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The same in two steps: what the trees say (their thread), then the dial
// logs of a PPPoE line (a journal and a file), which may be read elsewhere.
struct LineStatusDraft {
  LineStatusResult Line;
  bool WantsLastDialLog = false;
  bool WantsFailedReason = false;
};
LineStatusDraft DraftLineStatusInfo(const statetree::NodePtr& desired, const statetree::StateTree& realTree,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
void AddDialLogs(LineStatusDraft& draft, DialLogReader& logs);

ReportLineStatus MakeReportLineStatus(const LineStatusInfo& info);

}  // namespace qel::report
