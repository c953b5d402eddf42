#include "pkg/localapi/localapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/utils.h"
#include "pkg/localapi/info.h"
#include "pkg/localapi/webfiles.h"
#include "util/io.h"

#ifndef QEL_CONSOLE_PING_TARGET
#define QEL_CONSOLE_PING_TARGET "www.baidu.com"
#endif

namespace corvane::localapi {

namespace {

using common::Log;
using common::TrimSpace;

constexpr const char* BAD_PARAM = "bad praram";

const std::vector<std::pair<std::string, std::string>>& CorsHeaders() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "*"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Expose-Headers",
       "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers,Cache-Control,"
       "Content-Language,Content-Type,Expires,Last-Modified,Pragma,FooBar"},
      {"Access-Control-Max-Age", "172800"},
      {"Access-Control-Allow-Credentials", "false"},
      {"Content-Type", "application/json"},
  };
  return h;
}

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// Decodes a JSON object body into text fields; a key that is missing reads
// as "", a key whose value is not text makes the body invalid.
bool DecodeFields(const std::string& body, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return false;
  if (j.is_null()) return true;  // "null" decodes to an empty record
  for (auto& [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
  }
  return true;
}

std::string ErrnoText(int err) { return std::strerror(err); }

std::string EnvWorkspace() {
  const char* v = std::getenv("CORVANE_WORKSPACE");
  return v ? v : "";
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string ErrorText(const qel::util::CmdResult& r) {
  return r.error ? r.error->text : std::string();
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

qel::util::CmdResult RunArgvWithTimeout(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  qel::util::RunOptions opts;
  opts.timeout = timeout;
  return qel::util::RunArgv(argv, opts);
}

const std::string& DefaultPingTarget() {
  static const std::string target = QEL_CONSOLE_PING_TARGET;
  return target;
}

bool InstallNetconfScript(const std::string& path, std::string_view script, const std::string& version_command) {
  struct stat st {};
  bool write = false;
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 1) {
    write = true;
  } else {
    auto res = common::RunShell(version_command, std::chrono::seconds(10));
    if (!res.Ok() || res.out.empty()) {
      Log().Debugf("installed network script does not answer version ({}), rewriting it", ErrorText(res));
      write = true;
    }
  }
  if (!write) return false;
  // The whole content is replaced at once; a new file gets 0755.
  auto w = qel::util::WriteFileAtomic(path, script, 0755);
  if (!w) {
    Log().Debugf("install network script {} failed, {}", path, w.error().text);
    return false;
  }
  // An old file keeps its mode, but a script nobody may run is of no use.
  struct stat now {};
  if (::stat(path.c_str(), &now) == 0 && (now.st_mode & S_IXUSR) == 0) {
    if (::chmod(path.c_str(), (now.st_mode & 07777) | 0755) != 0)
      Log().Debugf("chmod network script {} failed, {}", path, ErrnoText(errno));
  }
  return true;
}

std::optional<std::vector<std::string>> ConfigNetArgs(const ConfigNetRequest& req, bool check) {
  std::vector<std::string> a;
  if (req.Mode == "dhcp") {
    a = {"dhcp", "-n", req.Nic};
    if (!req.DhcpDns.empty()) a.insert(a.end(), {"-dns", req.DhcpDns});
  } else if (req.Mode == "static") {
    a = {"static", "-n", req.Nic, "-ip", req.StaticIP, "-gw", req.StaticGW};
    if (!req.StaticDns.empty()) a.insert(a.end(), {"-dns", req.StaticDns});
  } else if (req.Mode == "pppoe") {
    a = {"pppoe", "update", "-n", req.Nic, "-a", req.PppoeAccount, "-p", req.PppoePassword};
    if (!req.PppoeVlan.empty()) a.insert(a.end(), {"-vlan", req.PppoeVlan});
  } else {
    return std::nullopt;
  }
  if (check) a.push_back("-check");
  return a;
}

std::string AdbCode(const std::string& secret, std::time_t now) {
  std::tm tm {};
  localtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%y%m%d", &tm);
  return common::Sha256Hex(fmt::format("{}-{}", secret, date)).substr(0, 16);
}

qel::Result<std::string> ReadLogTail(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return qel::Fail(fmt::format("{} not found !!!", path));
    return qel::Fail(fmt::format("stat {} failed, {}", path, ErrnoText(err)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (static_cast<size_t>(st.st_size) > LOG_TAIL_BYTES)
      return qel::Fail(fmt::format("open {} failed, {}", path, ErrnoText(err)));
    return qel::Fail(fmt::format("read {} failed, {}", path, ErrnoText(err)));
  }
  off_t offset = 0;
  size_t want = static_cast<size_t>(st.st_size);
  if (want > LOG_TAIL_BYTES) {
    offset = st.st_size - static_cast<off_t>(LOG_TAIL_BYTES);
    want = LOG_TAIL_BYTES;
  }
  std::string out;
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, out.data() + got, want - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return qel::Fail(fmt::format("read {} failed, {}", path, ErrnoText(err)));
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

qel::Result<std::string> ReadAdbSecret(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return qel::Fail(fmt::format("open {} failed, {}", path, ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return qel::Fail(fmt::format("{} is not a regular file", path));
  }
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
    ::close(fd);
    return qel::Fail(fmt::format("{} must belong to root with no access for others (mode 0600)", path));
  }
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return qel::Fail(fmt::format("read {} failed, {}", path, ErrnoText(errno)));
  std::string secret = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  bool ascii = std::all_of(secret.begin(), secret.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (secret.size() != ADB_SECRET_LENGTH || !ascii)
    return qel::Fail(fmt::format("{} must hold {} printable ASCII characters", path, ADB_SECRET_LENGTH));
  return secret;
}

bool IsLineDevice(std::string_view ifname) {
  return ifname.starts_with("wan") || ifname.starts_with("ppp");
}

std::string DeviceOfLocalAddress(const sockaddr* local) {
  if (!local) return "";
  // An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d.
  in_addr v4 {};
  bool is_v4 = false;
  const sockaddr_in6* v6 = nullptr;
  if (local->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(local)->sin_addr;
    is_v4 = true;
  } else if (local->sa_family == AF_INET6) {
    v6 = reinterpret_cast<const sockaddr_in6*>(local);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      std::memcpy(&v4, &v6->sin6_addr.s6_addr[12], 4);
      is_v4 = true;
    }
  } else {
    return "";
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_name) continue;
    if (is_v4 && ifa->ifa_addr->sa_family == AF_INET) {
      if (reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr == v4.s_addr) {
        found = ifa->ifa_name;
        if (IsLineDevice(found)) break;
      }
    } else if (!is_v4 && ifa->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (std::memcmp(&a->sin6_addr, &v6->sin6_addr, sizeof(in6_addr)) != 0) continue;
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) && v6->sin6_scope_id != 0 && a->sin6_scope_id != v6->sin6_scope_id)
        continue;
      found = ifa->ifa_name;
      if (IsLineDevice(found)) break;
    }
  }
  freeifaddrs(list);
  return found;
}

LocalHttpServer::LocalHttpServer(Settings settings) : settings_(std::move(settings)) {
  if (settings_.PingTarget.empty()) settings_.PingTarget = DefaultPingTarget();
  if (!settings_.Run) settings_.Run = RunArgvWithTimeout;
  if (!settings_.Now) settings_.Now = [] { return std::time(nullptr); };
}

LocalHttpServer::~LocalHttpServer() { WaitBackground(); }

void LocalHttpServer::StartBackground(std::function<void()> fn) {
  {
    std::lock_guard lk(bg_mu_);
    ++bg_running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(bg_mu_);
    --bg_running_;
    bg_cv_.notify_all();
  }).detach();
}

