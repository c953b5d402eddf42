#pragma once
// PPPoE sessions: one pppd with the rp-pppoe plug-in per line, run as the
// transient systemd unit "qel-pppN", found again through the process list,
// told about by pppd's ip-up/ip-down hooks, and redialled when a line stays
// without connectivity.
//
// Credentials: the password never goes on pppd's command line (which lands
// in the transient unit's definition and in every process listing). Each
// line has a root-only options file that pppd reads with its "file" option;
// it holds the user and the password in pppd's quoted option syntax, so
// values with blanks survive. The file is written atomically before the unit
// starts and removed when the unit is stopped; the password is read back
// from it, and "same parameters" is decided against it.
//
// Threading: every handler and operation runs on the dispatch thread; the
// reconnect trigger thread and the API handlers only post events. The
// systemctl and systemd-run calls that start and stop a session run on a
// few worker threads, in order per line, and post their outcome back; a
// line counts as busy from the submission of a unit job until its outcome
// has been applied on the dispatch thread, and a pass skips a busy line.
// An outcome is never dropped: while the event queue is full, the worker
// tries again until it is taken.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/apiservice.h"
#include "hostnet/hostnet.h"
#include "util/clock.h"
#include "util/cmd.h"
#include "util/error.h"
#include "util/keyed_tasks.h"
#include "util/log.h"

