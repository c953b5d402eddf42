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
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/localapi/lines.h"
#include "util/cmd.h"
#include "util/error.h"

namespace corvane::localapi {

inline constexpr const char* VERSION_TEXT = "v0.0.0-dev";
inline constexpr const char* NETCONF_SCRIPT_PATH = "/usr/bin/znnetconf.sh";
inline constexpr const char* NETCONF_SCRIPT_NAME = "znnetconf.sh";
inline constexpr const char* DEFAULT_WORKSPACE = "/opt/.corvane";
inline constexpr const char* DEFAULT_ADB_SECRET_FILE = "/etc/corvane-localapi/adb-secret";
inline constexpr const char* DEFAULT_LINE_CONFIG_FILE = "/opt/zuno/qel-network/data/platform-config.json";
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
  // Request headers by lower-case name.
  std::map<std::string, std::string> headers;

  std::string Header(const std::string& lower_name) const;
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
  // Serve connections that arrive on an uplink (a line device or a port
  // that carries a line).
  bool AllowLineDevices = false;
  // The daemon's line list; the devices it names are uplinks.
  std::string LineConfigFile = DEFAULT_LINE_CONFIG_FILE;
  // Origins (scheme://host[:port]) of other pages that may use the API,
  // beside the console's own page.
  std::vector<std::string> AllowedOrigins;
  // The daemon's control socket, read by the lines view, and the bound of
  // one read.
  std::string DaemonSocket = DAEMON_SOCKET_PATH;
  std::chrono::milliseconds DaemonTimeout = DAEMON_STATUS_TIMEOUT;
  CommandRunner Run = RunArgvWithTimeout;
  // The box's local time, for the adb code.
  std::function<std::time_t()> Now = [] { return std::time(nullptr); };
};

const std::string& DefaultPingTarget();

// The built-in network configuration script.
std::string_view NetconfScript();

// Installs script at path (atomically, mode 0755) unless the file there
// holds exactly that text. Returns whether the file was written.
bool InstallNetconfScript(const std::string& path, std::string_view script);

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

// The devices a line list (the daemon's line configuration file) puts on
// the uplinks' side: each line's port and the VLAN devices on it (a line's
// wanN and pppN are line devices by name). Fails on a text that is not a
// line list.
qel::Result<std::set<std::string>> UplinkDevicesOfLineList(std::string_view json);

// Follows the line list file: Current() re-reads it when it changed since
// the last call; a file that cannot be read as a line list keeps the
// devices read before (none at first), a missing file means no lines.
class LineListWatch {
 public:
  explicit LineListWatch(std::string path) : path_(std::move(path)) {}
  const std::set<std::string>& Current();

 private:
  std::string path_;
  std::string stamp_;
  std::set<std::string> devices_;
};

// Why a request that may change the box or read it is refused as coming
// from another web page; nullopt when it may be served. The console's own
// page (an Origin naming the host the request was sent to), the listed
// origins and tools that send no Origin are served.
std::optional<std::string> CrossSiteRefusal(const Request& req, const std::vector<std::string>& allowed_origins);

class LocalHttpServer {
 public:
  explicit LocalHttpServer(Settings settings);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  const Settings& settings() const { return settings_; }

  Response Handle(const Request& req);
  // Whether connections that arrive on device ifname are served; uplinks
  // names the devices of the line list.
  bool ServesDevice(const std::string& ifname, const std::set<std::string>& uplinks) const;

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
  Response Lines();
  Response ConfigNet(const Request& req);
  Response Static(const Request& req);
  Response Preflight(const Request& req);

  qel::Result<> EnableAdbd(const std::string& value);
  qel::util::CmdResult RunNetconf(const std::vector<std::string>& args);

  Settings settings_;
  std::mutex configNetLock;
  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  int bg_running_ = 0;
};

// The HTTP listener on every address of the box. It listens on each
// network device of its own that it serves (a socket bound to the device),
// so a connection that arrives on an uplink finds no listener and is
// refused by the kernel: it never reaches a route nor takes a place among
// the connections the console serves at once. The set of devices follows
// the links of the box and the line list, checked every second.
class HttpListener {
 public:
  explicit HttpListener(LocalHttpServer& server);
  ~HttpListener();
  qel::Result<> Start(int port);
  void Stop();
  int Port() const { return port_; }
  LocalHttpServer& server() { return server_; }
  // Names of the devices listened on now.
  std::vector<std::string> Devices() const;

 private:
  struct Socket {
    int fd = -1;
    std::string name;
  };
  void Run();
  void Sync();
  qel::Result<int> Open(unsigned ifindex, const std::string& name);

  LocalHttpServer& server_;
  LineListWatch lines_;
  void* daemon_ = nullptr;
  int port_ = 0;
  int family_ = 0;
  int wake_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<unsigned, Socket> sockets_;  // by interface index
};

}  // namespace corvane::localapi
