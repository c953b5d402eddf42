#pragma once
// The line-configuration module "netconf": takes new line lists from the
// file at start, the control API, the platform (on request and every five
// minutes) and the last-good copy, validates them, lets the site hook
// "netconf_modifier" adjust them, rebuilds the desired and disabled trees and
// stores the list when the desired tree changed.
//
// Threads: the event handlers run on the dispatch thread and are the only
// writers of the list; the auto-update thread and API threads read the list
// as a snapshot and the auto-update switch as an atomic flag.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "appctx/context.h"
#include "eventqueue/queue.h"
#include "eventqueue/reply_chan.h"
#include "netconf/config.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::netconf {

// The installation's key for protected platform tokens: 32 hexadecimal
// characters (an AES-128 key), readable by root only.
inline constexpr const char* PLATFORM_TOKEN_KEY_FILE = "/opt/zuno/qel-network/conf/platform-token.key";
// Platform path of the line configuration; %s is the machine identifier.
inline constexpr const char* PLATFORM_CONFIG_PATH = "/internal/device/dialling/info?deviceUUID=";

inline constexpr std::chrono::seconds AUTO_UPDATE_INTERVAL{300};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{5};
inline constexpr std::chrono::seconds UPDATE_REPLY_TIMEOUT{3};

// Reads the platform-token key file.
Result<std::string> LoadPlatformTokenKey(const std::string& path = PLATFORM_TOKEN_KEY_FILE);

// The Authorization value for a configured token: a token longer than five
// characters that begins with "Bearer" as it is; any other token is Base64 of
// an IV and AES-128-CBC ciphertext under the key of keyPath.
Result<std::string> DecodePlatformToken(const std::string& auth, const std::string& keyPath = PLATFORM_TOKEN_KEY_FILE);

// The platform's answer body turned into a list: an array is decoded and
// tidied, null is an empty list, an error object and anything else fail.
// machineId is only used in the log line for null.
Result<LineConfigs> ParsePlatformConfig(std::string_view body, const std::string& machineId);

using eventqueue::ReplyChan;

// Data of "update_netconf_sync".
struct UpdateConfig {
  LineConfigs Configs;
  std::shared_ptr<ReplyChan> Chan;
};

// The platform's error answer.
struct ConfigErrorResponse {
  int Code = 0;
  std::string Msg;
};

// Events: "start" (Data: std::shared_ptr<appctx::AppContext>),
// "update_netconf" (Data: LineConfigs), "update_netconf_sync" (Data:
// UpdateConfig), both with an optional qel::Error in Extra (a download
// error), "good_config", "rollback_config". Create it with std::make_shared:
// its API operations hold it weakly.
class NetConfig : public eventqueue::Subscriber, public std::enable_shared_from_this<NetConfig> {
 public:
  explicit NetConfig(std::shared_ptr<util::Clock> clock = util::DefaultClock());
  ~NetConfig() override;
  NetConfig(const NetConfig&) = delete;
  NetConfig& operator=(const NetConfig&) = delete;

  void Notify(const eventqueue::Event& ev) override;

  const std::string Name = "netconf";

  // The current list, taken at once; safe from any thread.
  std::shared_ptr<const LineConfigs> LineConfigsSnapshot() const;
  bool AutoConfEnabled() const { return enableAutoConf_.load(); }

  // Writes the current list in file form to path (errors are logged).
  void SaveCurrentConfig(const std::string& path);
  // Downloads the list now and applies it through the event queue; waits at
  // most three seconds for the outcome. Runs on an API thread.
  Result<> OneShotUpdateRoutine(std::chrono::milliseconds delay);
  // Fetches the list from the platform.
  Result<LineConfigs> _downloadConfig();

 private:
  void OnStart(const eventqueue::Event& ev);
  void OnUpdateConfig(const eventqueue::Event& ev);
  void OnGoodConfig(const eventqueue::Event& ev);
  void OnRollbackConfig(const eventqueue::Event& ev);

  void RegisterApi();
  void AutoUpdateRoutine(std::stop_token st);
  void Post(eventqueue::Event ev);
  void SetLineConfigs(LineConfigs lines);
  // Runs the site hook on lines; the hook's list when it gave a valid one.
  LineConfigs ApplyModifierHook(const LineConfigs& lines);

  // Platform settings, fixed at start so other threads read them safely.
  struct Platform {
    std::string Host;
    std::string Auth;
    std::string MachineId;
  };

  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<appctx::AppContext> context_;
  log::Logger logger_{"netconf"};
  Platform platform_;
  std::atomic<bool> enableAutoConf_{false};
  mutable std::mutex listMu_;
  std::shared_ptr<const LineConfigs> lineConfigs_;
  std::jthread autoUpdate_;
};

}  // namespace qel::netconf
