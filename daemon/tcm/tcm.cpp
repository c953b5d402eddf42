/*
 * Keeps box containers wired to their line devices by turning engine events and timed link checks
 * into runs of the network script. A start event launches the watch thread, which dials the
 * engine, loads the cache, starts a reader thread and then alternates between events and checks.
 * The reader hands its events over through a bounded queue guarded by mu_, and the watch loop
 * itself changes the cache and runs the script. When a round fails, the loop stops the reader,
 * waits restartDelay and begins again from a fresh list.
 */
#include "tcm/tcm.h"

#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tcm/scripts.h"

namespace qel::tcm {

// "eth0 1" gives word "eth0" and code "1". Without a space the code stays empty, which Sync
// reports as an unknown code; "eth0 1 x" gives code "1 x" and ends there too.
CheckLinkLine ParseCheckLinkLine(const std::string& line) {
  auto sp = line.find(' ');
  if (sp == std::string::npos) return {line, ""};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

std::shared_ptr<TCMirred> NewTCMirred(TcmOptions opts) { return std::make_shared<TCMirred>(std::move(opts)); }

TCMirred::TCMirred(TcmOptions opts) : opts_(std::move(opts)) {
  if (!opts_.run) {
    opts_.run = [](const std::vector<std::string>& args) {
      return RunScript(TcmScript, args, {.logStdout = true});
    };
  }
  if (!opts_.docker) {
    opts_.docker = []() -> Result<std::shared_ptr<DockerApi>> {
      auto c = EngineClient::FromEnv();
      if (!c) return std::unexpected(c.error());
      return std::shared_ptr<DockerApi>(std::move(*c));
    };
  }
}

// Joining waits for a script run or dial already under way, because the stop token is not passed
// to either.
TCMirred::~TCMirred() {
  // The watch loop first: it may be starting a new event reader.
  if (watch_.joinable()) {
    watch_.request_stop();
    cv_.notify_all();
    watch_.join();
  }
  StopEvents();
}

void TCMirred::Notify(const eventqueue::Event& event) {
  if (event.Type == eventqueue::EVENT_START) OnStart(event);
}

void TCMirred::OnStart(const eventqueue::Event& event) {
  if (auto ctx = eventqueue::EventData<std::shared_ptr<appctx::AppContext>>(event)) context_ = *ctx;
  StartWatch();
}

void TCMirred::StartWatch() {
  // A second start event finds the thread joinable and does not launch another loop.
  if (watch_.joinable()) return;
  watch_ = std::jthread([this](std::stop_token st) { ListWatch(st); });
}

Result<std::vector<std::string>> TCMirred::RunCmd(const std::string& action, const std::vector<std::string>& args) {
  std::vector<std::string> argv{action};
  argv.insert(argv.end(), args.begin(), args.end());
  return opts_.run(argv);
}

void TCMirred::Help() { (void)opts_.run({"help"}); }

bool TCMirred::SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate is constantly false, so the notifications meant for the queue do not cut the
  // sleep short; just the timeout or a stop ends it.
  cv_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void TCMirred::ListWatch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto r = MonitorRoutine(stop);
    // With no monitor left to pop, the reader would block on a full queue, so it is ended before
    // the wait.
    StopEvents();
    if (stop.stop_requested()) break;
    if (!r) logger_.Errorf("TCM/Container Monitor is exited: {}", r.error().text);
    if (!SleepFor(stop, opts_.restartDelay)) break;
  }
}

std::chrono::milliseconds NextDialDelay(std::chrono::milliseconds delay, std::chrono::milliseconds max) {
  return std::min(delay * 2, max);
}

