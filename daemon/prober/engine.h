#pragma once
// The probe engine: one thread with one epoll loop for all lines. Every
// interval it sends one ICMP echo request to each target through each
// line's own device (SO_BINDTODEVICE, bound to the line's address, so the
// probe leaves by that line and its policy routes), for IPv4 and IPv6 where
// the line has the family; replies are matched by identifier, sequence and
// payload. Each line and family keeps a probe history and the rules that
// judge its state; a change of the announced state is handed to a callback
// on the engine's thread.
//
// Sockets are unprivileged ICMP datagram ("ping") sockets when the kernel
// allows them, raw ICMP sockets otherwise. The steady path allocates
// nothing: packets are built and read in fixed buffers, histories are
// fixed-size rings.
//
// Threads: SetLine, RemoveLine, Snapshot and Stop may be called from any
// thread; they and the loop share one lock, held briefly.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "prober/history.h"
#include "prober/rules.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::prober {

enum class SocketMode {
  Auto,      // ping socket, raw when the kernel refuses it
  Datagram,  // ping socket only
  Raw,       // raw socket only
};

inline constexpr std::chrono::milliseconds RESOLVE_RETRY_MAX{60000};

// The quality windows.
inline constexpr std::chrono::seconds SHORT_WINDOW{10};
inline constexpr std::chrono::minutes LONG_WINDOW{5};

struct EngineSettings {
  std::chrono::milliseconds Interval{200};
  std::chrono::milliseconds Timeout{1000};  // reply window of one probe
  RuleSettings Rules;
  // Target addresses as text, IPv4 and IPv6 mixed. Host names are resolved
  // by a thread of their own: at start, again after ResolveRetry while any
  // does not resolve (the wait doubling up to RESOLVE_RETRY_MAX), and every
  // ResolveRefresh; a line has no target of a family until one resolves.
  std::vector<std::string> Targets;
  std::chrono::milliseconds ResolveRetry{5000};
  std::chrono::milliseconds ResolveRefresh{600000};
  SocketMode Mode = SocketMode::Auto;
};

// One line as the engine probes it: its device and number, and the source
// address of each family ("" when the line lacks the family).
struct LineSpec {
  std::string Device;
  int Number = 0;
  std::string Source4;
  std::string Source6;
  bool operator==(const LineSpec&) const = default;
};

struct StateChange {
  std::string Device;
  int Number = 0;
  int Family = 4;  // 4 or 6
  LineState State = LineState::Unknown;
  LineState Previous = LineState::Unknown;
  std::chrono::system_clock::time_point Time;
  QualityStats Last10s;
};

// What a line and family look like now.
struct LineQuality {
  std::string Device;
  int Number = 0;
  int Family = 4;
  std::string Source;
  LineState State = LineState::Unknown;    // the rules' state (Recovering: in the hold after a down)
  LineState Verdict = LineState::Unknown;  // as LineVerdict::State
  bool Distrusted = false;
  bool NoTarget = false;  // no target of this family: nothing is probed
  // When the verdict last changed; the epoch when never.
  std::chrono::system_clock::time_point Since{};
  int Targets = 0;
  bool Raw = false;  // probes go through a raw socket
  std::string Error;  // why the line's probes cannot be sent, "" when they can
  QualityStats Last10s;
  QualityStats Last5min;
  uint32_t Changes = 0;  // changes of the verdict of this device and family since the engine started
  std::vector<MinuteFigure> Hour;  // whole minutes, oldest first, at most 60
  // The line's: the worst announced state of its families, when that last
  // changed (the epoch when never) and how often it changed.
  LineState LineWorst = LineState::Unknown;
  std::chrono::system_clock::time_point LineSince{};
  uint32_t LineChanges = 0;
};

// The verdict of one line and family, where lines are picked. Unknown is
// no verdict: not probed, never answered on this path, no target, or
// distrusted. Up, Degraded, Down (a line in its recovery hold after a down
// reads Down).
struct LineVerdict {
  std::string Device;
  int Number = 0;
  int Family = 4;  // 4 or 6
  LineState State = LineState::Unknown;
  bool Distrusted = false;  // a passing check overrode a down verdict: no verdict until a probe answers again
  bool NoTarget = false;    // no target address of this family (none resolved yet)
  std::chrono::steady_clock::time_point Since{};       // last change of State (epoch: never)
  std::chrono::steady_clock::time_point LastAnswer{};  // last probe answer on the path (epoch: none)
  uint32_t Changes = 0;  // changes of State, the engine's own count
};

class Engine {
 public:
  // Called on the engine's thread for each change of a path's verdict, and
  // when a path is dropped or rebuilt (State Unknown). Returns whether the
  // change was taken; one that was not is offered again on a later pass of
  // the loop (merged with any later change of the same path).
  using ChangeFunc = std::function<bool(const StateChange&)>;