namespace qel::hostnet {

inline constexpr const char* PPP_UNIT_FORMAT = "qel-{}";            // device name
inline constexpr const char* PPP_PROGRAM_FORMAT = "/usr/sbin/pppd-{}";  // line number
inline constexpr const char* PPPD_PATH = "/usr/sbin/pppd";
inline constexpr const char* PPPOE_PLUGIN_PREFIX = "rp-pppoe.so";
// Root-only directory of the per-line options files.
inline constexpr const char* PPP_OPTIONS_DIR = "/run/qel-network/ppp";
inline constexpr std::chrono::seconds RECONNECT_CHECK_INTERVAL{300};
inline constexpr std::chrono::minutes RECONNECT_NO_CONN_LIMIT{10};
inline constexpr std::chrono::minutes RECONNECT_BACKOFF_UNIT{10};
// The local hour in which redial records are forgotten.
inline constexpr int RECONNECT_RESET_HOUR = 4;
// How long a session just started may go without an IPv4 address before a
// reconcile pass counts it as broken and restarts it: the time pppd needs
// to find the access concentrator and finish LCP, authentication and IPCP.
inline constexpr std::chrono::seconds PPP_DIAL_GRACE{60};
// pppd's hold-off before it dials a dropped session again: a fixed part and
// a random part of up to PPP_HOLDOFF_JITTER seconds, so that the lines of
// many boxes do not all redial at once after an outage.
inline constexpr int PPP_HOLDOFF = 30;
inline constexpr int PPP_HOLDOFF_JITTER = 249;
// Deadline of each systemctl / systemd-run call.
inline constexpr std::chrono::milliseconds PPP_CMD_TIMEOUT{20000};
// Worker threads for the unit calls of all lines.
inline constexpr size_t PPP_UNIT_THREADS = 4;

// The plug-in search order.
std::vector<std::string> DefaultPluginDirs();

// What a running pppd was started with.
struct PppdProcessInfo {
  int Unit = 0;
  int Pid = 0;
  std::string User;
  std::string Password;
  bool EnableIPv6 = false;
  std::string PppoeAC;
  std::string PppoeService;
  std::string BackendNic;
  bool operator==(const PppdProcessInfo&) const = default;
};
using PppdProcessMap = std::map<int, PppdProcessInfo>;

// One entry of the process list: the pid and the exact arguments.
struct ProcessEntry {
  int Pid = 0;
  std::vector<std::string> Args;
};

// What a session is started with.
struct PppdParams {
  int Unit = 0;
  std::string Carrier;
  std::string User;
  std::string Password;
  std::string PppoeAC;
  std::string PppoeService;
  bool EnableIPv6 = false;
};

// --- pure parts ---

// "ppp" followed by a decimal number gives the number; else "bad ppp device
// name".
Result<int> UnitOfPppDevice(std::string_view device);
std::string PppUnitName(std::string_view device);  // "qel-pppN"
std::string PppProgramPath(int unit);               // "/usr/sbin/pppd-N"
std::string PppOptionsPath(const std::string& dir, int unit);

// The argument vector that starts the session: systemd-run, the unit, the
// program and pppd's options. Every value is one argument; the optional
// parts add nothing when empty. The password is not in it: optionsFile is
// read by pppd with its "file" option. The service manager expands "$NAME"
// and "${NAME}" in the command of a unit, so every argument after the unit
// name comes through SystemdExecWord.
std::vector<std::string> PppdCommandLine(const PppdParams& p, const std::string& program,
                                         const std::string& plugin, const std::string& optionsFile,
                                         int holdoff);
// The command line for the log: the arguments joined by blanks.
std::string JoinArgs(const std::vector<std::string>& args);
// A word of a unit's command written so that the service manager hands it
// to the program unchanged: each '$' doubled ("$$" stands for one '$').
// Specifiers ('%') are not expanded in a command set through systemd-run.
std::string SystemdExecWord(std::string_view value);

// The options file: user and password, quoted for pppd's option reader.
std::string FormatPppOptions(const std::string& user, const std::string& password);
// A word quoted for pppd's option reader: in double quotes, with '"', '\\'
// and control characters escaped.
std::string QuotePppWord(std::string_view value);
struct PppCredentials {
  std::string User;
  std::string Password;
};
// Reads back what FormatPppOptions wrote (and pppd's quoting in general).
Result<PppCredentials> ParsePppOptions(std::string_view text);

// The record of one process when it is a pppd with the rp-pppoe plug-in and
// names its unit; none otherwise.
std::optional<PppdProcessInfo> ParsePppdProcess(const ProcessEntry& proc);
// Records filed by unit; a later process with the same unit replaces an
// earlier one.
PppdProcessMap ParsePppdProcessList(const std::vector<ProcessEntry>& procs);
// Arguments of a /proc/PID/cmdline text (NUL-terminated words).
std::vector<std::string> SplitCmdline(std::string_view raw);

// Redial selection of "ppp_redial": the desired leaves to recreate, and the
// warnings for names that are left out.
struct RedialSelection {
  std::vector<std::string> Devices;
  std::vector<std::string> Warnings;
};
// desiredLeaves: every leaf of the desired tree; session(name) says whether
// a desired node is a PPPoE session; realHasV4(name) says whether the real
// tree has the device with an IPv4 address (none when the device is not
// there). Only sessions are redialled: "all" and "bad" skip the other
// leaves, each with the warning "device [%s] is invalid".
RedialSelection SelectRedial(std::string_view text, const std::vector<std::string>& desiredLeaves,
                             const std::function<bool(const std::string&)>& desired,
                             const std::function<bool(const std::string&)>& session,
                             const std::function<std::optional<bool>(const std::string&)>& realHasV4);

// Redial record of the reconnect policy.
struct LineRedialRecord {
  util::Clock::time_point RedialTime{};
  util::Clock::time_point NextTime{};
  int Count = 0;
};
// Next earliest redial after one at now with count earlier redials.
util::Clock::time_point NextRedialTime(util::Clock::time_point now, int count, std::chrono::seconds unit);

// --- the system seam ---

struct PppSystem {
  // Runs a command (systemctl, systemd-run) without a shell.
  std::function<util::CmdResult(const std::vector<std::string>&)> Run;
  // The process list with exact arguments.
  std::function<std::vector<ProcessEntry>()> Processes;
  // Makes path a symbolic link to target unless it already is one.
  std::function<Result<>(const std::string& path, const std::string& target)> EnsureSymlink;
  // Reads/writes (atomically, mode 0600, directory 0700)/removes a file.
  std::function<Result<std::string>(const std::string&)> ReadFile;
  std::function<Result<>(const std::string&, const std::string&)> WriteSecretFile;
  std::function<void(const std::string&)> RemoveFile;
  // First file whose name begins with prefix under dirs: the directories
  // in the order given, within each the matching paths in byte order (not
  // the order the file system lists them in); none when there is none.
  std::function<std::optional<std::string>(const std::vector<std::string>& dirs, const std::string& prefix)>
      FindFile;
  std::function<Result<>(const std::string& name, const std::string& value)> Sysctlw;
  std::function<Result<>(const std::string& device, const statetree::NetDevStatus&)> SaveStatus;
  std::function<void(const std::string& device)> RemoveStatus;
  // The local hour of the day and the wall clock.
  std::function<int()> LocalHour;
  std::function<statetree::TimePoint()> WallNow;
  // 0..249, added to the hold-off of 30 s.
  std::function<int()> HoldoffJitter;

