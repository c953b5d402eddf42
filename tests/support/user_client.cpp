/*
 * Opens TCP connections owned by another user, by forking a child that changes its ids and then
 * creates the sockets. The constructor parses the addresses and makes two pipes before the fork,
 * which leaves the child only system calls to do. The child's messages share one pipe in a fixed
 * order: the number of connections opened, then the answer's length and bytes if it was asked for,
 * then one count per question. The parent has to read them in that order, so Answer calls Opened
 * first and ClosedByServer goes through both.
 */
#include "support/user_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qel::testing {
namespace {

// Literals only, no name lookup: a colon selects IPv6, anything else is parsed as IPv4. An empty
// ip leaves the zeroed IPv4 wildcard address.
bool ToAddr(const std::string& ip, int port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  if (ip.find(':') == std::string::npos) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return ip.empty() || ::inet_pton(AF_INET, ip.c_str(), &sin->sin_addr) == 1;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(port));
  len = sizeof(sockaddr_in6);
  return ::inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr) == 1;
}

// The timeout applies to each wait, not to the whole read: 4 bytes that arrive in two parts may
// take nearly twice timeout_ms. End of file before n bytes counts as failure.
bool ReadAll(int fd, void* buf, size_t n, int timeout_ms) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, timeout_ms) <= 0) return false;
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void WriteAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// These size the child's static buffers, so the parent keeps to them too: the constructor trims
// longer source lists and Answer refuses a greater length.
constexpr size_t MAX_ANSWER = 1 << 16;
constexpr size_t MAX_CONNS = 4096;

// The child: system calls only from here on (the parent has threads).
[[noreturn]] void Child(const UserClient::Options& o, const sockaddr_storage& dst, socklen_t dst_len,
                        const sockaddr_storage* src, const socklen_t* src_len, size_t n, int report, int control) {
  static int fds[MAX_CONNS];
  static char answer[MAX_ANSWER];
  // The groups go first and the user id last, because a process that has given up root may no
  // longer change its groups.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(o.uid, o.uid, o.uid) != 0 ||
      ::setresuid(o.uid, o.uid, o.uid) != 0) {
    // Takes the place of the connection count, so Opened returns -1.
    int bad = -1;
    WriteAll(report, &bad, sizeof bad);
    ::_exit(1);
  }
  int opened = 0;
  for (size_t i = 0; i < n; ++i) {
    int fd = ::socket(dst.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (src_len[i] && ::bind(fd, reinterpret_cast<const sockaddr*>(&src[i]), src_len[i]) != 0) {
      ::close(fd);
      continue;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), dst_len) != 0) {
      ::close(fd);
      continue;
    }
    if (!o.send.empty()) (void)::send(fd, o.send.data(), o.send.size(), MSG_NOSIGNAL);
    // Failed attempts leave no gap, so fds[0] is the first connection that succeeded, not
    // necessarily the one from the first source.
    fds[opened++] = fd;
  }
  WriteAll(report, &opened, sizeof opened);
  if (o.read_answer) {
    size_t len = 0;
    // With no connection the length 0 is still sent, which keeps the order of messages intact.
    if (opened > 0) {
      // Limits each recv, so a silent server ends the answer after 15 s with whatever has arrived.
      timeval tv{15, 0};
      ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t got;
      while (len < MAX_ANSWER && (got = ::recv(fds[0], answer + len, MAX_ANSWER - len, 0)) > 0)
        len += static_cast<size_t>(got);
    }
    WriteAll(report, &len, sizeof len);
    WriteAll(report, answer, len);
  }
  // Each byte from the parent asks how many connections the server closed.
  char c;
  // The read returns 0 once the parent closes its end, which ends the loop and the child.
  while (::read(control, &c, 1) == 1) {
    int closed = 0;
    for (int i = 0; i < opened; ++i) {
      pollfd pf{fds[i], POLLIN, 0};
      char b;
      // Peeking 0 bytes means the stream has ended with nothing left unread. An open idle
      // connection fails the poll, and waiting data peeks as 1 and stays in place.
      if (::poll(&pf, 1, 0) == 1 && ::recv(fds[i], &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++closed;
    }
    WriteAll(report, &closed, sizeof closed);
  }
  for (int i = 0; i < opened; ++i) ::close(fds[i]);
  ::_exit(0);
}

}  // namespace

