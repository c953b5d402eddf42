#include "util/cmd.h"
#include "util/counters.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "util/scripts.h"

extern char** environ;

namespace qel::util {
namespace {

// Names as the daemon has always printed them ("signal: killed").
std::string SignalName(int sig) {
  static const char* const names[] = {
      nullptr,          "hangup",          "interrupt",  "quit",
      "illegal instruction", "trace/breakpoint trap", "aborted", "bus error",
      "floating point exception", "killed", "user defined signal 1", "segmentation fault",
      "user defined signal 2", "broken pipe", "alarm clock", "terminated",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return fmt::format("signal {}", sig);
}

using SteadyClock = std::chrono::steady_clock;

// How long a killed child may take to go before it is left to a reaper
// thread (a process stuck in the kernel does not die at once).
constexpr std::chrono::milliseconds RUN_REAP_WAIT{2000};

// "250ms", "5s", "1.5s".
std::string DurationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

// Tells when the child has ended without reaping it: until it is reaped its
// pid, and so its process group id, cannot be given to another process.
// Where the kernel has no pidfd the caller polls in POLL_STEP steps.
class ChildWatch {
 public:
  static constexpr std::chrono::milliseconds POLL_STEP{20};

  explicit ChildWatch(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  }
  ~ChildWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Readable once the child has ended; -1 when there is none.
  int Fd() const { return fd_; }

  bool Ended() {
    if (ended_) return true;
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
           errno == EINTR) {
    }
    // ECHILD: somebody else reaped it (SIGCHLD ignored); the reap reports it.
    ended_ = (r == 0 && info.si_pid == pid_) || (r < 0 && errno == ECHILD);
    return ended_;
  }

  // Waits at most d for the child to end.
  bool WaitEnd(std::chrono::milliseconds d) {
    const auto until = SteadyClock::now() + d;
    while (!Ended()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return false;
      if (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
      } else {
        std::this_thread::sleep_for(std::min(left, POLL_STEP));
      }
    }
    return true;
  }

 private:
  pid_t pid_;
  int fd_ = -1;
  bool ended_ = false;
};

struct Pipe {
  int r = -1;
  int w = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    Close(r);
    Close(w);
  }
};

CmdResult StartFailure(const std::string& prog, int err) {
  CmdResult res;
  res.status = -1;
  std::string why = std::strerror(err);
  if (err == ENOENT && prog.find('/') == std::string::npos) why = "executable file not found in $PATH";
  res.error = Error{fmt::format("exec: \"{}\": {}", prog, why)};
  return res;
}

// Writes as much of data as the pipe takes now, without SIGPIPE killing the
// daemon when the child has already closed its input. Returns false when the
// input side is finished (all written or the reader is gone).
bool FeedInput(int fd, const std::string& data, size_t& off) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  bool more = true;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    more = false;  // EPIPE or another error: stop feeding
    break;
  }
  if (!more && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return more && off < data.size();
}

}  // namespace

int ProgramMissing(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return ::access(prog.c_str(), X_OK) == 0 ? 0 : errno;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  int why = ENOENT;
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(at, end - at));
    std::string file = (dir.empty() ? std::string(".") : dir) + "/" + prog;
    if (::access(file.c_str(), X_OK) == 0) return 0;
    if (errno == EACCES) why = EACCES;
    at = end + 1;
  }
  return why;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

