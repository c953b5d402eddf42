#pragma once
// The installers' console server: routes, handlers and the HTTP listener.
//
// Handlers are plain functions from a Request to a Response, so the routes
// can be checked without a socket; the listener (libmicrohttpd, one thread
// per connection) only moves bytes and refuses requests that reach the box
// through the address of a line device.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cmd.h"
#include "util/error.h"

namespace corvane::localapi {

inline constexpr const char* VERSION_TEXT = "v0.0.0-dev";
inline constexpr const char* NETCONF_SCRIPT_PATH = "/usr/bin/znnetconf.sh";
inline constexpr const char* NETCONF_SCRIPT_NAME = "znnetconf.sh";
inline constexpr const char* DEFAULT_WORKSPACE = "/opt/.corvane";
inline constexpr const char* DEFAULT_ADB_SECRET_FILE = "/etc/corvane-localapi/adb-secret";
inline constexpr int DEFAULT_PORT = 5678;
inline constexpr size_t LOG_TAIL_BYTES = 1048576;
// Request bodies above this size are refused with 413.
inline constexpr size_t MAX_BODY_BYTES = 1048576;
// Connections served at once, in total and from one client address.
inline constexpr unsigned MAX_CONNECTIONS = 64;
inline constexpr unsigned MAX_CONNECTIONS_PER_ADDRESS = 16;
// Bound of one run of the network script; an applying PPPoE run restarts
// NetworkManager and the daemon and may wait 30 s for each profile step.
inline constexpr std::chrono::milliseconds NETCONF_SCRIPT_TIMEOUT{600000};
// Bound of a ping run (3 requests, 3 s wait each, plus name resolution).
inline constexpr std::chrono::milliseconds PING_TIMEOUT{30000};

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::string body;
};

struct Response {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Work to start once the answer has been sent.
  std::function<void()> after;

  std::string Header(std::string_view name) const;
};

// Runs argv without a shell (the seam tests replace).
using CommandRunner =
    std::function<qel::util::CmdResult(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;
qel::util::CmdResult RunArgvWithTimeout(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

struct Settings {
  std::string Workspace = DEFAULT_WORKSPACE;
  // Target pinged when a ping request names none (QEL_CONSOLE_PING_TARGET
  // at build time, -ping-target at start).
  std::string PingTarget;
  // Root-only file holding the 8-character adb access secret.
  std::string AdbSecretFile = DEFAULT_ADB_SECRET_FILE;
  // Serve requests that arrive through the address of a line device.
  bool AllowLineDevices = false;
  CommandRunner Run = RunArgvWithTimeout;
  // The box's local time, for the adb code.
  std::function<std::time_t()> Now = [] { return std::time(nullptr); };
};

const std::string& DefaultPingTarget();

// The built-in network configuration script.
std::string_view NetconfScript();

// Installs script at path unless an installed script answers `version`
// (through the search path, as `version_command` through the shell).
// Returns whether the file was written.
bool InstallNetconfScript(const std::string& path, std::string_view script,
                          const std::string& version_command = "znnetconf.sh version");

// The arguments of one script run for a config-net request; nullopt for a
// mode other than "dhcp", "static" and "pppoe".
struct ConfigNetRequest {
  std::string Mode, Nic, StaticIP, StaticGW, StaticDns, DhcpDns, PppoeAccount, PppoePassword, PppoeVlan;
};
std::optional<std::vector<std::string>> ConfigNetArgs(const ConfigNetRequest& req, bool check);

// The adb code of the day: the first 16 hex digits of SHA-256("<secret>-<yymmdd>").
std::string AdbCode(const std::string& secret, std::time_t now);

// The installed adb access secret: a regular file of root's, closed to group
// and others, holding ADB_SECRET_LENGTH printable ASCII characters (a final
// line end allowed).
inline constexpr size_t ADB_SECRET_LENGTH = 8;
qel::Result<std::string> ReadAdbSecret(const std::string& path);

// The last LOG_TAIL_BYTES bytes of the log file (all of a smaller one).
qel::Result<std::string> ReadLogTail(const std::string& path);

// Names of line devices: "wan..." and "ppp...".
bool IsLineDevice(std::string_view ifname);
// The device holding the local address of a connection, from the box's
// interface addresses; empty when none holds it.
std::string DeviceOfLocalAddress(const sockaddr* local);

class LocalHttpServer {
 public:
  explicit LocalHttpServer(Settings settings);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  const Settings& settings() const { return settings_; }

  Response Handle(const Request& req);
  // The answer for a request that reached the box through device ifname, or
  // nullopt when it may be served.
  std::optional<Response> RefuseByDevice(const std::string& ifname) const;

  // Starts fn on a task of its own; the destructor waits for all of them.
  void StartBackground(std::function<void()> fn);
  // Waits until no background task runs.
  void WaitBackground();

 private:
  Response Version();
  Response StartAdb(const Request& req);
  Response StopAdb();
  Response DeviceInfo(const Request& req);
  Response PingNic(const Request& req);
  Response GetLog();
  Response VerifyComponents();
  Response ConfigNet(const Request& req);
  Response Static(const Request& req);

  qel::Result<> EnableAdbd(const std::string& value);
  qel::util::CmdResult RunNetconf(const std::vector<std::string>& args);

  Settings settings_;
  std::mutex configNetLock;
  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  int bg_running_ = 0;
};

// The HTTP listener on every address of the box.
class HttpListener {
 public:
  explicit HttpListener(LocalHttpServer& server) : server_(server) {}
  ~HttpListener();
  qel::Result<> Start(int port);
  void Stop();
  int Port() const { return port_; }
  LocalHttpServer& server() { return server_; }

 private:
  LocalHttpServer& server_;
  void* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace corvane::localapi