  static PppSystem Host();
};

struct PppOptions {
  PppSystem Sys;  // unset members take the host's
  std::shared_ptr<util::Clock> Clock;
  std::vector<std::string> PluginDirs = DefaultPluginDirs();
  std::string OptionsDir = PPP_OPTIONS_DIR;
  std::chrono::seconds CheckInterval = RECONNECT_CHECK_INTERVAL;
  std::chrono::seconds NoConnLimit = RECONNECT_NO_CONN_LIMIT;
  std::chrono::seconds BackoffUnit = RECONNECT_BACKOFF_UNIT;
  // pppd's hold-off in seconds; none: 30 plus the random part.
  std::optional<int> Holdoff;
  std::chrono::seconds DialGrace = PPP_DIAL_GRACE;
  // Start the 300-second trigger thread on "start".
  bool StartTrigger = true;
  size_t UnitThreads = PPP_UNIT_THREADS;
  // Unit calls run at once on the calling thread (tests).
  bool InlineUnitJobs = false;
};

// The reconnect policy with every minute lasting `minute` instead (check
// interval, no-connectivity limit, back-off unit); for tests on a lab.
PppOptions ScaledReconnectPolicy(PppOptions opts, std::chrono::seconds minute);

class PppManager : public PppSessions {
 public:
  explicit PppManager(PppOptions opts = {});
  ~PppManager() override;

  // PppSessions.
  std::optional<netlink::Link> BackendDeviceOfPpp(const std::string& device) override;
  AttrsRead NetDevAttrsFromPpp(const std::string& device) override;
  void CreatePpp(const statetree::NodePtr& desired) override;
  void ChangePPP(const statetree::NodePtr& desired, statetree::NodeAttrsMask mask) override;
  void RemovePpp(const statetree::NodePtr& real, RemoveDone done) override;
  void Notify(HostNet& net, const eventqueue::Event& ev) override;

  AttrsRead NetDevAttrsFromPpp(const std::string& device, const std::optional<PppdProcessMap>& facts);
  void RecreatePpp(const statetree::NodePtr& desired);
  // None when the process list can not be read or no pppd runs.
  std::optional<PppdProcessMap> GetPppdProcessInfo();
  // Start and stop a unit on the calling thread.
  Result<> RunPppdService(const PppdParams& p);
  Result<> StopPppdServiceByName(const std::string& device);

  void OnPppIpUp(const std::string& device);
  void OnPppRedial(const std::string& text);
  void OnCheckReconnect();

  api::Reply ApiPppIpUp(const api::Request& req);
  api::Reply ApiPppIpDown(const api::Request& req);
  api::Reply ApiPppRedial(const api::Request& req);

  // For tests.
  const std::map<std::string, LineRedialRecord>& LineRedials() const { return lineRedials_; }
  std::optional<std::string> CachedPluginPath() const { return plugin_->Cached(); }

 private:
  void OnStart(HostNet& net);
  void ReconnectTrigger(std::stop_token st);
  void Post(eventqueue::Event ev);
  std::shared_ptr<appctx::AppContext> Ctx() const;
  // The carrier of a desired session: the kernel link of its parent's real
  // node; none (logged) when either is missing.
  std::optional<netlink::Link> CarrierLink(const statetree::NodePtr& desired) const;
  // What pppd is started with for a session on that carrier.
  static PppdParams DialParams(const statetree::NetDevAttrs& attrs, const netlink::Link& carrier);

  // The plug-in's path, searched for by the first start that needs it (a
  // walk of the library directories, so on a unit job's thread) and then
  // kept for the life of the process.
  class PluginCache {
   public:
    std::optional<std::string> Find(const PppSystem& sys, const std::vector<std::string>& dirs);
    std::optional<std::string> Cached() const;

