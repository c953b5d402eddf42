#include "cmd/qel-networkd/serve.h"

#include <csignal>
#include <future>
#include <pthread.h>

#include "api/apiservice.h"
#include "appctx/context.h"
#include "cmd/qel-networkd/version.h"
#include "eventqueue/queue.h"
#include "netconf/netconf.h"
#include "hostnet/hostnet.h"
#include "reconciler/reconciler.h"
#include "statetree/statetree.h"
#include "util/cmd.h"
#include "util/io.h"
#include "util/rotating_file.h"

namespace qel::cmd {
namespace {

std::shared_ptr<appctx::AppContext>& Context() {
  static std::shared_ptr<appctx::AppContext> ctx;
  return ctx;
}

std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Runs fn on the dispatch thread ahead of the normal backlog and waits for it
// to finish, at most `limit`.
bool RunOnDispatch(eventqueue::EventQueue& q, std::function<void()> fn, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  eventqueue::Event ev;
  ev.From = "api";
  ev.To = "me";
  ev.Type = "run_in_queue";
  ev.Data = std::function<void()>([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (!q.PushQuickEvent(std::move(ev))) return false;
  return fut.wait_for(limit) == std::future_status::ready;
}

api::Reply ApiDebugLog(const api::Request& req) {
  const auto& path = req.path;
  std::string last = path.substr(path.rfind('/') + 1);
  bool on;
  if (last == "on") {
    on = true;
  } else if (last == "off") {
    on = false;
  } else {
    return api::Reply::Failed("bad operation");
  }
  log::SetLevel(on ? log::Level::Debug : log::Level::Info);
  auto ctx = Context();
  if (ctx && ctx->Queue) {
    // The record is shared with the modules: change and save it on the
    // dispatch thread, like every other configuration change.
    RunOnDispatch(*ctx->Queue, [ctx, on] {
      ctx->Config.EnableDebugLog = on;
      if (auto r = ctx->SaveConfig(); !r) log::Logger("main").Warnf("save config error: {}", r.error().text);
    }, std::chrono::seconds(5));
  }
  return api::Reply::Ok();
}

std::string MachineIdentity(const ServeOptions& opts, const log::Logger& lg) {
  if (!opts.machineId.empty()) return opts.machineId;
  auto text = util::ReadFile(MACHINE_ID_PATH);
  if (!text) {
    lg.Errorf("Can not get machine-id from system: {}", text.error().text);
    return "";
  }
  return Trim(*text);
}

}  // namespace

int Serve(const ServeOptions& opts) {
  // Stop signals are taken by sigwait below; every thread started from here
  // on inherits the blocked mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  log::SetLevel(log::Level::Info);
  log::Logger lg("main");

  auto pidfd = util::LockPidFile(PID_FILE_PATH);
  if (!pidfd) {
    lg.Errorf("Can not lock pid file: {}, error: {}, maybe qel-networkd has already running", PID_FILE_PATH,
              pidfd.error().text);
    fmt::print(stderr, "{}\n", pidfd.error().text);
    return 1;
  }

  if (opts.logtofile) {
    log::SetSink(std::make_shared<util::RotatingFileSink>(LOG_FILE_PATH));
  }

  lg.Infof("Start qel-networkd Service, Version: {}", Version);

  auto cfg = appctx::LoadAppConfig();
  if (!cfg) {
    lg.Errorf("Can not start qel-network: {}", cfg.error().text);
    fmt::print(stderr, "{}\n", cfg.error().text);
    util::UnlockPidFile(*pidfd);
    return 1;
  }
  if (opts.debug) cfg->EnableDebugLog = true;
  if (cfg->EnableDebugLog) log::SetLevel(log::Level::Debug);
  for (auto& line : cfg->Dump()) lg.Infof("{}", line);

  std::string machineId = MachineIdentity(opts, lg);
  lg.Infof("MachineID: {}", machineId);

  auto env = util::CheckEnvironment();
  size_t start = 0;
  const std::string& out = env.out;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lg.Debugf("{}", out.substr(start, end - start));
    start = end + 1;
  }
  if (env.error) {
    lg.Errorf("Can not start qel-network: {}", env.error->text);
    fmt::print(stderr, "{}\n", env.error->text);
    util::UnlockPidFile(*pidfd);
    return 1;
  }

  auto queue = std::make_shared<eventqueue::EventQueue>("queue");
  queue->Start();

  auto desireTree = statetree::NewStateTree("desireTree", queue.get());
  auto realTree = statetree::NewStateTree("realTree", queue.get());
  auto disabledTree = statetree::NewStateTree("disabledTree", nullptr);

  auto hostNet = hostnet::HostNet::NewHostNet();
  if (!hostNet) {
    lg.Errorf("Can not start qel-network: {}", hostNet.error().text);
    fmt::print(stderr, "{}\n", hostNet.error().text);
    queue->Stop();
    util::UnlockPidFile(*pidfd);
    return 1;
  }

  // Subscription order is also the order in which broadcasts arrive.
  queue->AddSubscriber(*hostNet, "hostnet");
  queue->AddSubscriber(std::make_shared<netconf::NetConfig>(), "netconf");
  queue->AddSubscriber(std::make_shared<reconciler::Reconciler>(), "reconciler");

  auto apiService = std::make_shared<api::ApiService>(opts.apiListen);
  apiService->RegisterSimpleHandler("/version", [](const api::Request&) { return api::Reply::Ok(Version); });
  apiService->RegisterSimpleHandler("/debuglog/on", ApiDebugLog);
  apiService->RegisterSimpleHandler("/debuglog/off", ApiDebugLog);
  apiService->Start();

  auto& ctx = Context();
  if (!ctx) ctx = std::make_shared<appctx::AppContext>();
  ctx->Version = Version;
  ctx->PidFilefd = *pidfd;
  ctx->MachineId = machineId;
  ctx->NetConfPath = opts.netconfig;
  ctx->Config = *cfg;
  ctx->ApiService = apiService;
  ctx->Queue = queue;
  ctx->DesireTree = desireTree;
  ctx->DisabledTree = disabledTree;
  ctx->RealTree = realTree;

  (void)queue->PushEvent({.From = "main", .To = "all", .Type = "start",
                          .Desc = "Ask all module to start working", .Data = ctx});

  int sig = 0;
  sigwait(&stop, &sig);
  lg.Infof("Receive signal: {}, stopping", strsignal(sig));
  queue->Stop();
  util::UnlockPidFile(*pidfd);
  return 0;
}

}  // namespace qel::cmd
