/*
 * Drives the lab by running its shell script as a child process, and saves the lab's records when
 * a test fails. The Lab methods build script arguments, Run adds the script's path and adapts the
 * timeout, and RunCommand starts the process and collects its output. Files and the control socket
 * of the box are reached from the host through /proc, or by commands inside the box when it has a
 * kernel of its own. A process-wide register of live labs lets a gtest listener find the lab to
 * save from.
 */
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
#include <iostream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

extern char** environ;

namespace qel::testing {

// Collects standard output only; standard error goes where the test's own goes. When the command
// cannot be started, times out or is ended by a signal, status keeps the default of LabResult.
LabResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  LabResult r;
  if (argv.empty()) return r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 loses the close-on-exec flag, while both original pipe ends close in
  // the child by themselves.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a timeout ends everything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask keeps the child from inheriting signals that the calling thread has blocked.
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
  // Reads until end of file, which comes when the last process holding the write end closes it. A
  // background process that kept standard output would therefore hold this loop until the
  // deadline.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The negative pid below addresses the whole process group, whose id equals the child's pid
      // because the group was set to 0 at the start.
      timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that ran out of time goes back to the deadline check above.
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    r.out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  // Also reached after a timeout, so that the killed child does not remain a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timed_out && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

namespace {

namespace fs = std::filesystem;

// The labs alive in this process, and the names whose records were kept.
struct LiveLabs {
  std::mutex mu;
  std::set<const Lab*> labs;
  std::set<std::string> kept;
};

LiveLabs& Live() {
  static LiveLabs live;
  return live;
}

// Keeps the records of a failure once per name, and says where.
void KeepOnce(const Lab& lab, const std::string& name) {
  {
    // The lock covers just the name check: KeepRecords runs commands in the box and may take long.
    std::lock_guard lk(Live().mu);
    if (!Live().kept.insert(name).second) return;
  }
  const std::string dir = lab.KeepRecords(name);
  std::cout << "[ records  ] " << name << " failed: the lab's logs and records are kept in " << dir << std::endl;
}

// With several labs alive, the one whose address sorts first is saved; with none, nothing happens.
void KeepForLiveLab(const std::string& name) {
  const Lab* lab = nullptr;
  {
    std::lock_guard lk(Live().mu);
    if (!Live().labs.empty()) lab = *Live().labs.begin();
  }
  if (lab) KeepOnce(*lab, name);
}

// A test ends after its fixture's tear-down; a lab shared by a suite is
// still up then. (A lab of the test's own is taken down before: its Down
// keeps the records.)
class RecordKeeper : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (test.result()->Failed()) KeepForLiveLab(std::string(test.test_suite_name()) + "." + test.name());
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    // The ad hoc result holds failures outside any test, such as those in SetUpTestSuite. If Down
    // already saved under this name, KeepOnce skips it.
    if (suite.ad_hoc_test_result().Failed()) KeepForLiveLab(suite.name());
  }
};

// The name of the failure in progress: "Suite.Test" while a test runs,
// "Suite" in a suite's set-up or tear-down; empty when nothing failed.
std::string FailureInProgress() {
  auto* unit = ::testing::UnitTest::GetInstance();
  // The test is asked first, because the current suite is also set while a test runs.
  if (const auto* test = unit->current_test_info())
    return test->result()->Failed() ? std::string(test->test_suite_name()) + "." + test->name() : "";
  if (const auto* suite = unit->current_test_suite())
    return suite->ad_hoc_test_result().Failed() ? suite->name() : "";
  return "";
}

// Copies the regular files of a file or a folder tree; sockets, pipes and
// symbolic links are left out.
void CopyFiles(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Looks at the link itself, not its target, so a link is never followed out of the tree. A part
  // that does not exist copies nothing.
  auto st = fs::symlink_status(from, ec);
  if (ec) return;
  if (fs::is_regular_file(st)) {
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return;
  }
  if (!fs::is_directory(st)) return;
  for (fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // A separate error code: one unreadable file must not end the loop, which stops on ec.
    std::error_code e;
    if (!fs::is_regular_file(it->symlink_status(e))) continue;
    const fs::path dst = to / fs::relative(it->path(), from, e);
    fs::create_directories(dst.parent_path(), e);
    fs::copy_file(it->path(), dst, fs::copy_options::overwrite_existing, e);
  }
}

// What the box adds to the records: its dial and daemon logs, the daemon's
// settings and state, and its network as it is now. Written into the run
// directory, which the host reads.
constexpr const char* kBoxRecords = "records-box";
// $c stands unquoted so that "ip -d link" splits into a command and its arguments. The closing
// true makes the script succeed even where a folder or tool is missing.
constexpr const char* kBoxRecordsScript = R"(d=/run/qel-lab/records-box; rm -rf "$d"; mkdir -p "$d/opt"
cp -a /var/log/qel-network "$d/var-log-qel-network" 2>/dev/null
cp -a /opt/zuno/qel-network/conf /opt/zuno/qel-network/data "$d/opt/" 2>/dev/null
cp -a /dev/shm/qel-network "$d/shm-qel-network" 2>/dev/null
for c in "ip -d link" "ip addr" "ip rule" "ip -6 rule" "ip route show table all" "ip -6 route show table all"          "nmcli device" "nmcli connection" "iptables-save" "ip6tables-save" "ps -e -o pid,ppid,etime,args"; do
  echo "### $c"; timeout 20 $c 2>&1
done >"$d/box-state.txt"
true)";

}  // namespace

