#pragma once
// The application configuration record and the process-wide application
// context handed to every module in the "start" event.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace qel::eventqueue { class EventQueue; }
namespace qel::api { class ApiService; }
namespace qel::statetree { class StateTree; }
namespace qel::common { class ConnCheckHistory; }

namespace qel::appctx {

inline constexpr const char* APP_CONFIG_PATH = "/opt/zuno/qel-network/conf/appconfig.json";
inline constexpr mode_t APP_CONFIG_MODE = 0660;
// The largest "maxLines": line numbers run from 1 to 4095.
inline constexpr int MAX_LINES_LIMIT = 4095;
inline constexpr int CONN_CHECK_INTERVAL_DEFAULT = 60;
inline constexpr int CONN_CHECK_INTERVAL_MIN = 5;
inline constexpr int CONN_CHECK_INTERVAL_MAX = 3600;
// Liveness probes of the lines (the prober). Every setting is optional; a
// missing key (or 0, but for the interval) takes the default.
inline constexpr int PROBE_INTERVAL_DEFAULT_MS = 200;  // 0 turns the prober off
inline constexpr int PROBE_INTERVAL_MIN_MS = 100;
inline constexpr int PROBE_INTERVAL_MAX_MS = 10000;
inline constexpr int PROBE_TIMEOUT_DEFAULT_MS = 1000;
inline constexpr int PROBE_TIMEOUT_MIN_MS = 100;
inline constexpr int PROBE_TIMEOUT_MAX_MS = 10000;
inline constexpr int PROBE_DOWN_ROUNDS_DEFAULT = 3;
inline constexpr int PROBE_DOWN_ROUNDS_MIN = 1;
inline constexpr int PROBE_DOWN_ROUNDS_MAX = 50;
inline constexpr int PROBE_HOLD_DEFAULT_SEC = 10;
inline constexpr int PROBE_HOLD_MIN_SEC = 1;
inline constexpr int PROBE_HOLD_MAX_SEC = 600;
inline constexpr int PROBE_DEGRADED_LOSS_DEFAULT_PCT = 10;
inline constexpr int PROBE_DEGRADED_LOSS_MIN_PCT = 1;
inline constexpr int PROBE_DEGRADED_LOSS_MAX_PCT = 100;
inline constexpr int PROBE_DEGRADED_RTT_DEFAULT_MS = 500;
inline constexpr int PROBE_DEGRADED_RTT_MIN_MS = 10;
inline constexpr int PROBE_DEGRADED_RTT_MAX_MS = 10000;
// At most this many probe targets per IP version.
inline constexpr int PROBE_TARGETS_MAX = 8;

// The prober's settings with every default applied.
struct ProbeSettings {
  int IntervalMs = PROBE_INTERVAL_DEFAULT_MS;  // 0: off
  int TimeoutMs = PROBE_TIMEOUT_DEFAULT_MS;
  int DownRounds = PROBE_DOWN_ROUNDS_DEFAULT;
  int HoldSec = PROBE_HOLD_DEFAULT_SEC;
  int DegradedLossPct = PROBE_DEGRADED_LOSS_DEFAULT_PCT;
  int DegradedRttMs = PROBE_DEGRADED_RTT_DEFAULT_MS;
  // Addresses (IPv4 and IPv6 text); empty: the hosts of the test servers.
  std::vector<std::string> Targets;
};

struct AppConfig {
  std::string MarvixHost;
  std::string MarvixAuth;
  std::vector<std::string> TestV4Servers;
  std::vector<std::string> TestV6Servers;
  bool ForceIPv6 = false;
  bool EnableAutoConf = false;
  bool EnableReport = false;
  bool EnableReconcile = false;
  bool EnableDebugLog = false;
  bool EnableTcpBalance = false;
  bool EnableUdpBalance = false;
  bool EnableDnsBalance = false;
  std::string BalanceMode;
  std::string MacPrefix;
  std::string MacInfix;
  std::string LogReportUrl;
  std::string LogReportAuth;
  // Most lines in a line list; 0 (or missing) means the default of 512.
  int MaxLines = 0;
  // Seconds between connectivity checks of all lines while reporting is
  // enabled; 0 (or missing) means the default of 60. Accepted: 5 to 3600.
  int ConnCheckIntervalSec = 0;
  // When a line stops reaching the internet, delete the tracked connections
  // that carry its line mark, so their clients reconnect over a live line
  // at once instead of waiting for them to time out.
  bool FlushDeadLineConns = false;
  // The prober's keys, each kept only when the file has it: "probeIntervalMs"
  // (0 turns the prober off), "probeTimeoutMs", "probeDownRounds",
  // "probeHoldSec", "probeDegradedLossPct", "probeDegradedRttMs" and
  // "probeTargets" (IP addresses).
  std::optional<int> ProbeIntervalMs;
  std::optional<int> ProbeTimeoutMs;
  std::optional<int> ProbeDownRounds;
  std::optional<int> ProbeHoldSec;
  std::optional<int> ProbeDegradedLossPct;
  std::optional<int> ProbeDegradedRttMs;
  std::vector<std::string> ProbeTargets;
  // "metricsTextfile": where the metrics text is also written every 15 s
  // (for a textfile collector); empty (the default) writes none. An absolute
  // path in a directory that exists.
  std::string MetricsTextfile;

