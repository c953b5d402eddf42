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
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
// A line list for 4095 lines stays well below this.
inline constexpr size_t DOWNLOAD_MAX_BODY = 4 * 1024 * 1024;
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

// Extra of the update events the module posts itself: the download error,
// if any, and the list's place in the order of posting (0 for a download
// error, which carries no list).
struct UpdateExtra {
  std::optional<Error> DownloadError;
  uint64_t Seq = 0;
};

// The platform's error answer.
struct ConfigErrorResponse {
  int Code = 0;
  std::string Msg;
};

// Events: "start" (Data: std::shared_ptr<appctx::AppContext>),
// "update_netconf" (Data: LineConfigs), "update_netconf_sync" (Data:
// UpdateConfig), both with a download error in Extra (a qel::Error, or the
// UpdateExtra of the module's own posts), "good_config", "rollback_config".
// Create it with std::make_shared: its API operations hold it weakly.
//
// A newer list supersedes older ones: when several lists the module posted
// (local API, platform, rollback, start) are queued, only the newest is
// applied; the older ones are logged as superseded and change nothing. Only
// a list that passes validation supersedes: a refused list is answered with
// its error and leaves the others as they were, and when the newest list is
// refused the newest valid one it superseded is applied in its place. A sync
// caller whose list was superseded is answered with the outcome of the list
// that took its place, when that list has been handled: success means the
// list now in force was accepted.
//
// The list in force is kept in the line file. A save that fails (a full
// data directory) is tried again at the end of every reconcile pass until
// it succeeds; meanwhile the context's LineConfigSaved is false. When the
// line file can not be loaded at start, the module starts from the last good
// list; an empty list removes both files, so a restart does not bring back
// the lines it removed.
class NetConfig : public eventqueue::Subscriber, public std::enable_shared_from_this<NetConfig> {
 public:
  explicit NetConfig(std::shared_ptr<util::Clock> clock = util::DefaultClock());
  ~NetConfig() override;
  NetConfig(const NetConfig&) = delete;
  NetConfig& operator=(const NetConfig&) = delete;

  void Notify(const eventqueue::Event& ev) override;

  const std::string Name = eventqueue::MODULE_NETCONF;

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
  void OnReconcileEnd(const eventqueue::Event& ev);

  void RegisterApi();
  void AutoUpdateRoutine(std::stop_token st);
  // Posts an update event To "me" with its UpdateExtra; an error when it
  // could not be queued.
  Result<> PostUpdate(eventqueue::Event ev);
  void SetLineConfigs(LineConfigs lines);
  // Runs the site hook on lines; the hook's list when it gave a valid one.
  LineConfigs ApplyModifierHook(const LineConfigs& lines);
  // Validates lines, runs the hook, installs the list and rebuilds the trees;
  // the error that refused the list, if any.
  std::optional<Error> ApplyLineConfigs(LineConfigs lines);
  // The list the line file would load at start: the current file, or the
  // last good one when the current file can not be loaded.
  LineConfigs LoadStartConfig(const std::string& path);
  // Brings the line file in line with the list in force (written, or removed
  // with the last good copy for an empty list) and notes the outcome in the
  // context. The first failure is logged at error level, repeated ones at
  // debug level.
  void StoreCurrentConfig();

  // Platform settings, fixed at start so other threads read them safely.
  struct Platform {
    std::string Host;
    std::string Auth;
    std::string MachineId;
  };

  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<appctx::AppContext> context_;
  log::Logger logger_{eventqueue::MODULE_NETCONF};
  Platform platform_;
  std::atomic<bool> enableAutoConf_{false};
  mutable std::mutex listMu_;
  std::shared_ptr<const LineConfigs> lineConfigs_;
  // Order of the lists posted: lastSeq_ under postMu_, the newest queued one
  // readable from the dispatch thread.
  std::mutex postMu_;
  uint64_t lastSeq_ = 0;
  std::atomic<uint64_t> newestQueued_{0};
  // The newest valid list that a newer queued list superseded, with the
  // sync callers waiting for an outcome; applied when that newer list is
  // refused. Dispatch thread only.
  struct HeldList {
    LineConfigs Lines;
    std::string Desc;
    std::vector<std::shared_ptr<ReplyChan>> Waiting;
  };
  std::optional<HeldList> held_;
  // The list in force is not in the line file yet. Dispatch thread only.
  bool unsaved_ = false;
  std::jthread autoUpdate_;
};

}  // namespace qel::netconf