// The listener is added once per process, with the first Lab; gtest owns and deletes it.
Lab::Lab() {
  static std::once_flag listener;
  std::call_once(listener, [] { ::testing::UnitTest::GetInstance()->listeners().Append(new RecordKeeper); });
  std::lock_guard lk(Live().mu);
  Live().labs.insert(this);
}

// Down comes before the lock because it may take the same mutex through KeepOnce. A lab this
// object did not bring up is left running.
Lab::~Lab() {
  if (brought_up_) Down();
  std::lock_guard lk(Live().mu);
  Live().labs.erase(this);
}

std::string Lab::RecordsDir() {
  if (const char* v = std::getenv("QEL_LAB_RECORDS"); v && *v) return v;
  return (fs::path(BinDir()).parent_path() / "lab-records").string();
}

// Replaces earlier records of the same name. Errors are ignored, so whatever can be copied is
// kept.
std::string Lab::KeepRecords(const std::string& name) const {
  const fs::path dir = fs::path(RecordsDir()) / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  // The box's settings may hold the lines' passwords.
  fs::permissions(dir, fs::perms::owner_all, ec);
  const fs::path run = RunDir();
  // The box's part needs a running box; the host-side files below are copied either way.
  if (IsUp()) (void)Exec(kBoxRecordsScript, std::chrono::seconds(60));
  for (auto part : {"logs", "units", "isp", "platform", "systemd-run.calls", "lab.conf", "guest-console.log"})
    CopyFiles(run / part, dir / part);
  CopyFiles(run / kBoxRecords, dir / "box");
  fs::remove_all(run / kBoxRecords, ec);
  return dir.string();
}

std::string Lab::Script() {
  if (const char* v = std::getenv("QEL_LAB_SCRIPT")) return v;
  return SourceDir() + "/lab/lab.sh";
}

bool Lab::FullKernel() {
  const char* v = std::getenv("QEL_LAB_KERNEL");
  return v && std::string(v) == "uml";
}

// QEL_LAB_DIR wins outright. Otherwise the name decides: "qel-report" gives /run/qel-report, or
// /run/qel-report-uml with the full kernel.
std::string Lab::RunDir() {
  if (const char* v = std::getenv("QEL_LAB_DIR")) return v;
  const char* name = std::getenv("QEL_LAB_NAME");
  return std::string("/run/") + (name ? name : "qel-lab") + (FullKernel() ? "-uml" : "");
}

// The full kernel gets five times the time, so the 30 seconds of IsUp become 150.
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

// Records are saved first, while the box can still be asked. The flag is cleared even if the
// script fails, so the destructor does not try again.
bool Lab::Down() {
  if (const std::string failed = FailureInProgress(); !failed.empty()) KeepOnce(*this, failed);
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

// Remembers the log's length before the start, so that DaemonLog returns this run's lines only; a
// log that does not exist yet counts as 0.
bool Lab::StartDaemon(const std::vector<std::string>& args, bool wait_socket) {
  std::error_code ec;
  auto size = std::filesystem::file_size(RunDir() + "/logs/qel-networkd.log", ec);
  log_offset_ = ec ? 0 : size;
  std::vector<std::string> a{"daemon-start"};
  if (!wait_socket) a.push_back("--no-wait");
  a.insert(a.end(), args.begin(), args.end());
  return Run(a).status == 0;
}

// Takes the number after the last "exit status " in the script's output, so "exit status 0" gives
// 0; -1 means the script failed or printed no such text.
int Lab::StopDaemon(int sig) {
  auto r = Run({"daemon-stop", "--signal", std::to_string(sig)});
  const std::string mark = "exit status ";
  auto at = r.out.rfind(mark);
  if (r.status != 0 || at == std::string::npos) return -1;
  return std::atoi(r.out.c_str() + at + mark.size());
}

std::string Lab::DaemonLog() const {
  std::string all = ReadFile(RunDir() + "/logs/qel-networkd.log");
  // A log now shorter than the remembered length is returned whole.
  return log_offset_ <= all.size() ? all.substr(log_offset_) : all;
}

// /proc/PID/root shows the file system as the holder process sees it, so path must start with a
// slash. Empty means no host path exists: full kernel, or no holder pid to read.
std::string Lab::BoxPath(const std::string& path) const {
  if (FullKernel()) return "";
  std::ifstream in(RunDir() + "/holder.pid");
  std::string pid;
  if (!(in >> pid) || pid.empty()) return "";
  return "/proc/" + pid + "/root" + path;
}

std::string Lab::ReadBoxFile(const std::string& path) const {
  if (!FullKernel()) return ReadFile(BoxPath(path));
  // A file that cannot be read and an empty one both give an empty string.
  auto r = ExecArgv({"cat", "--", path});
  return r.status == 0 ? r.out : "";
}

HttpResult Lab::Request(const std::string& method, const std::string& path,
                        const std::string& body, long timeout_ms) const {
  if (FullKernel()) {
    // curl in the box; the status code follows the body on a line of its own.
    HttpResult r;
    // Curl's limit is rounded up to whole seconds, 2500 ms becoming 3. The outer limit is 30
    // seconds longer, so curl normally gives up first and reports its own status.
    std::vector<std::string> argv{"curl", "-s", "-S", "-X", method, "--max-time",
                                  std::to_string((timeout_ms + 999) / 1000), "--unix-socket",
                                  kControlSocket, "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"--data-raw", body});
    argv.push_back("http://localhost" + path);
    auto out = ExecArgv(argv, std::chrono::seconds(timeout_ms / 1000 + 30));
    // The last newline is the one written by -w, so newlines within the body stay: "a\nb\n404"
    // splits into "a\nb" and 404. Curl exits with 0 on such an HTTP error, so it is passed on as a
    // status.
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