UserClient::UserClient(Options opts) {
  sockaddr_storage dst;
  socklen_t dst_len = 0;
  // On this and the other early returns report_ stays -1, so Opened gives -1.
  if (!ToAddr(opts.host, opts.port, dst, dst_len)) return;
  if (opts.sources.empty()) opts.sources.push_back("");
  if (opts.sources.size() > MAX_CONNS) opts.sources.resize(MAX_CONNS);
  std::vector<sockaddr_storage> src(opts.sources.size());
  std::vector<socklen_t> src_len(opts.sources.size(), 0);
  for (size_t i = 0; i < opts.sources.size(); ++i) {
    if (opts.sources[i].empty()) continue;
    if (!ToAddr(opts.sources[i], 0, src[i], src_len[i])) return;
  }
  int rep[2], ctl[2];
  if (::pipe2(rep, O_CLOEXEC) != 0) return;
  if (::pipe2(ctl, O_CLOEXEC) != 0) {
    ::close(rep[0]);
    ::close(rep[1]);
    return;
  }
  pid_ = ::fork();
  // The child has to drop its copy of ctl[1], or its read on ctl[0] would never see the pipe's
  // end.
  if (pid_ == 0) {
    ::close(rep[0]);
    ::close(ctl[1]);
    Child(opts, dst, dst_len, src.data(), src_len.data(), src.size(), rep[1], ctl[0]);
  }
  ::close(rep[1]);
  ::close(ctl[0]);
  report_ = rep[0];
  control_ = ctl[1];
  if (pid_ < 0) Close();
  // Without read_answer the child sends no answer, so Answer must not wait for one.
  answered_ = !opts.read_answer;
}

int UserClient::Opened() {
  // -2 means not read yet. The child sends the count once, so it is kept for later calls.
  if (opened_ == -2) {
    int n = -1;
    opened_ = report_ >= 0 && ReadAll(report_, &n, sizeof n, 60000) ? n : -1;
  }
  return opened_;
}

std::string UserClient::Answer(std::chrono::seconds limit) {
  if (Opened() < 0) return "";
  if (!answered_) {
    // Set before reading, so a failed read is not tried again.
    answered_ = true;
    size_t len = 0;
    int ms = static_cast<int>(std::chrono::milliseconds(limit).count());
    if (ReadAll(report_, &len, sizeof len, ms) && len <= MAX_ANSWER) {
      answer_.resize(len);
      if (!ReadAll(report_, answer_.data(), len, ms)) answer_.clear();
    }
  }
  return answer_;
}

int UserClient::ClosedByServer() {
  if (Opened() < 0 || control_ < 0) return -1;
  // Takes an unread answer off the pipe first; otherwise its bytes would be read as the count.
  Answer();
  char c = 'q';
  WriteAll(control_, &c, 1);
  int closed = -1;
  return ReadAll(report_, &closed, sizeof closed, 10000) ? closed : -1;
}

// Both pipe ends are closed before waitpid, since a child blocked on either would never exit. The
// fields go back to -1, so a second call, such as the destructor's, does nothing.
void UserClient::Close() {
  if (control_ >= 0) ::close(control_);
  control_ = -1;
  // A child still writing its report ends on the closed pipe.
  if (report_ >= 0) ::close(report_);
  report_ = -1;
  if (pid_ > 0) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

UserClient::~UserClient() { Close(); }

size_t ThreadCount() {
  std::error_code ec;
  size_t n = 0;
  // The directory has one entry per thread; an error ends the count with what was found so far.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace qel::testing