CmdResult RunArgv(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty() || argv[0].empty()) {
    CmdResult res;
    res.error = Error{"exec: no command"};
    return res;
  }

  if (int why = ProgramMissing(argv[0])) return StartFailure(argv[0], why);
  CountUp(Counter::ProcessRuns);
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) return StartFailure(argv[0], errno);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.r, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out.w, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err.w, STDERR_FILENO);
  // Descriptors some library opened without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The child starts with default dispositions and nothing blocked, whatever
  // the daemon does with its own signals, and leads a process group of its
  // own, so that a run past its deadline is ended with everything it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return StartFailure(argv[0], rc);
  const auto deadline = SteadyClock::now() + opts.timeout;
  ChildWatch child(pid);

  Pipe::Close(in.r);
  Pipe::Close(out.w);
  Pipe::Close(err.w);

  size_t in_off = 0;
  if (opts.stdin_text.empty()) {
    Pipe::Close(in.w);
  } else {
    ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);
  }

  // Output is read until both pipes are closed and the child has ended. Once
  // it has ended, whatever it left in the pipes is still read, but a process
  // it left behind holding them gets only RUN_OUTPUT_DRAIN.
  CmdResult res;
  char buf[65536];
  std::optional<SteadyClock::time_point> drain_end;
  bool timed_out = false;
  while (true) {
    if (!drain_end && child.Ended()) {
      drain_end = std::min(SteadyClock::now() + RUN_OUTPUT_DRAIN, deadline);
      Pipe::Close(in.w);
    }
    if (drain_end && out.r < 0 && err.r < 0) break;
    const auto now = SteadyClock::now();
    if (now >= (drain_end ? *drain_end : deadline)) {
      timed_out = !drain_end;
      break;
    }
    pollfd pfd[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.r >= 0) {
      idx_out = n;
      pfd[n++] = {out.r, POLLIN, 0};
    }
    if (err.r >= 0) {
      idx_err = n;
      pfd[n++] = {err.r, POLLIN, 0};
    }
    if (in.w >= 0) {
      idx_in = n;
      pfd[n++] = {in.w, POLLOUT, 0};
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>((drain_end ? *drain_end : deadline) - now);
    if (!drain_end) {
      if (child.Fd() >= 0) {
        pfd[n++] = {child.Fd(), POLLIN, 0};
      } else {
        wait = std::min(wait, ChildWatch::POLL_STEP);
      }
    }
    if (::poll(pfd, static_cast<nfds_t>(n), static_cast<int>(wait.count())) < 0) {
      // Only a shortage of kernel memory gets here: try again, the deadline
      // still holds.
      if (errno != EINTR) std::this_thread::sleep_for(ChildWatch::POLL_STEP);
      continue;
    }
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || pfd[idx].revents == 0) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        Pipe::Close(fd);
      }
    };
    drain(idx_out, out.r, res.out);
    drain(idx_err, err.r, res.err);
    if (idx_in >= 0 && pfd[idx_in].revents != 0) {
      if ((pfd[idx_in].revents & (POLLERR | POLLHUP)) || !FeedInput(in.w, opts.stdin_text, in_off))
        Pipe::Close(in.w);
    }
  }
  Pipe::Close(in.w);
  Pipe::Close(out.r);
  Pipe::Close(err.r);

  if (timed_out) {
    // The child is not reaped yet, so its process group id cannot have been
    // taken by another process. The child is also signalled by itself in
    // case it left the group.
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    child.WaitEnd(RUN_KILL_GRACE);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    res.status = -1;
    res.error = Error{fmt::format("timed out after {}; killed", DurationText(opts.timeout))};
    CountUp(Counter::ProcessTimeouts);
    if (!child.WaitEnd(RUN_REAP_WAIT)) {
      // Stuck in the kernel: reap it whenever it goes, off this thread.
      std::thread([pid] {
        int ws = 0;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return res;
    }
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return res;
  }

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      res.status = -1;
      res.error = Error{fmt::format("wait: {}", std::strerror(errno))};
      return res;
    }
  }
  if (WIFEXITED(wstatus)) {
    res.status = WEXITSTATUS(wstatus);
    if (res.status != 0) res.error = Error{fmt::format("exit status {}", res.status)};
  } else if (WIFSIGNALED(wstatus)) {
    res.status = -1;
    std::string text = "signal: " + SignalName(WTERMSIG(wstatus));
    if (WCOREDUMP(wstatus)) text += " (core dumped)";
    res.error = Error{text};
  } else {
    res.status = -1;
    res.error = Error{"child ended in an unknown way"};
  }
  return res;
}

CmdResult RunCmd(const std::string& command, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv;
  size_t pos = 0;
  while (pos <= command.size()) {
    size_t next = command.find(' ', pos);
    if (next == std::string::npos) next = command.size();
    if (next > pos) argv.emplace_back(command.substr(pos, next - pos));
    pos = next + 1;
  }
  if (argv.empty()) {
    CmdResult res;
    res.error = Error{"empty command"};
    return res;
  }
  RunOptions opts;
  opts.timeout = timeout;
  return RunArgv(argv, opts);
}

CmdResult RunShell(const std::string& script, std::chrono::milliseconds timeout) {
  RunOptions opts;
  opts.timeout = timeout;
  CmdResult res = RunArgv({"/bin/bash", "-c", script}, opts);
  res.out = TrimSpace(res.out);
  res.err = TrimSpace(res.err);
  return res;
}

CmdResult RunShellWithEnv(const std::string& script, const std::vector<std::string>& envs,
                          std::chrono::milliseconds timeout) {
  RunOptions opts;
  opts.env = envs;
  opts.timeout = timeout;
  CmdResult res = RunArgv({"/bin/bash", "-c", script}, opts);
  res.out = TrimSpace(res.out);
  res.err = TrimSpace(res.err);
  return res;
}

// The parameter travels as one argument: a name with a blank in it cannot
// smuggle further options into sysctl.
Result<std::string> Sysctl(const std::string& name) {
  CmdResult res = RunArgv({"sysctl", "-n", name}, {.timeout = RUN_SYSCTL_TIMEOUT});
  if (!res.Ok()) {
    return Fail(fmt::format("sysctl get error: {}, {}", res.err,
                            res.error ? res.error->text : std::string("<nil>")));
  }
  return TrimSpace(res.out);
}

Result<> Sysctlw(const std::string& name, const std::string& value) {
  CmdResult res = RunArgv({"sysctl", "-w", name + "=" + value}, {.timeout = RUN_SYSCTL_TIMEOUT});
  if (!res.Ok()) {
    return Fail(fmt::format("sysctl write error: {}, {}", res.err,
                            res.error ? res.error->text : std::string("<nil>")));
  }
  return {};
}

CmdResult CheckEnvironment() {
  CmdResult res = RunShell(CheckEnvScript, RUN_CHECK_ENV_TIMEOUT);
  if (res.status != 0 || res.error) {
    res.error = Error{fmt::format("check Environment Error: {}, {}", res.err,
                                  res.error ? res.error->text : std::string("<nil>"))};
  }
  return res;
}

}  // namespace qel::util