void LocalHttpServer::WaitBackground() {
  std::unique_lock lk(bg_mu_);
  bg_cv_.wait(lk, [this] { return bg_running_ == 0; });
}

std::optional<Response> LocalHttpServer::RefuseByDevice(const std::string& ifname) const {
  if (settings_.AllowLineDevices || !IsLineDevice(ifname)) return std::nullopt;
  return Text(403, fmt::format(
                       "forbidden: the installers' console is not served on the line device {}; "
                       "connect from the local side of the box",
                       ifname));
}

Response LocalHttpServer::Handle(const Request& req) {
  const bool get = req.method == "GET";
  if ((get || req.method == "HEAD") && req.path.starts_with("/admin/")) return Static(req);
  if (get && req.path == "/admin") {
    // The console's root named without its slash.
    Response r = Text(301, "");
    r.headers.emplace_back("Location", "/admin/");
    return r;
  }
  if (get && req.path == "/version") return Version();
  if (get && req.path == "/start_adbd") return StartAdb(req);
  if (get && req.path == "/stop_adbd") return StopAdb();

  if (req.method == "POST" && req.path.starts_with("/api/")) {
    Response r;
    bool found = true;
    if (req.path == "/api/device-info") r = DeviceInfo(req);
    else if (req.path == "/api/ping-nic") r = PingNic(req);
    else if (req.path == "/api/get-log") r = GetLog();
    else if (req.path == "/api/verify-component") r = VerifyComponents();
    else if (req.path == "/api/config-net") r = ConfigNet(req);
    else found = false;
    if (found) {
      // The CORS step: its content type stands also for text answers.
      std::erase_if(r.headers, [](auto& h) { return h.first == "Content-Type"; });
      auto cors = CorsHeaders();
      r.headers.insert(r.headers.begin(), cors.begin(), cors.end());
      return r;
    }
  }
  return Text(404, "404 page not found");
}

