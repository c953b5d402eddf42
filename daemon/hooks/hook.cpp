#include "hooks/hook.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/io.h"
#include "util/log.h"

extern char** environ;

namespace qel::hooks {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLinePiece = 4096;

std::string Errno(int e) { return std::strerror(e); }

// Cuts a stream into lines at newlines; a line longer than kMaxLinePiece
// bytes comes out in pieces of at most that size.
class LineSplitter {
 public:
  explicit LineSplitter(std::vector<std::string>& out) : out_(out) {}
  void Feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (data[i] == '\n') {
        out_.push_back(std::move(partial_));
        partial_.clear();
        continue;
      }
      if (partial_.size() == kMaxLinePiece) {
        out_.push_back(std::move(partial_));
        partial_.clear();
      }
      partial_ += data[i];
    }
  }
  void Finish() {
    if (!partial_.empty()) out_.push_back(std::move(partial_));
    partial_.clear();
  }

 private:
  std::vector<std::string>& out_;
  std::string partial_;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What the tasks of one run share. It outlives the run when the run returns
// before the hook has ended: the tasks left behind keep it alive.
struct RunState {
  log::Logger log{"hooks"};
  std::string hookPath;
  std::string fifoPath;
  bool needOutput = false;
  HookLimits limits;
  Clock::time_point start;
  pid_t pid = -1;

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;        // the hook has been waited for
  bool fifoWaiting = false;  // the run still reads the answer channel
  bool fifoGone = false;     // the answer channel has been removed
  int waitStatus = 0;

  // Closed by the waiter when the hook has ended, so that pollers wake up.
  int endedRead = -1;
  int endedWrite = -1;

  std::vector<std::string> errLines;
  std::vector<std::string> outLines;

  ~RunState() {
    CloseFd(endedRead);
    CloseFd(endedWrite);
  }
};

// Waits for the hook without reaping it first, so that the watcher can never
// signal a recycled process id, then reaps it and tells the others.
void WaitTask(const std::shared_ptr<RunState>& s) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(s->mu);
    int status = 0;
    while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
    }
    s->waitStatus = status;
    s->ended = true;
  }
  s->cv.notify_all();
  CloseFd(s->endedWrite);
}

// Kills the hook once it overruns the limit and wakes a reader that waits on
// the answer channel. Runs until the hook has ended and the run no longer
// waits for an answer.
void WatchTask(const std::shared_ptr<RunState>& s) {
  std::unique_lock lock(s->mu);
  while (true) {
    auto done = [&] { return s->ended && !s->fifoWaiting; };
    s->cv.wait_for(lock, s->limits.tick, done);
    if (done()) {
      s->log.Debugf("timeout routine exit normally");
      return;
    }
    if (Clock::now() - s->start <= s->limits.timeout) continue;
    s->log.Errorf("running hook timeout, kill hooks process...");
    if (!s->ended) {
      // The hook runs in its own process group: take its children along, so
      // none of them keeps the output pipes open.
      ::kill(-s->pid, SIGKILL);
      ::kill(s->pid, SIGKILL);
    }
    int fd = -1;
    int err = ENOENT;
    if (!s->fifoGone) {
      fd = ::open(s->fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
      err = errno;
    }
    if (fd < 0) {
      s->log.Errorf("Open fifo {} to signal timeout fail {}", s->fifoPath, Errno(err));
      return;
    }
    ::close(fd);
  }
}

// Writes the input to the hook's standard input and closes it. Gives up when
// the hook has ended and nothing reads the pipe any more.
void WriteTask(const std::shared_ptr<RunState>& s, int fd, std::string input) {
  // A hook that exits without reading must not raise SIGPIPE in the daemon.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {s->endedRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0 && fds[0].revents == 0) break;
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      timespec zero{};
      sigtimedwait(&pipeSet, nullptr, &zero);
    }
    break;
  }
  ::close(fd);
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
}

// Reads one output stream of the hook to its end, line by line. Once the hook
// has ended it only drains what is already there, so a background process the
// hook left behind cannot hold the run.
void ReadTask(const std::shared_ptr<RunState>& s, int fd, std::vector<std::string>* lines, const char* what) {
  LineSplitter splitter(*lines);
  char buf[8192];
  bool draining = false;
  size_t bytes = 0;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      splitter.Feed(buf, static_cast<size_t>(n));
      bytes += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      s->log.Errorf("read pipe failed, {}", Errno(errno));
      break;
    }
    if (draining) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {s->endedRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      s->log.Errorf("read pipe failed, {}", Errno(errno));
      break;
    }
    if (fds[1].revents != 0) draining = true;
  }
  splitter.Finish();
  ::close(fd);
  // Only the size: a hook may echo its input, and the input of
  // netconf_modifier carries PPPoE passwords.
  s->log.Debugf("hooks {}: {} lines, {} bytes", what, lines->size(), bytes);
}

// Reads the answer channel until every writer has closed it. The read end is
// opened without waiting for a writer; a writer that comes and goes (the
// hook, or the watcher at the time limit) ends the answer.
Result<std::string> ReadFifo(const std::shared_ptr<RunState>& s, int fd) {
  const auto deadline = Clock::now() + 2 * s->limits.timeout + s->limits.tick;
  std::string data;
  char buf[8192];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("read " + s->fifoPath + ": i/o timeout");
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + s->fifoPath + ": " + Errno(errno));
    }
    if (r == 0) continue;
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        data.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return data;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Fail("read " + s->fifoPath + ": " + Errno(errno));
    }
  }
}

