/*
 * Appends log lines to a file, renames the file to a time-stamped backup before it outgrows its
 * limit, and prunes and compresses backups on a separate thread. Write and Rotate hold mu_, which
 * guards the open file and its size; opening an existing file or rotating asks for a clean-up
 * through RequestMill. MillLoop waits for such requests under mill_mu_ and runs MillOnce with
 * neither lock held, so compression does not hold up writers. What cannot be written to the file
 * goes to standard error.
 */
#include "util/rotating_file.h"

#include "util/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace qel::util {
namespace {

namespace fs = std::filesystem;
constexpr char GZ_EXT[] = ".gz";

std::string Errno(int e) { return std::strerror(e); }

// Bypasses the logger, which may itself be writing through this sink.
void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// "2024-03-05T07-08-09.000" in UTC.
std::string StampOf(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Times before 1970 leave a negative remainder: -1 ms gives second 0 and -1, corrected to second
  // -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::optional<std::chrono::system_clock::time_point> ParseStamp(const std::string& s) {
  std::tm tm{};
  int ms = 0;
  char tail = 0;
  // The fixed length rejects shorter numbers that sscanf would accept, such as a one-digit month.
  // The %c below catches leftover text, which would raise the count from 7 to 8.
  if (s.size() != 23) return std::nullopt;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, matching gmtime_r in StampOf, so the local time zone does not
  // shift a backup's age.
  std::time_t secs = timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

// Removes src only after the archive is closed without error. When reading or compressing fails,
// dst is removed and src stays, so a later pass can try again.
Result<> GzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("open " + src + ": " + Errno(errno));
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(in);
    return Fail("open " + dst + ": " + Errno(e));
  }
  ::fchmod(out, st.st_mode & 0777);
  // From here gz owns out and gzclose closes it; only a failed gzdopen leaves that to the code
  // below.
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return Fail("gzip " + dst + ": cannot start");
  }
  char buf[65536];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes what zlib still buffers, so a full disk may show up only here.
  if (gzclose(gz) != Z_OK) ok = false;  // also closes out
  if (!ok) {
    ::unlink(dst.c_str());
    return Fail("gzip " + src + ": write failed");
  }
  ::unlink(src.c_str());
  return {};
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::string path, Options opts) : path_(std::move(path)), opts_(std::move(opts)) {
  // "logs/app.log" splits into "logs", "app" and ".log", which gives backups such as
  // "logs/app-2024-03-05T07-08-09.000.log". A bare file name uses the current directory.
  fs::path p(path_);
  dir_ = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
  prefix_ = p.stem().string();
  ext_ = p.extension().string();
  // Started last, since the thread reads the fields set above.
  mill_thread_ = std::thread([this] { MillLoop(); });
}

RotatingFileSink::~RotatingFileSink() {
  {
    std::lock_guard lk(mill_mu_);
    stopping_ = true;
  }
  mill_cv_.notify_all();
  // A pass already requested still runs before the thread ends.
  mill_thread_.join();
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
}

// Writers call this under mu_ and the mill thread without it, so opts_.now must allow calls from
// two threads at once.
std::chrono::system_clock::time_point RotatingFileSink::Now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

std::string RotatingFileSink::BackupName(std::chrono::system_clock::time_point t) const {
  return (fs::path(dir_) / (prefix_ + "-" + StampOf(t) + ext_)).string();
}

// Needs mu_ held and no file open. incoming is the size of the line about to be written, so a
// nearly full file from an earlier run is rotated before that line is added.
Result<> RotatingFileSink::OpenLocked(size_t incoming) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // With max_bytes 100 and 90 bytes in the file, a line of 10 still fits and one of 11 rotates.
    // An empty file is not rotated, so a line longer than the limit is still written.
    if (opts_.max_bytes > 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) + incoming > opts_.max_bytes)
      return RotateLocked();
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Fail("open " + path_ + ": " + Errno(errno));
    fd_ = fd;
    size_ = static_cast<uint64_t>(st.st_size);
    RequestMill();  // pick up leftovers of an earlier run
    return {};
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path_ + ": " + Errno(errno));
  fd_ = fd;
  size_ = 0;
  return {};
}

// Needs mu_ held. If the rename or the open fails, fd_ stays -1 and the next Write starts again
// with OpenLocked.
Result<> RotatingFileSink::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (IsFileExist(path_)) {
    // Two rotations within one millisecond must not overwrite each other.
    auto t = Now();
    std::string backup = BackupName(t);
    // Both names are checked, as a compressed backup no longer has its plain one. If the stamp
    // ending in .000 is taken, .001 is tried next.
    while (IsFileExist(backup) || IsFileExist(backup + GZ_EXT)) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) return Fail("rotate " + path_ + ": " + Errno(errno));
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path_ + ": " + Errno(errno));
  fd_ = fd;
  size_ = 0;
  RequestMill();
  return {};
}

