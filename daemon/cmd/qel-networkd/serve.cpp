#include "cmd/qel-networkd/serve.h"

#include <csignal>
#include <filesystem>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "api/apiservice.h"
#include "appctx/context.h"
#include "cmd/qel-networkd/api.h"
#include "cmd/qel-networkd/version.h"
#include "common/connectivity.h"
#include "eventqueue/queue.h"
#include "flow/flowcontrol.h"
#include "flow/iptables_balance.h"
#include "flow/lines.h"
#include "netconf/netconf.h"
#include "hostnet/hostnet.h"
#include "hostnet/ppp.h"
#include "metrics/metrics.h"
#include "netlink/libnl_netlink.h"
#include "prober/prober.h"
#include "reconciler/reconciler.h"
#include "report/dial_event.h"
#include "report/reporter.h"
#include "statetree/statetree.h"
#include "tcm/tcm.h"
#include "util/cmd.h"
#include "util/io.h"
#include "util/memory.h"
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

// Subscribes a module through a slot that serve keeps. At shutdown, once the
// dispatch thread has stopped, the slots let go of their modules: that
// breaks the cycle context -> queue -> modules -> context, and each module's
// destructor joins its own threads while the queue and the context are still
// there for them.
class ModuleSlot final : public eventqueue::Subscriber {
 public:
  explicit ModuleSlot(std::shared_ptr<eventqueue::Subscriber> module) : module_(std::move(module)) {}
  void Notify(const eventqueue::Event& ev) override {
    if (module_) module_->Notify(ev);
  }
  void Release() { module_.reset(); }

 private:
  std::shared_ptr<eventqueue::Subscriber> module_;
};

// The service manager's notification socket (NOTIFY_SOCKET), taken out of
// the environment at start: the programs the daemon runs (hooks, pppd,
// scripts) must not inherit it and speak for the service.
std::string& NotifySocket() {
  static std::string path;
  return path;
}

void TakeNotifySocket() {
  if (const char* v = std::getenv("NOTIFY_SOCKET")) NotifySocket() = v;
  unsetenv("NOTIFY_SOCKET");
}

// Tells the service manager how the daemon is doing; nothing when it was
// not started by one. A leading '@' names an abstract socket.
void NotifyServiceManager(const char* state) {
  const std::string& path = NotifySocket();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() < 2 || path.size() >= sizeof(sa.sun_path) || (path[0] != '/' && path[0] != '@')) return;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (path[0] == '@') sa.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
  ::close(fd);
}

size_t ThreadCount() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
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
  TakeNotifySocket();

  util::ReturnLargeBuffersToTheSystem();
  log::SetLevel(log::Level::Info);
  log::Logger lg(eventqueue::FROM_MAIN);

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

  auto queue = std::make_shared<eventqueue::EventQueue>(eventqueue::QUEUE_NAME);
  queue->Start();

  auto desireTree = statetree::NewStateTree(eventqueue::TREE_DESIRE, queue.get());
  auto realTree = statetree::NewStateTree(eventqueue::TREE_REAL, queue.get());
  auto disabledTree = statetree::NewStateTree(eventqueue::TREE_DISABLED, nullptr);

  // Flow control has a netlink socket of its own: it works on the dispatch
  // thread only.
  auto flowNetlink = netlink::LibnlNetlink::Open();
  if (!flowNetlink) {
    lg.Errorf("Can not start qel-network: {}", flowNetlink.error().text);
    fmt::print(stderr, "{}\n", flowNetlink.error().text);
    queue->Stop();
    util::UnlockPidFile(*pidfd);
    return 1;
  }

  hostnet::PppOptions pppOpts;
  if (opts.pppMinute > 0) pppOpts = hostnet::ScaledReconnectPolicy(std::move(pppOpts), std::chrono::seconds(opts.pppMinute));
  if (opts.pppHoldoff >= 0) pppOpts.Holdoff = opts.pppHoldoff;
  auto hostNet = hostnet::HostNet::NewHostNet(std::make_shared<hostnet::PppManager>(std::move(pppOpts)));
  if (!hostNet) {
    lg.Errorf("Can not start qel-network: {}", hostNet.error().text);
    fmt::print(stderr, "{}\n", hostNet.error().text);
    queue->Stop();
    util::UnlockPidFile(*pidfd);
    return 1;
  }

  // Subscription order is also the order in which broadcasts arrive.
  std::vector<std::shared_ptr<ModuleSlot>> modules;
  auto subscribe = [&](std::shared_ptr<eventqueue::Subscriber> module, const char* name) {
    modules.push_back(std::make_shared<ModuleSlot>(std::move(module)));
    queue->AddSubscriber(modules.back(), name);
  };
  subscribe(std::move(*hostNet), eventqueue::MODULE_HOSTNET);
  subscribe(std::make_shared<netconf::NetConfig>(), eventqueue::MODULE_NETCONF);
  subscribe(std::make_shared<report::Reporter>(
                report::ReporterOptions{.Dial = std::make_shared<report::DialEventReporter>()}),
            eventqueue::MODULE_REPORTER);
  subscribe(std::make_shared<reconciler::Reconciler>(util::DefaultClock(), util::CheckEnvironment,
                                                     opts.reconcileInterval),
            eventqueue::MODULE_RECONCILER);
  flow::FlowControlOptions flowOpts;
  flowOpts.Netlink = std::shared_ptr<netlink::Netlink>(std::move(*flowNetlink));
  flowOpts.ListConns = [] { return flow::ListLineConns(flow::LINE_MARK_BASE + 1, flow::HASH_MARK_BASE); };
  subscribe(std::make_shared<flow::FlowControl>(eventqueue::MODULE_FLOWCTL, flow::LBModeFromConfig(cfg->BalanceMode),
                                                std::move(flowOpts)),
            eventqueue::MODULE_FLOWCTL);
  subscribe(tcm::NewTCMirred(), eventqueue::MODULE_TCM);
  subscribe(std::make_shared<prober::Prober>(), eventqueue::MODULE_PROBER);
  subscribe(std::make_shared<metrics::Metrics>(), eventqueue::MODULE_METRICS);

  auto apiService = std::make_shared<api::ApiService>(opts.apiListen);

  // The context is complete before any request can read it.
  auto& ctx = Context();
  if (!ctx) ctx = std::make_shared<appctx::AppContext>();
  if (!ctx->ConnHistory) ctx->ConnHistory = std::make_shared<common::ConnCheckHistory>();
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

  RegisterEntryApi(*apiService, ctx);
  apiService->Start();

  (void)queue->PushEvent({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START,
                          .Desc = "Ask all module to start working", .Data = ctx});
  // Under systemd (Type=notify) the service counts as started once the API
  // answers and the modules have their start event.
  NotifyServiceManager("READY=1");

  int sig = 0;
  sigwait(&stop, &sig);
  lg.Infof("Receive signal: {}, stopping", strsignal(sig));
  NotifyServiceManager("STOPPING=1");

  // Requests first (their operations post to the queue and hold module
  // pointers), then the dispatch thread, then the modules with their own
  // threads; the context, the trees and the queue go last.
  apiService->Stop();
  queue->Stop();
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) (*it)->Release();
  modules.clear();
  *ctx = appctx::AppContext{};
  ctx.reset();
  apiService.reset();
  desireTree.reset();
  realTree.reset();
  disabledTree.reset();
  queue.reset();

  util::UnlockPidFile(*pidfd);
  lg.Infof("Service stopped, threads running: {}", ThreadCount());
  return 0;
}

}  // namespace qel::cmd
