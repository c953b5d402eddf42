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
inline constexpr const char* DEFAULT_LAST_GOOD_LINE_CONFIG_FILE = "/opt/zuno/qel-network/data/last-good-config.json";
inline constexpr int DEFAULT_PORT = 5678;
inline constexpr size_t LOG_TAIL_BYTES = 1048576;
// Request bodies above this size are refused with 413.
inline constexpr size_t MAX_BODY_BYTES = 1048576;
// Connections served at once from other hosts, in total and from one
// client address, and from the box itself (a client whose address is the
// one it connected to: loopback, or the box's own LAN address), which the
// LAN cannot take away. Connections past these are refused as they are
// accepted, before the HTTP server sees them.
inline constexpr unsigned MAX_CONNECTIONS = 64;
inline constexpr unsigned MAX_CONNECTIONS_PER_ADDRESS = 16;
inline constexpr unsigned MAX_OWN_CONNECTIONS = 16;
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
  // The daemon's line list and its last-good copy, read when the daemon
  // cannot tell its line devices; the devices they name are uplinks.
  std::string LineConfigFile = DEFAULT_LINE_CONFIG_FILE;
  std::string LastGoodLineConfigFile = DEFAULT_LAST_GOOD_LINE_CONFIG_FILE;
  // Origins (scheme://host[:port]) of other pages that may use the API,
  // beside the console's own page.
  std::vector<std::string> AllowedOrigins;
  // The daemon's control socket, read for the line devices and the lines
  // view, and the bound of one read.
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

// The devices the line list file at path puts on the uplinks' side; fails
// when the file cannot be read (a missing one included) or is not a line
// list.
qel::Result<std::set<std::string>> UplinkDevicesOfLineFile(const std::string& path);

// Where the line devices were learnt.
enum class UplinkSource { Daemon, LineFile, LastGood, None };
const char* UplinkSourceName(UplinkSource s);

// The line devices as one look found them: from the daemon (the lines it
// runs, joined by the line file when that can be read), else from the line
// file, else from its last-good copy; None when nothing could be read.
struct UplinkView {
  UplinkSource From = UplinkSource::None;
  std::set<std::string> Devices;
  std::string Why;  // for None: what could not be read
};

// Where one look reads: the daemon's line devices (fails when the daemon
// cannot tell) and the two files.
struct UplinkReaders {
  std::function<qel::Result<std::set<std::string>>()> Daemon;
  std::string LineFile;
  std::string LastGoodFile;
};
UplinkView LookUpUplinks(const UplinkReaders& readers);

// Which devices the listener serves, by interface index. A device is
// refused while a line names it, or names the device that had its index
// when a line was seen on it (a port renamed by hand stays refused), and
// whenever its name is a line device's. When no look could read the lines
// only loopback and the devices served under the last readable look are
// served: the console fails closed.
class UplinkGate {
 public:
  explicit UplinkGate(bool allow_line_devices = false) : allow_all_(allow_line_devices) {}
  // links: the box's devices now, by index.
  std::set<unsigned> Served(const std::map<unsigned, std::string>& links, const UplinkView& view);

 private:
  bool allow_all_;
  std::map<unsigned, std::string> line_indexes_;  // index -> the line device's name it had
  std::set<unsigned> known_clear_;               // served under the last readable look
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
  // Where the line devices are read: the daemon, the line file and its copy.
  UplinkReaders UplinkSources() const;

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
  // The lines view: requests in it, and the last answer with its time.
  std::atomic<unsigned> lines_busy_{0};
  std::mutex lines_mu_;
  std::optional<Response> lines_last_;
  std::chrono::steady_clock::time_point lines_at_{};
  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  int bg_running_ = 0;
};

// The HTTP listener on every address of the box. It listens on each
// network device of its own that it serves (a socket bound to the device),
// so a connection that arrives on an uplink finds no listener and is
// refused by the kernel: it never reaches a route nor takes a place among
// the connections the console serves at once. The set of devices follows
// the links of the box and the line devices (UplinkGate), looked up every
// second on a thread of its own (the daemon asked every few seconds).
//
// Connections are counted where they are accepted: one over a limit is
// reset there and then, and the HTTP server only ever gets connections it
// has room for.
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
  // Connections held now: from other hosts and from the box itself.
  std::pair<unsigned, unsigned> Held() const;

  // Called by the HTTP server's threads: a connection handed over starts
  // being served (its slot, or null when it was not counted here), and a
  // connection with that slot ends.
  void* ConnectionStarted(int fd);
  void ConnectionEnded(void* slot);

 private:
  struct Socket {
    int fd = -1;
    std::string name;
  };
  struct Slot;  // an admitted connection the server serves
  struct Pending {
    std::string peer;
    bool own = false;
    std::chrono::steady_clock::time_point at;
  };
  void Run();
  void Watch(std::stop_token st);
  void Sync();
  void Accept(int listen_fd);
  qel::Result<int> Open(unsigned ifindex, const std::string& name);
  bool Admit(const std::string& peer, bool own);
  void Release(const std::string& peer, bool own);

  LocalHttpServer& server_;
  UplinkGate gate_;
  void* daemon_ = nullptr;
  int port_ = 0;
  int family_ = 0;
  int wake_fd_ = -1;
  std::thread thread_;
  std::jthread watcher_;
  mutable std::mutex mu_;
  std::map<unsigned, Socket> sockets_;  // by interface index
  // The last look at the line devices (watcher thread).
  std::mutex view_mu_;
  std::condition_variable_any view_cv_;
  std::optional<UplinkView> view_;
  // Admitted connections (accept thread and the server's threads).
  mutable std::mutex conn_mu_;
  std::map<std::string, unsigned> per_peer_;
  unsigned lan_ = 0, own_ = 0;
  std::map<int, Pending> pending_;  // handed to the server, not yet started there
  unsigned refused_ = 0;
  std::chrono::steady_clock::time_point refusal_logged_{};
};

}  // namespace corvane::localapi