   private:
    mutable std::mutex mu_;
    std::optional<std::string> path_;
  };
  // A start with everything the dispatch thread decides for it.
  struct StartPlan {
    PppdParams Params;
    int Holdoff = 30;
  };
  StartPlan PrepareStart(const PppdParams& p);
  // What a unit job needs besides its plan; safe on any thread.
  struct UnitEnv {
    PppSystem Sys;
    std::string OptionsDir;
    std::vector<std::string> PluginDirs;
    std::shared_ptr<PluginCache> Plugin;
  };
  UnitEnv Env() const { return {opts_.Sys, opts_.OptionsDir, opts_.PluginDirs, plugin_}; }
  // The plug-in, or the error that fails a start without it.
  static Result<std::string> FindPlugin(const UnitEnv& env);
  // The unit calls themselves: safe on any thread, they touch no member.
  // Starts the unit; true when it started it, false when the unit already
  // ran with the same parameters.
  static Result<bool> StartUnit(const UnitEnv& env, const log::Logger& logger, const StartPlan& plan);
  static Result<> StopUnit(const UnitEnv& env, const log::Logger& logger, const std::string& device);
  // A dial of this session begins at `at` (the end of a unit job, or the end
  // of pppd's hold-off after a dropped session): it has its grace from
  // then. A later dial already noted is kept.
  void NoteDialStart(const std::string& device, util::Clock::time_point at);
  // The hold-off pppd waits before it dials a dropped session again: what
  // this daemon started the unit with, else the longest it may be.
  std::chrono::seconds HoldoffOf(const std::string& device) const;
  // Whether the kernel's link of a session has an IPv4 address by now.
  bool LinkHasIPv4(const std::string& device) const;
  static std::optional<PppdProcessMap> ReadPppdProcesses(const PppSystem& sys, const log::Logger& logger,
                                                         const std::string& optionsDir);
  // Starts the session of a desired node, after any unit job of its line.
  void StartSession(const statetree::NodePtr& desired);
  // Runs work after the earlier jobs of the line, off the dispatch thread;
  // what it returns then runs on the dispatch thread. The line is busy
  // until then.
  void SubmitUnitJob(int unit, std::function<std::function<void()>()> work);
  // Hands an outcome to the dispatch thread; while the queue is full it
  // tries again, until it succeeds or the manager goes.
  void Deliver(const std::shared_ptr<eventqueue::EventQueue>& queue, std::function<void()> fn);
  bool UnitBusy(int unit) const;

  PppOptions opts_;
  HostNet* net_ = nullptr;
  // Kept from "start": the trigger thread and the API threads post through
  // it without touching the module.
  std::shared_ptr<appctx::AppContext> ctx_;
  log::Logger logger_{HOSTNET_NAME};
  std::shared_ptr<PluginCache> plugin_ = std::make_shared<PluginCache>();  // cachedPppoeSoPath
  std::map<std::string, LineRedialRecord> lineRedials_;
  // When the last dial of each session began or begins (device name).
  std::map<std::string, util::Clock::time_point> dialStarted_;
  // The hold-off of each session's unit as this daemon started it.
  std::map<std::string, int> holdoffs_;
  // Sessions last seen with an IPv4 address (by a refresh or their ip-up).
  // Such a session that has none at a later pass was dropped, and pppd
  // (persist) dials it again by itself after its hold-off: a restart then
  // would only end that dial.
  std::set<std::string> seenUp_;
  // The process list of the current refresh: reused while it is younger
  // than a second and no unit was started or stopped since.
  std::optional<PppdProcessMap> facts_;
  util::Clock::time_point factsAt_{};
  std::jthread trigger_;
  // Outcomes posted back after the manager is gone are dropped.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  // Unit jobs per line submitted whose outcome has not been applied yet
  // (dispatch thread only).
  std::map<int, int> inFlight_;
  // Set when the manager goes: a worker waiting for room in the queue ends.
  std::atomic<bool> stopping_{false};
  std::unique_ptr<util::KeyedTasks> tasks_;
};

}  // namespace qel::hostnet