std::string WaitError(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

// Removes the private directory of the answer channel when the run returns.
struct FifoDir {
  std::shared_ptr<RunState> state;
  std::string dir;
  ~FifoDir() {
    if (dir.empty()) return;
    {
      std::lock_guard lock(state->mu);
      state->fifoGone = true;
    }
    ::unlink(state->fifoPath.c_str());
    ::rmdir(dir.c_str());
  }
};

// The tasks of a run. If the run returns before the hook has ended, one task
// is left behind to wait for them all, so no hook stays unreaped.
struct Tasks {
  std::vector<std::thread> threads;
  ~Tasks() {
    if (threads.empty()) return;
    std::thread([t = std::move(threads)]() mutable {
      for (auto& th : t) th.join();
    }).detach();
  }
  void JoinAll() {
    for (auto& th : threads) th.join();
    threads.clear();
  }
};

}  // namespace

Result<HookResult> DoHookJob(const std::string& name, bool needOutput, std::string_view input,
                             const std::vector<std::string>& args, HookLimits limits) {
  auto s = std::make_shared<RunState>();
  s->hookPath = std::string(hooksRoot) + "/" + name;
  s->needOutput = needOutput;
  s->limits = limits;
  const auto& log = s->log;

  if (!util::IsFileExist(s->hookPath)) return HookResult{};

  // The answer channel lives in a directory made for this run (mode 0700),
  // so no other user can plant or swap the file a root process opens.
  FifoDir fifoDir{s, ""};
  {
    std::string tmpl = "/tmp/qel-hook-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      int e = errno;
      s->fifoPath = "/tmp/" + name + "_fifo";
      log.Errorf("Create fifo {} fail {}", s->fifoPath, Errno(e));
      return Fail("create fifo " + s->fifoPath + ": " + Errno(e));
    }
    fifoDir.dir = tmpl;
    s->fifoPath = tmpl + "/" + name + "_fifo";
    ::unlink(s->fifoPath.c_str());
    if (::mkfifo(s->fifoPath.c_str(), 0640) != 0) {
      int e = errno;
      log.Errorf("Create fifo {} fail {}", s->fifoPath, Errno(e));
      return Fail("create fifo " + s->fifoPath + ": " + Errno(e));
    }
  }

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, ended[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err, ended}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(ended, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    log.Errorf("Get StdinPipe Failed {}", Errno(e));
    return Fail("pipe: " + Errno(e));
  }

  log.Infof("Start hooks: {}", s->hookPath);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "FIFO_PATH=", 10) != 0) env.emplace_back(*e);
  }
  env.push_back("FIFO_PATH=" + s->fifoPath);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStore{s->hookPath};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  s->start = Clock::now();
  int rc = ::posix_spawn(&s->pid, s->hookPath.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    log.Errorf("Start {} Failed {}", s->hookPath, Errno(rc));
    return Fail("start " + s->hookPath + ": " + Errno(rc));
  }
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  SetNonBlocking(in[1]);
  SetNonBlocking(out[0]);
  SetNonBlocking(err[0]);
  s->endedRead = ended[0];
  s->endedWrite = ended[1];

  // Set before the watcher starts: a hook that ends at once must not let the
  // watcher leave while the run has yet to read the answer channel.
  s->fifoWaiting = needOutput;
  Tasks tasks;
  tasks.threads.emplace_back(WaitTask, s);
  tasks.threads.emplace_back(WatchTask, s);
  std::thread writer(WriteTask, s, in[1], std::string(input));
  std::thread errReader(ReadTask, s, err[0], &s->errLines, "stderr");
  std::thread outReader(ReadTask, s, out[0], &s->outLines, "stdout");

  HookResult result;
  if (needOutput) {
    auto finishFifo = [&] {
      {
        std::lock_guard lock(s->mu);
        s->fifoWaiting = false;
      }
      s->cv.notify_all();
    };
    int fd = ::open(s->fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      log.Errorf("Open fifo {} fail {}", s->fifoPath, Errno(errno));
      finishFifo();
      tasks.threads.push_back(std::move(writer));
      tasks.threads.push_back(std::move(errReader));
      tasks.threads.push_back(std::move(outReader));
      return HookResult{};
    }
    auto answer = ReadFifo(s, fd);
    ::close(fd);
    finishFifo();
    if (!answer) {
      log.Errorf("Read fifo failed {}", answer.error().text);
      tasks.threads.push_back(std::move(writer));
      tasks.threads.push_back(std::move(errReader));
      tasks.threads.push_back(std::move(outReader));
      return std::unexpected(answer.error());
    }
    log.Debugf("read fifo data size: {}", answer->size());
    result.Output = std::move(*answer);
  }

  writer.join();
  errReader.join();
  outReader.join();
  tasks.JoinAll();

  const int status = s->waitStatus;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = WaitError(status);
    log.Errorf("Run plugin {} Failed {}", s->hookPath, why);
    return Fail(why);
  }
  result.Stderr = std::move(s->errLines);
  result.Stdout = std::move(s->outLines);
  result.ExitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace qel::hooks
