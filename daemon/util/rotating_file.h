#pragma once
// A log sink that writes to a file and rotates it by size. A rotated file is
// renamed to <name>-<UTC time>.<ext> (qel-network-2024-03-05T07-08-09.000.log),
// compressed to .gz on a background task, and old rotated files are removed
// by count and by age.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "util/error.h"
#include "util/log.h"

namespace qel::util {

inline constexpr const char* DAEMON_LOG_FILE = "/var/log/qel-network/qel-network.log";

class RotatingFileSink : public log::Sink {
 public:
  struct Options {
    uint64_t max_bytes = 50ull * 1024 * 1024;  // per file
    int max_backups = 10;                      // rotated files kept; 0 keeps all
    std::chrono::hours max_age{28 * 24};       // rotated files older than this go; 0 keeps all
    bool compress = true;
    // Clock for rotation names and ages; the system clock when empty. Called
    // from the writing threads and from the background task.
    std::function<std::chrono::system_clock::time_point()> now;
  };

  explicit RotatingFileSink(std::string path) : RotatingFileSink(std::move(path), Options{}) {}
  RotatingFileSink(std::string path, Options opts);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  // Appends line, rotating first when it would take the file over the limit.
  // A line that cannot be written to the file goes to standard error.
  void Write(std::string_view line) override;

  // Rotates now (a no-op for a file that was never opened and does not exist).
  Result<> Rotate();

  // Blocks until the background compression and clean-up have caught up.
  void WaitIdle();

  // The rotated-file name for a rotation at t.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  Result<> OpenLocked(size_t incoming);
  Result<> RotateLocked();
  void RequestMill();
  void MillLoop();
  void MillOnce();
  std::chrono::system_clock::time_point Now() const;

  std::string path_;
  std::string dir_;
  std::string prefix_;  // file name without extension, e.g. "qel-network"
  std::string ext_;     // extension with its dot, e.g. ".log"
  Options opts_;

  std::mutex mu_;  // file state
  int fd_ = -1;
  uint64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_running_ = false;
  bool stopping_ = false;
  std::thread mill_thread_;
};

}  // namespace qel::util
