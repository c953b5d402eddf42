#include "cmd/qel-networkd/api.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "cmd/qel-networkd/version.h"
#include "eventqueue/queue.h"
#include "util/log.h"

namespace qel::cmd {
namespace {

// A change handed to the dispatch thread that either runs whole or, once
// the caller has given up on it, not at all.
class DispatchedChange {
 public:
  explicit DispatchedChange(std::function<void()> fn) : fn_(std::move(fn)) {}

  // On the dispatch thread.
  void Run() {
    {
      std::lock_guard lk(mu_);
      if (state_ != State::Waiting) return;
      state_ = State::Running;
    }
    fn_();
    std::lock_guard lk(mu_);
    state_ = State::Done;
    cv_.notify_all();
  }

  // True when the change was carried out within limit. A change that has
  // not started by then is called off; one that has started is waited for
  // another limit (it only sets a level and writes a small file).
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return state_ != State::Waiting; });
    if (state_ == State::Waiting) {
      state_ = State::CalledOff;
      return false;
    }
    return cv_.wait_for(lk, limit, [&] { return state_ == State::Done; });
  }

 private:
  enum class State { Waiting, Running, Done, CalledOff };
  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Waiting;
};

}  // namespace

api::Reply ApiDebugLog(const api::Request& req, const std::shared_ptr<appctx::AppContext>& ctx,
                       std::chrono::milliseconds timeout) {
  std::string last = req.path.substr(req.path.rfind('/') + 1);
  bool on;
  if (last == "on") {
    on = true;
  } else if (last == "off") {
    on = false;
  } else {
    return api::Reply::Failed("bad operation");
  }
  if (!ctx || !ctx->Queue) return api::Reply::Failed("can not switch debug log: the daemon is not running");

  auto change = std::make_shared<DispatchedChange>([ctx, on] {
    log::SetLevel(on ? log::Level::Debug : log::Level::Info);
    ctx->Config.EnableDebugLog = on;
    // A save error does not undo the switch.
    if (auto r = ctx->SaveConfig(); !r)
      log::Logger(eventqueue::FROM_MAIN).Warnf("save config error: {}", r.error().text);
  });
  eventqueue::Event ev;
  ev.From = "api";
  ev.To = eventqueue::TO_ME;
  ev.Type = eventqueue::EVENT_RUN_IN_QUEUE;
  ev.Desc = on ? "debug log on" : "debug log off";
  ev.Data = std::function<void()>([change] { change->Run(); });
  // Ahead of the normal backlog, like the other API requests.
  if (auto r = ctx->Queue->PushQuickEvent(std::move(ev)); !r)
    return api::Reply::Failed("can not switch debug log: " + r.error().text);
  if (!change->Wait(timeout))
    return api::Reply::Failed(fmt::format(
        "can not switch debug log: the event queue did not take the change within {} ms; nothing was changed",
        timeout.count()));
  return api::Reply::Ok();
}

void RegisterEntryApi(api::ApiService& svc, std::weak_ptr<appctx::AppContext> ctx,
                      std::chrono::milliseconds timeout) {
  svc.RegisterSimpleHandler("/version", [](const api::Request&) { return api::Reply::Ok(Version); });
  auto debuglog = [ctx, timeout](const api::Request& req) { return ApiDebugLog(req, ctx.lock(), timeout); };
  svc.RegisterSimpleHandler("/debuglog/on", debuglog);
  svc.RegisterSimpleHandler("/debuglog/off", debuglog);
}

}  // namespace qel::cmd
