#pragma once
// One process-wide leveled logger. Every module logs through a Logger that
// carries its module name; the level is shared, so switching it takes effect
// for all modules at once.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qel::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// The one-letter text of a level ("E", "W", "I", "D", "T", "X" for others).
const char* LevelString(Level level);

// "[2024/03/05-07:08:09]-[I]-[    main]: message\n" in local time.
std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view module, std::string_view message);

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

// Where finished lines go. The default writes to standard error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};
void SetSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> StderrSink();

// Writes one entry through the current sink if its level is enabled.
void Write(Level level, std::string_view module, std::string_view message);

class Logger {
 public:
  explicit Logger(std::string module = "") : module_(std::move(module)) {}
  const std::string& Module() const { return module_; }

  void Log(Level level, std::string_view message) const { Write(level, module_, message); }

  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Error, f, std::forward<A>(a)...); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Warning, f, std::forward<A>(a)...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Trace, f, std::forward<A>(a)...); }

 private:
  template <class... A>
  void Emit(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(level)) return;
    Write(level, module_, fmt::format(f, std::forward<A>(a)...));
  }
  std::string module_;
};

}  // namespace qel::log
