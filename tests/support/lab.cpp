#include "lab.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace qel::testing {

LabResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  LabResult r;
  if (argv.empty()) return r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a timeout ends everything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    r.out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timed_out && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

Lab::~Lab() {
  if (brought_up_) Down();
}

std::string Lab::Script() {
  if (const char* v = std::getenv("QEL_LAB_SCRIPT")) return v;
  return SourceDir() + "/lab/lab.sh";
}

bool Lab::FullKernel() {
  const char* v = std::getenv("QEL_LAB_KERNEL");
  return v && std::string(v) == "uml";
}

std::string Lab::RunDir() {
  if (const char* v = std::getenv("QEL_LAB_DIR")) return v;
  const char* name = std::getenv("QEL_LAB_NAME");
  return std::string("/run/") + (name ? name : "qel-lab") + (FullKernel() ? "-uml" : "");
}

LabResult Lab::Run(const std::vector<std::string>& args, std::chrono::seconds timeout) const {
  std::vector<std::string> argv{Script()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, FullKernel() ? timeout * 5 : timeout);
}

bool Lab::Up(int ports, const std::string& dhcp, const std::string& ipv6, const std::string& vlan,
             const std::string& pppoe) {
  std::vector<std::string> args{"up", "--ports", std::to_string(ports), "--dhcp", dhcp, "--ipv6", ipv6};
  if (!vlan.empty()) args.insert(args.end(), {"--vlan", vlan});
  if (!pppoe.empty()) args.insert(args.end(), {"--pppoe", pppoe});
  auto r = Run(args);
  if (r.status == 0) brought_up_ = true;
  return r.status == 0;
}

bool Lab::CutIsp(int n) const { return Run({"isp-cut", std::to_string(n)}).status == 0; }
bool Lab::RestoreIsp(int n) const { return Run({"isp-restore", std::to_string(n)}).status == 0; }

bool Lab::StartPlatform(int port) const {
  return Run({"platform-start", "--port", std::to_string(port)}).status == 0;
}

std::string Lab::PlatformRequests() const { return Run({"platform-requests"}).out; }

bool Lab::Down() {
  brought_up_ = false;
  return Run({"down"}).status == 0;
}

bool Lab::IsUp() const { return Run({"status", "-q"}, std::chrono::seconds(30)).status == 0; }

LabResult Lab::Exec(const std::string& command, std::chrono::seconds timeout) const {
  return Run({"exec", "bash", "-c", command}, timeout);
}

LabResult Lab::ExecArgv(const std::vector<std::string>& argv, std::chrono::seconds timeout) const {
  std::vector<std::string> args{"exec"};
  args.insert(args.end(), argv.begin(), argv.end());
  return Run(args, timeout);
}

LabResult Lab::Guest(const std::string& command, std::chrono::seconds timeout) const {
  return Run({"guest", "bash", "-c", command}, timeout);
}

LabResult Lab::Isp(int n, const std::string& command, std::chrono::seconds timeout) const {
  return Run({"isp", std::to_string(n), "bash", "-c", command}, timeout);
}

bool Lab::StartDaemon(const std::vector<std::string>& args, bool wait_socket) {
  std::error_code ec;
  auto size = std::filesystem::file_size(RunDir() + "/logs/qel-networkd.log", ec);
  log_offset_ = ec ? 0 : size;
  std::vector<std::string> a{"daemon-start"};
  if (!wait_socket) a.push_back("--no-wait");
  a.insert(a.end(), args.begin(), args.end());
  return Run(a).status == 0;
}

int Lab::StopDaemon(int sig) {
  auto r = Run({"daemon-stop", "--signal", std::to_string(sig)});
  const std::string mark = "exit status ";
  auto at = r.out.rfind(mark);
  if (r.status != 0 || at == std::string::npos) return -1;
  return std::atoi(r.out.c_str() + at + mark.size());
}

std::string Lab::DaemonLog() const {
  std::string all = ReadFile(RunDir() + "/logs/qel-networkd.log");
  return log_offset_ <= all.size() ? all.substr(log_offset_) : all;
}

std::string Lab::BoxPath(const std::string& path) const {
  if (FullKernel()) return "";
  std::ifstream in(RunDir() + "/holder.pid");
  std::string pid;
  if (!(in >> pid) || pid.empty()) return "";
  return "/proc/" + pid + "/root" + path;
}

std::string Lab::ReadBoxFile(const std::string& path) const {
  if (!FullKernel()) return ReadFile(BoxPath(path));
  auto r = ExecArgv({"cat", "--", path});
  return r.status == 0 ? r.out : "";
}

HttpResult Lab::Request(const std::string& method, const std::string& path,
                        const std::string& body, long timeout_ms) const {
  if (FullKernel()) {
    // curl in the box; the status code follows the body on a line of its own.
    HttpResult r;
    std::vector<std::string> argv{"curl", "-s", "-S", "-X", method, "--max-time",
                                  std::to_string((timeout_ms + 999) / 1000), "--unix-socket",
                                  kControlSocket, "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"--data-raw", body});
    argv.push_back("http://localhost" + path);
    auto out = ExecArgv(argv, std::chrono::seconds(timeout_ms / 1000 + 30));
    auto nl = out.out.rfind('\n');
    if (out.status != 0 || nl == std::string::npos) {
      r.error = "curl in the box failed with status " + std::to_string(out.status);
      return r;
    }
    r.status = std::atol(out.out.c_str() + nl + 1);
    r.body = out.out.substr(0, nl);
    return r;
  }
  std::string socket = BoxPath(kControlSocket);
  if (socket.empty()) {
    HttpResult r;
    r.error = "the lab is not up";
    return r;
  }
  return HttpRequest(method, "http://localhost" + path, body, socket, timeout_ms);
}

}  // namespace qel::testing