  Engine(EngineSettings settings, ChangeFunc onChange,
         std::shared_ptr<util::Clock> clock = util::DefaultClock());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the thread; fails when the loop's descriptors cannot be made.
  Result<> Start();
  // Stops and joins the thread; the lines' sockets are closed.
  void Stop();

  // Adds a line or changes its addresses (a changed address starts the
  // family's history and state afresh); an unchanged spec does nothing.
  void SetLine(const LineSpec& spec);
  void RemoveLine(const std::string& device);

  // Every line and family, by device then family.
  std::vector<LineQuality> Snapshot() const;
  // The verdict of every line and family that has a source address, by
  // device then family; cheap (no figures).
  std::vector<LineVerdict> Verdicts() const;
  // A passing connectivity check of device's family began at checkStarted:
  // a down verdict with no answer since is distrusted (Rules::Distrust).
  void Distrust(const std::string& device, int family, std::chrono::steady_clock::time_point checkStarted);
  // Rounds sent so far.
  uint32_t Rounds() const;

 private:
  struct Target {
    sockaddr_storage addr{};
    socklen_t len = 0;
  };
  struct Path;
  struct Line {
    LineSpec spec;
    std::unique_ptr<Path> v4, v6;
    LineState state = LineState::Unknown;  // worst of v4 and v6
    int64_t sinceUs = 0;                   // 0: never changed
    uint32_t changes = 0;
  };

  void Loop(std::stop_token st);
  struct Resolver;
  // Takes what the resolver found (under the lock): the targets of a family
  // that changed rebuild its paths.
  void ResolveTargets();
  void StartResolver();
  void StopResolver();
  static std::vector<Target> ResolveName(const std::string& name, std::string& error);
  std::unique_ptr<Path> MakePath(const Line& line, int family, const std::string& source);
  void OpenSocket(Path& p);
  void ClosePath(Path& p);
  void SendRound(Path& p, uint32_t round, int64_t nowUs);
  void ReadReplies(Path& p);
  void Judge(Path& p, bool answered, int64_t nowUs);
  // Queues the announcement of a path's verdict change (or of its drop:
  // State Unknown) for the callback.
  void Announce(const Path& p, LineState previous, LineState state, const QualityStats& last10);
  void AnnounceDrop(const Path& p);
  void ExpireRounds(int64_t nowUs);
  // Fails the open rounds whose line's verdict window has passed without
  // an answer; returns when the next such window closes (INT64_MAX: none).
  int64_t JudgeEarly(int64_t nowUs, int64_t timeoutUs);
  // Takes down the lines whose failed rounds and silence both reached
  // their limits; returns when the next such limit is reached (INT64_MAX:
  // none).
  int64_t JudgeSilence(int64_t nowUs);
  void UpdateLineState(Line& line, int64_t nowUs);
  // Closes the minute that began at minuteStart_ when the system clock has
  // left it: each path's figures over it go to its hour.
  void CloseMinute(int64_t nowUs);
  int64_t NowUs() const;
  LineQuality QualityOf(const Line& line, const Path* p, int family, int64_t nowUs) const;

  EngineSettings s_;
  ChangeFunc onChange_;
  std::shared_ptr<util::Clock> clock_;
  log::Logger log_;
  size_t capacity_ = 0;     // rounds kept per history
  int epfd_ = -1;
  int wakefd_ = -1;

  mutable std::mutex mu_;
  bool resolved_ = false;
  std::vector<Target> targets4_, targets6_;
  std::shared_ptr<Resolver> resolver_;
  std::map<std::string, std::vector<Target>> named_;  // last addresses of each target name
  std::map<std::string, Line> lines_;
  std::unordered_map<uint64_t, Path*> byId_;
  uint64_t nextId_ = 1;
  uint32_t round_ = 0;
  std::chrono::system_clock::time_point minuteStart_{};
  // Rounds whose reply window is open, oldest first: a fixed ring.
  struct Open {
    uint32_t round;
    int64_t deadlineUs;
  };
  std::vector<Open> open_;
  size_t openHead_ = 0, openCount_ = 0;
  // Changes of the verdict by device, for IPv4 and IPv6, and when the last
  // one came: kept while the engine runs, through rebuilt and removed
  // paths, so that the count only grows (one entry per device name seen).
  struct Tally {
    uint32_t changes = 0;
    int64_t sinceUs = 0;  // 0: never
  };
  std::map<std::string, std::array<Tally, 2>> tallies_;
  std::vector<StateChange> changes_;  // handed out after the lock is let go
  std::vector<StateChange> retry_;    // not taken by the callback yet; the loop's thread only
  std::jthread thread_;
};

}  // namespace qel::prober