Response LocalHttpServer::Version() { return Text(200, VERSION_TEXT); }

Response LocalHttpServer::StartAdb(const Request& req) {
  auto it = req.query.find("code");
  std::string code = it == req.query.end() ? "" : it->second;
  auto secret = ReadAdbSecret(settings_.AdbSecretFile);
  // Without a usable installed secret no code is valid.
  if (!secret) {
    Log().Errorf("adb switch refused: {}", secret.error().text);
    return Text(403, "invalid code");
  }
  if (code != AdbCode(*secret, settings_.Now())) return Text(403, "invalid code");
  auto r = EnableAdbd("1");
  if (!r) return Text(500, r.error().text);
  return Text(200, "");
}

Response LocalHttpServer::StopAdb() {
  (void)EnableAdbd("0");
  return Text(200, "");
}

qel::Result<> LocalHttpServer::EnableAdbd(const std::string& value) {
  auto a = settings_.Run({"/system/bin/settings", "put", "global", "adb_enabled", value}, std::chrono::seconds(30));
  if (a.Ok()) return {};
  auto b = settings_.Run({"setprop", "persist.internet.adb.enable", value}, std::chrono::seconds(30));
  if (b.Ok()) return {};
  auto err = [](const qel::util::CmdResult& r) {
    return r.error ? r.error->text : fmt::format("exit status {}", r.status);
  };
  return qel::Fail(fmt::format("failed to set adbd to {}, err:{};{}, out:{};{}", value, err(a), err(b),
                               a.out + a.err, b.out + b.err));
}

Response LocalHttpServer::DeviceInfo(const Request& req) {
  std::string tab;
  if (!DecodeFields(req.body, {{"tab", &tab}})) {
    Log().Errorf("decode device-info request failed");
    return Text(400, BAD_PARAM);
  }
  InfoSources src;
  src.Run = settings_.Run;
  auto info = getDeviceInfo(settings_.Workspace, TrimSpace(tab), src);
  Response r;
  r.body = ToJson(info).dump();
  return r;
}

Response LocalHttpServer::PingNic(const Request& req) {
  std::string nic, target;
  if (!DecodeFields(req.body, {{"nic", &nic}, {"target", &target}})) {
    Log().Errorf("decode ping-nic request failed");
    return Text(400, BAD_PARAM);
  }
  nic = TrimSpace(nic);
  target = TrimSpace(target);
  if (target.empty()) target = settings_.PingTarget;
  std::vector<std::string> argv = {"ping", "-W", "3", "-c", "3"};
  if (!nic.empty()) argv.insert(argv.end(), {"-I", nic});
  // "--" ends the options: a target such as "-f" stays the destination.
  argv.insert(argv.end(), {"--", target});
  auto res = settings_.Run(argv, PING_TIMEOUT);
  if (res.Ok()) return Text(200, res.out);
  Log().Errorf("ping failed, {}", ErrorText(res));
  return Text(200, res.err);
}

