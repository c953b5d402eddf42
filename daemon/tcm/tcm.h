#pragma once
// The container-link module "tcm": follows the box containers through the
// Docker Engine, keeps the box cache and runs the box network script to wire
// each box to its line devices, checking the links every 5 minutes.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "appctx/context.h"
#include "eventqueue/queue.h"
#include "tcm/cache.h"
#include "tcm/docker.h"
#include "tcm/runner.h"
#include "util/log.h"

namespace qel::tcm {

inline constexpr std::chrono::seconds TCM_CHECK_INTERVAL{300};
inline constexpr std::chrono::seconds TCM_RESTART_DELAY{60};
inline constexpr std::chrono::seconds TCM_DIAL_RETRY{10};
// A dial that keeps failing is retried less and less often, down to once
// in this time.
inline constexpr std::chrono::seconds TCM_DIAL_RETRY_MAX{60};
// Room of the event stream between the reader and the monitor.
inline constexpr size_t TCM_EVENT_BACKLOG = 20;

// Runs the script with these arguments (action first); the seam for tests.
using ScriptRun = std::function<Result<std::vector<std::string>>(const std::vector<std::string>&)>;
// Makes a Docker Engine client; the seam for tests.
using DockerFactory = std::function<Result<std::shared_ptr<DockerApi>>()>;

struct TcmOptions {
  ScriptRun run;          // default: the built-in script through RunScript
  DockerFactory docker;   // default: EngineClient::FromEnv
  std::chrono::milliseconds checkInterval = TCM_CHECK_INTERVAL;
  std::chrono::milliseconds restartDelay = TCM_RESTART_DELAY;
  std::chrono::milliseconds dialRetry = TCM_DIAL_RETRY;
  std::chrono::milliseconds dialRetryMax = TCM_DIAL_RETRY_MAX;
};

// The wait before the next dial of the Docker Engine after one that failed
// following a wait of delay: twice as long, at most max.
std::chrono::milliseconds NextDialDelay(std::chrono::milliseconds delay, std::chrono::milliseconds max);

// One line of check-link: "WORD CODE", split at the first space.
struct CheckLinkLine {
  std::string word;
  std::string code;
};
CheckLinkLine ParseCheckLinkLine(const std::string& line);

class TCMirred : public eventqueue::Subscriber {
 public:
  explicit TCMirred(TcmOptions opts = {});
  ~TCMirred() override;

  const std::string Name = "tcm";

  void Notify(const eventqueue::Event& event) override;
  void OnStart(const eventqueue::Event& event);

  // Runs the script action with its arguments, logging its output lines.
  Result<std::vector<std::string>> RunCmd(const std::string& action, const std::vector<std::string>& args);
  void Help();

  // The pieces of the watch loop, public for tests.
  Result<> MonitorRoutine(std::stop_token stop);
  // Gets the client, loads the cache from the running boxes and subscribes
  // to their events.
  Result<> Init(std::stop_token stop);
  void HandleEvent(const DockerEvent& ev);
  void Sync();
  Result<> BoxUp(const BoxMeta& m);
  Result<> BoxDown(const BoxMeta& m);
  const ContainerCache& Cache() const { return cache_; }

  // Starts the watch loop on its own thread (OnStart does this).
  void StartWatch();

 private:
  using Item = std::variant<DockerEvent, Error>;

  void ListWatch(std::stop_token stop);
  std::shared_ptr<DockerApi> DockerClient(std::stop_token stop);
  void StopEvents();
  // Waits until d has passed or stop is requested; false when stopped.
  bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);
  // Pushes onto the stream, waiting while it is full.
  void PushItem(std::stop_token stop, Item item);
  // Takes the next item, waiting until then at most.
  std::optional<Item> PopItem(std::stop_token stop, std::chrono::steady_clock::time_point until);

  TcmOptions opts_;
  log::Logger logger_{"tcm"};
  std::shared_ptr<appctx::AppContext> context_;
  ContainerCache cache_;
  std::shared_ptr<DockerApi> dockerClient_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> items_;
  std::jthread events_;
  std::jthread watch_;
};

std::shared_ptr<TCMirred> NewTCMirred(TcmOptions opts = {});

}  // namespace qel::tcm
