/*
 * Reads, replaces and locks files through direct system calls, returning failures as texts that
 * name the step, the path and the system's reason. WriteFileAtomic builds the new content beside
 * the target and renames it into place. LockPidFile returns an open descriptor that is itself the
 * lock, so the caller must keep it until UnlockPidFile. Interrupted reads, writes and lock
 * attempts are repeated.
 */
#include "util/io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qel::util {
namespace {
std::string Errno(int e) { return std::strerror(e); }

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string DirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}
}  // namespace

Result<> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode_on_create) {
  mode_t mode = mode_on_create;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // The temporary name shares the target's directory because rename cannot cross file systems.
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail("open " + path + ": " + Errno(errno));
  auto fail = [&](const std::string& what) {
    // Saved first, since close and unlink may change errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(what + " " + path + ": " + Errno(e));
  };
  // mkstemp creates the file with mode 0600; fchmod sets the wanted mode regardless of the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail("close " + path + ": " + Errno(e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail("rename " + path + ": " + Errno(e));
  }
  // The new content is already in place, so a failure to flush the directory is not reported.
  int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + Errno(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail("read " + path + ": " + Errno(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsFileExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Other failures, such as a denied permission, count as existing.
  return errno != ENOENT;
}

Result<int> LockPidFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + Errno(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return Fail("lock " + path + ": " + Errno(e));
  }
  auto fail = [&](const std::string& what) {
    int e = errno;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return Fail(what + " " + path + ": " + Errno(e));
  };
  // Truncating only under the lock keeps a losing process from erasing the holder's pid.
  if (::ftruncate(fd, 0) != 0) return fail("truncate");
  std::string pid = std::to_string(::getpid());
  size_t off = 0;
  while (off < pid.size()) {
    ssize_t n = ::pwrite(fd, pid.data() + off, pid.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  return fd;
}

void UnlockPidFile(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace qel::util
