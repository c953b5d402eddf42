#pragma once
// Shared test utilities: a temporary directory, an HTTP client for the
// control socket, a polling wait and small file helpers.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "util/log.h"

namespace qel::testing {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content, unsigned mode = 0644);

struct HttpResult {
  long status = 0;      // 0 when the request did not complete
  std::string body;
  std::string error;    // transport error text, empty on success
};

// One HTTP request. With unix_socket set the request goes over that socket
// and url only supplies the path (e.g. "http://localhost/version").
HttpResult HttpRequest(const std::string& method, const std::string& url,
                       const std::string& body = "", const std::string& unix_socket = "",
                       long timeout_ms = 10000);

// The time point of a local calendar time (daylight saving as the zone says).
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second);

// Polls cond every step until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline,
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

// The calling thread's kernel id (as in /proc/self/task).
int ThreadId();
// True when thread tid of this process sleeps in a wait (a lock, a join, a
// condition, a read): for a thread that calls a function which first makes
// a request and then waits, it tells that the request is in.
bool ThreadAsleep(int tid);

// A log sink that keeps every line, for tests that check log messages.
class LogCapture : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  // The text so far, leaving the capture empty.
  std::string Take() {
    std::lock_guard lk(mu_);
    return std::exchange(text_, {});
  }
  bool Has(std::string_view part) const { return Text().find(part) != std::string::npos; }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Directory of the built programs (QEL_BIN_DIR, set by ctest).
std::string BinDir();
std::string SourceDir();

}  // namespace qel::testing