// The client is kept across monitor restarts, so a broken event stream does not lead to a new
// dial. With the default options the waits are 10, 20, 40 and then 60 seconds. The result is null
// after a stop that came before a successful dial.
std::shared_ptr<DockerApi> TCMirred::DockerClient(std::stop_token stop) {
  // A box without an engine fails every dial alike: the failure is logged
  // when it starts and when its reason changes, not at every retry.
  auto delay = opts_.dialRetry;
  std::string last;
  int failures = 0;
  while (!dockerClient_ && !stop.stop_requested()) {
    auto c = opts_.docker();
    if (c) {
      dockerClient_ = *c;
      if (failures > 0) logger_.Infof("Docker server reached after {} failed dials", failures);
      break;
    }
    ++failures;
    if (c.error().text != last) {
      logger_.Errorf("Failed to dial docker server: {}", c.error().text);
      last = c.error().text;
    } else {
      logger_.Debugf("Failed to dial docker server again ({} times), next try in {} s", failures,
                     std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    }
    if (!SleepFor(stop, delay)) break;
    // Taking the larger of the two options keeps the cap from falling below the first delay.
    delay = NextDialDelay(delay, std::max(opts_.dialRetryMax, opts_.dialRetry));
  }
  return dockerClient_;
}

void TCMirred::StopEvents() {
  if (events_.joinable()) {
    events_.request_stop();
    cv_.notify_all();
    // The reader is joined before the queue is cleared, so it cannot push a stale item afterwards.
    // The lock is not held here, since the reader may need it to finish.
    events_.join();
  }
  std::lock_guard lock(mu_);
  items_.clear();
}

void TCMirred::PushItem(std::stop_token stop, Item item) {
  std::unique_lock lock(mu_);
  // With 20 items queued the reader waits for room, so events are held back instead of dropped.
  cv_.wait(lock, stop, [&] { return items_.size() < TCM_EVENT_BACKLOG; });
  if (stop.stop_requested()) return;
  items_.push_back(std::move(item));
  cv_.notify_all();
}

// A queued item is returned even when the deadline has passed, so waiting events go ahead of a due
// check. Nothing is returned when the queue is empty at the deadline or on a stop.
std::optional<TCMirred::Item> TCMirred::PopItem(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, stop, until, [&] { return !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Item it = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return it;
}

Result<> TCMirred::Init(std::stop_token stop) {
  auto client = DockerClient(stop);
  // A missing client means a stop here, not a failure; MonitorRoutine tests the token right after.
  if (!client) return {};
  // Events from the second of the list on, so that a box started between
  // the list and the subscription is not missed.
  const long long since = static_cast<long long>(std::time(nullptr));
  auto ids = client->ListBoxes();
  if (!ids) return Fail(fmt::format("Failed to list containers: {}", ids.error().text));
  // All records are gathered before the cache is touched, so a failed inspect leaves the old
  // contents whole.
  std::vector<ContainerInfo> records;
  for (const auto& id : *ids) {
    auto c = client->Inspect(id);
    if (!c) return Fail(fmt::format("Failed to inspect container({}): {}", id, c.error().text));
    records.push_back(std::move(*c));
  }
  cache_.Load(records);

  StopEvents();
  events_ = std::jthread([this, client, since](std::stop_token st) {
    auto r = client->Events(st, since, [&](const DockerEvent& ev) { PushItem(st, ev); });
    if (st.stop_requested()) return;
    // A stream that ends without an error is reported as one too; otherwise the monitor would go
    // on waiting for events that no longer come.
    PushItem(st, r ? Error{"docker: event stream ended"} : r.error());
  });
  return {};
}

Result<> TCMirred::MonitorRoutine(std::stop_token stop) {
  logger_.Debugf("TCM/Container Monitor is started");
  if (auto r = Init(stop); !r) return r;
  if (stop.stop_requested()) return {};
  auto next = std::chrono::steady_clock::now() + opts_.checkInterval;
  // Loading the cache wires nothing, so this first check finds the boxes whose links need bringing
  // up.
  Sync();
  while (!stop.stop_requested()) {
    auto item = PopItem(stop, next);
    if (stop.stop_requested()) break;
    if (!item) {
      // Counted from the previous due time, not from now, so slow checks do not shift the rhythm:
      // after a check due at 300 s that takes 20 s, the next is due at 600 s.
      next += opts_.checkInterval;
      Sync();
      continue;
    }
    if (auto* err = std::get_if<Error>(&*item)) {
      if (err->text.empty()) continue;
      return Fail(fmt::format("New error from docker: {}", err->text));
    }
    HandleEvent(std::get<DockerEvent>(*item));
  }
  return {};
}

// "create" caches the box, "start" caches and wires it, "destroy" drops and unwires it; other
// actions change nothing.
void TCMirred::HandleEvent(const DockerEvent& ev) {
  const std::string key = BoxKey(ev.ActorID);
  logger_.Debugf("Capture container event {}/{} ({})", ev.Type, key, ev.Action);
  if (ev.Action == "create" || ev.Action == "start") {
    auto client = dockerClient_;
    if (!client) return;
    auto c = client->Inspect(key);
    if (!c) {
      logger_.Errorf("Failed to inspect container({}): {}", key, c.error().text);
      return;
    }
    cache_.Set(key, *c);
    if (ev.Action == "start") {
      if (auto r = BoxUp(C2M(*c)); !r) logger_.Errorf("{}", r.error().text);
    }
  } else if (ev.Action == "destroy") {
    // The devices to take down come from the cached record, as a destroyed container can no longer
    // be inspected.
    auto c = cache_.Get(key);
    if (!c) {
      logger_.Errorf("Missing {} in local cache", key);
      return;
    }
    logger_.Infof("Delete {} in local cache", key);
    cache_.Delete(key);
    if (auto r = BoxDown(C2M(*c)); !r) logger_.Errorf("{}", r.error().text);
  }
}

Result<> TCMirred::BoxUp(const BoxMeta& m) {
  // For devices eth0 and wan2 this is "eth0,wan2". It is empty for a box with ports alone, which
  // still gets expose-ports.
  const std::string devs = fmt::format("{}", fmt::join(m.NetDevs, ","));
  if (!m.NetDevs.empty()) {
    auto r = RunCmd("set-link-up", {m.BoxName, devs, m.BoxID});
    if (!r) return Fail(fmt::format("Failed to perform set-link-up on {}: {}", m.BoxName, r.error().text));
  }
  if (!m.ExposePorts.empty()) {
    auto r = RunCmd("expose-ports", {m.BoxName, devs, fmt::format("{}", fmt::join(m.ExposePorts, ",")), m.BoxID});
    if (!r) return Fail(fmt::format("Failed to perform expose-ports on {}: {}", m.BoxName, r.error().text));
  }
  return {};
}

Result<> TCMirred::BoxDown(const BoxMeta& m) {
  auto r = RunCmd("set-link-down", {m.BoxName, fmt::format("{}", fmt::join(m.NetDevs, ",")), m.BoxID});
  if (!r) return Fail(fmt::format("Failed to perform set-link-down on {}: {}", m.BoxName, r.error().text));
  return {};
}

void TCMirred::Sync() {
  for (const auto& dev : cache_.CurrentDevs()) {
    // An empty piece of a device list names no device.
    if (dev.empty()) continue;
    for (const auto& box : cache_.NetDevRefs(dev)) {
      auto out = RunCmd("check-link", {box.BoxName, dev, box.BoxID});
      if (!out) {
        logger_.Errorf("Failed to perform check-link on {}: {}", dev, out.error().text);
        continue;
      }
      for (const auto& line : *out) {
        if (line.empty()) continue;
        auto [word, code] = ParseCheckLinkLine(line);
        if (code == "0") {
          logger_.Infof("Dev({}) on box({}) is success, nothing to do", word, box.BoxName);
        } else if (code == "1") {
          logger_.Infof("Dev({}) on box({}) is fail, need re-up now", word, box.BoxName);
          // The whole box is taken down and up, with all its devices, even if one device failed.
          // If taking it down fails, it is not brought up.
          if (auto r = BoxDown(box); !r) {
            logger_.Errorf("Failed to let dev({}) on box({}) down", word, box.BoxName);
          } else if (auto u = BoxUp(box); !u) {
            logger_.Errorf("Failed to let dev({}) on box({}) up", word, box.BoxName);
          }
        } else {
          logger_.Warnf("CheckLink dev({}) return code({})", word, code);
        }
      }
    }
  }
}

}  // namespace qel::tcm