void RotatingFileSink::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  Result<> ready;
  if (fd_ < 0) {
    ready = OpenLocked(line.size());
  } else if (opts_.max_bytes > 0 && size_ > 0 && size_ + line.size() > opts_.max_bytes) {
    ready = RotateLocked();
  }
  if (!ready || fd_ < 0) {
    WriteStderr(line);
    return;
  }
  std::string_view left = line;
  while (!left.empty()) {
    ssize_t n = ::write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only the part that did not reach the file.
      WriteStderr(left);
      return;
    }
    size_ += static_cast<uint64_t>(n);
    left.remove_prefix(static_cast<size_t>(n));
  }
}

Result<> RotatingFileSink::Rotate() {
  std::lock_guard lk(mu_);
  // With no file there is nothing to move aside, and that counts as success.
  if (fd_ < 0 && !IsFileExist(path_)) return {};
  return RotateLocked();
}

void RotatingFileSink::RequestMill() {
  {
    std::lock_guard lk(mill_mu_);
    // A flag is enough: one pass looks at the whole directory and so serves all requests made
    // before it.
    mill_pending_ = true;
  }
  mill_cv_.notify_all();
}

void RotatingFileSink::WaitIdle() {
  std::unique_lock lk(mill_mu_);
  mill_cv_.wait(lk, [&] { return !mill_pending_ && !mill_running_; });
}

void RotatingFileSink::MillLoop() {
  std::unique_lock lk(mill_mu_);
  while (true) {
    mill_cv_.wait(lk, [&] { return mill_pending_ || stopping_; });
    if (!mill_pending_) return;  // stopping with nothing left to do
    // Cleared before the pass, so a request made meanwhile sets it again and leads to another
    // pass. Both flags change under one lock, so WaitIdle cannot see a gap between them.
    mill_pending_ = false;
    mill_running_ = true;
    lk.unlock();
    MillOnce();
    lk.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
}

// Removes rotated files beyond the count and age limits, then compresses the
// ones left uncompressed.
void RotatingFileSink::MillOnce() {
  struct Backup {
    std::string plain;   // path of the .log, when present
    std::string gz;      // path of the .log.gz, when present
  };
  std::map<std::chrono::system_clock::time_point, Backup, std::greater<>> backups;  // newest first
  const std::string head = prefix_ + "-";
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(head, 0) != 0) continue;
    bool gz = false;
    std::string stamp;
    // The archive form is tested first, because with an empty ext_ the plain test would match any
    // name. The 3 is the length of ".gz".
    if (name.size() > head.size() + ext_.size() + 3 && name.ends_with(ext_ + GZ_EXT)) {
      gz = true;
      stamp = name.substr(head.size(), name.size() - head.size() - ext_.size() - 3);
    } else if (name.size() > head.size() + ext_.size() && name.ends_with(ext_)) {
      stamp = name.substr(head.size(), name.size() - head.size() - ext_.size());
    } else {
      continue;
    }
    // A file that only shares the prefix, such as "app-notes.log", has no valid stamp and is left
    // alone.
    auto when = ParseStamp(stamp);
    if (!when) continue;
    (gz ? backups[*when].gz : backups[*when].plain) = it->path().string();
  }

  auto cutoff = Now() - opts_.max_age;
  int kept = 0;
  for (auto& [when, b] : backups) {
    // The walk goes from new to old, so with max_backups 2 the third stamp finds kept at 2 and is
    // removed. A plain file and its archive share a stamp and count once; a limit of 0 is off.
    bool too_many = opts_.max_backups > 0 && kept >= opts_.max_backups;
    bool too_old = opts_.max_age.count() > 0 && when < cutoff;
    if (too_many || too_old) {
      if (!b.plain.empty()) ::unlink(b.plain.c_str());
      if (!b.gz.empty()) ::unlink(b.gz.c_str());
      continue;
    }
    ++kept;
    // A .log next to a .gz means an earlier compression did not finish: the
    // .log is complete, so compress it again.
    if (opts_.compress && !b.plain.empty()) {
      // Success removes the plain file; a failure is reported and the loop goes on to the next
      // backup.
      if (auto r = GzipFile(b.plain, b.plain + GZ_EXT); !r) WriteStderr(r.error().text + "\n");
    }
  }
}

}  // namespace qel::util
