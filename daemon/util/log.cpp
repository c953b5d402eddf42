/*
 * Turns an entry into one finished line and hands it to the current sink. Write first drops
 * entries above the shared level, then formats, and only then takes the holder's mutex, so threads
 * format side by side and just the output is serial. The level is an atomic and needs no lock.
 */
#include "log.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace qel::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};

class StderrWriter : public Sink {
 public:
  void Write(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    // write may take only part of the line, so the rest goes in further rounds; after an error it
    // is dropped.
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

struct SinkHolder {
  std::mutex mu;  // serialises whole lines
  std::shared_ptr<Sink> sink = std::make_shared<StderrWriter>();
};

SinkHolder& Holder() {
  static SinkHolder* h = new SinkHolder();  // never destroyed: safe to log during exit
  return *h;
}

}  // namespace

const char* LevelString(Level level) {
  switch (level) {
    case Level::Error: return "E";
    case Level::Warning: return "W";
    case Level::Info: return "I";
    case Level::Debug: return "D";
    case Level::Trace: return "T";
    // Panic and Fatal end here too.
    default: return "X";
  }
}

std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view module, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Cut to 8 bytes here and padded on the left by the format: "reconciler" becomes "reconcil".
  std::string_view mod = module.substr(0, 8);
  return fmt::format("[{:04}/{:02}/{:02}-{:02}:{:02}:{:02}]-[{}]-[{:>8}]: {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, LevelString(level),
                     mod, message);
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }

void SetSink(std::shared_ptr<Sink> sink) {
  auto& h = Holder();
  std::lock_guard lk(h.mu);
  // A null argument brings back standard error, so Write can use h.sink without a check.
  h.sink = sink ? std::move(sink) : std::make_shared<StderrWriter>();
}

std::shared_ptr<Sink> StderrSink() { return std::make_shared<StderrWriter>(); }

void Write(Level level, std::string_view module, std::string_view message) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(std::chrono::system_clock::now(), level, module, message);
  auto& h = Holder();
  // Held during the sink's Write, so a sink must not log or call SetSink from there.
  std::lock_guard lk(h.mu);
  h.sink->Write(line);
}

}  // namespace qel::log