Response LocalHttpServer::GetLog() {
  std::string ws = EnvWorkspace();
  if (ws.empty()) return Text(400, "workspace not found");
  auto tail = ReadLogTail(JoinPath(ws, "corvane.log"));
  if (!tail) return Text(400, tail.error().text);
  return Text(200, std::move(*tail));
}

Response LocalHttpServer::VerifyComponents() {
  std::string ws = EnvWorkspace();
  if (ws.empty()) return Text(400, "workspace not found");
  std::string bin = JoinPath(JoinPath(ws, ".psh"), "bin");
  auto check = [&](const std::string& label, const std::string& file, std::vector<std::string> args) {
    std::string path = JoinPath(bin, file);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) return fmt::format("check {} error: {} not found", label, path);
      return fmt::format("check {} error: stat {} failed, {}", label, path, ErrnoText(err));
    }
    args.insert(args.begin(), path);
    auto res = settings_.Run(args, std::chrono::seconds(30));
    if (res.Ok()) return fmt::format("check {} ok", label);
    return fmt::format("check {} error: {}", label, ErrorText(res));
  };
  std::string out = check("bash", "bash", {"-c", "date"});
  out += "\n";
  out += check("busybox", "busyboxzn", {"date"});
  return Text(200, out);
}

qel::util::CmdResult LocalHttpServer::RunNetconf(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {NETCONF_SCRIPT_NAME};
  argv.insert(argv.end(), args.begin(), args.end());
  std::lock_guard lk(configNetLock);
  return settings_.Run(argv, NETCONF_SCRIPT_TIMEOUT);
}

Response LocalHttpServer::ConfigNet(const Request& req) {
  ConfigNetRequest c;
  if (!DecodeFields(req.body, {{"mode", &c.Mode},
                               {"nic", &c.Nic},
                               {"static_ip", &c.StaticIP},
                               {"static_gw", &c.StaticGW},
                               {"static_dns", &c.StaticDns},
                               {"dhcp_dns", &c.DhcpDns},
                               {"pppoe_account", &c.PppoeAccount},
                               {"pppoe_password", &c.PppoePassword},
                               {"pppoe_vlan", &c.PppoeVlan}})) {
    Log().Errorf("decode config-net request failed");
    return Text(400, BAD_PARAM);
  }
  for (std::string* f : {&c.Nic, &c.StaticIP, &c.StaticGW, &c.StaticDns, &c.DhcpDns, &c.PppoeAccount,
                         &c.PppoePassword, &c.PppoeVlan}) {
    *f = TrimSpace(*f);
  }
  auto check_args = ConfigNetArgs(c, true);
  if (!check_args) return Text(400, "unsupport mode");
  auto res = RunNetconf(*check_args);
  if (!res.Ok()) {
    Log().Debugf("check failed, {}", ErrorText(res));
    return Text(400, TrimSpace(res.err) + "\n");
  }
  Response r = Text(200, TrimSpace(res.out));
  auto apply_args = *ConfigNetArgs(c, false);
  r.after = [this, apply_args] {
    StartBackground([this, apply_args] { (void)RunNetconf(apply_args); });
  };
  return r;
}

Response LocalHttpServer::Static(const Request& req) {
  std::string rel = req.path.substr(std::string_view("/admin/").size());
  if (rel.empty()) rel = "index.html";
  const WebFile* f = FindWebFile(rel);
  if (!f) return Text(404, "404 page not found");
  Response r;
  r.headers.emplace_back("Content-Type", f->content_type);
  // For HEAD the listener sends the length without the body.
  r.body.assign(f->data, f->size);
  return r;
}

}  // namespace corvane::localapi