  // The prober's settings, defaults applied.
  ProbeSettings Probe() const;

  // Fourteen "key: value" lines; tokens and server lists are never listed.
  std::vector<std::string> Dump() const;
  // Every key in field order; the optional "connCheckIntervalSec" only
  // when set, "flushDeadLineConns" only when true, the prober's keys only
  // when the file had them, "metricsTextfile" only when not empty.
  nlohmann::ordered_json ToJson() const;
};

// Decodes a JSON text into a record (unknown keys ignored, missing keys zero)
// and validates it. A JSON error names its position, never the text (the
// file holds tokens).
Result<AppConfig> ParseAppConfig(const std::string& text);
Result<> ValidAppConfig(const AppConfig& c);
// What ValidAppConfig cannot tell from the text: the file "metricsTextfile"
// names is not a directory, in a directory that exists. "appconfig verify"
// refuses a configuration that fails it; the daemon starts with it all the
// same (and says why its text file is not written), so that a removed
// exporter never keeps the lines down.
Result<> CheckAppConfigOnHost(const AppConfig& c);

// The fixed file.
Result<AppConfig> LoadAppConfig(const std::string& path = APP_CONFIG_PATH);
// Two-blank indentation, no final line end, replaced atomically, 0660 when new.
Result<> SaveAppConfig(const AppConfig& c, const std::string& path = APP_CONFIG_PATH);

// Generic text form of a JSON value: strings unchanged, numbers in their
// shortest exact decimal (1e+06 from the sixth decimal exponent on), lists
// as "[a b]", booleans as true/false.
std::string GenericText(const nlohmann::json& v);

class AppContext {
 public:
  std::string Version;
  int PidFilefd = -1;
  std::string MachineId;
  std::string NetConfPath;
  AppConfig Config;
  std::shared_ptr<api::ApiService> ApiService;
  std::shared_ptr<eventqueue::EventQueue> Queue;
  std::shared_ptr<statetree::StateTree> DesireTree;
  std::shared_ptr<statetree::StateTree> DisabledTree;
  std::shared_ptr<statetree::StateTree> RealTree;
  std::shared_ptr<common::ConnCheckHistory> ConnHistory;
  // False while the line list in force could not be written to the line
  // file (the line-configuration module keeps trying). Dispatch thread only.
  bool LineConfigSaved = true;

  // Saves Config to the fixed file. Callers on the dispatch thread only.
  Result<> SaveConfig() const { return SaveAppConfig(Config); }

  std::string String() const { return "AppContext"; }
};

}  // namespace qel::appctx
