/*
 * Routes the console's HTTP requests to handlers that report on the box, ping, show the log and
 * the lines, switch adbd and change the network settings. Handle is the way in: it serves static
 * files and the version first, puts the API and the adb switches behind CrossSiteRefusal, and adds
 * the CORS headers to the answers of the POST routes. Handlers run commands through settings_.Run,
 * and slow work that must follow an answer goes to counted background threads, which the
 * destructor waits for. Separately, LookUpUplinks gathers the devices that carry lines, and
 * UplinkGate turns that view into the interface indexes to serve, remembering earlier looks
 * between calls.
 */
#include "pkg/localapi/localapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/utils.h"
#include "pkg/localapi/info.h"
#include "pkg/localapi/lines.h"
#include "pkg/localapi/webfiles.h"
#include "util/io.h"

#ifndef QEL_CONSOLE_PING_TARGET
// Used only when the build defines no target of its own; a PingTarget in Settings goes before
// either.
#define QEL_CONSOLE_PING_TARGET "www.baidu.com"
#endif

namespace corvane::localapi {

namespace {

using common::Log;
using common::TrimSpace;

constexpr const char* BAD_PARAM = "bad praram";

// Built once and shared by every answer. The list carries its own Content-Type, which is why
// callers drop the one Text has set before they insert it. The wildcard origin here decides
// nothing about who is served: CrossSiteRefusal has run before these headers are added.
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

// The plain-text type set here survives only outside the POST API routes and the preflight, where
// it gives way to the one in CorsHeaders.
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
  // With the last argument false a syntax error yields a discarded value instead of an exception.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return false;
  if (j.is_null()) return true;  // "null" decodes to an empty record
  for (auto& [key, out] : fields) {
    auto it = j.find(key);
    // Missing and null members leave the output as the caller initialised it, so callers pass
    // empty strings.
    if (it == j.end() || it->is_null()) continue;
    // Fields earlier in the list may already be written at this point, so a caller must use none
    // of them after false.
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
  }
  return true;
}

std::string ErrnoText(int err) { return std::strerror(err); }

std::string EnvWorkspace() {
  const char* v = std::getenv("CORVANE_WORKSPACE");
  // A std::string must not be built from a null pointer, so an unset variable reads like an empty
  // one.
  return v ? v : "";
}

// Adds a slash only when dir does not end in one: "/a" and "/a/" with "b" both give "/a/b". An
// empty dir would give "/b", a path at the root, so callers test for an empty workspace first.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string ErrorText(const qel::util::CmdResult& r) {
  return r.error ? r.error->text : std::string();
}

}  // namespace

// Finds nothing unless the name is given in lower case. A missing header and an empty one both
// read as ""; CrossSiteRefusal looks into the map itself where presence matters.
std::string Request::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

// Unlike the request's lookup this one compares the case exactly, and the first of several equal
// names wins.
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

bool InstallNetconfScript(const std::string& path, std::string_view script) {
  // Whatever version word an installed script answers, only the built-in
  // text is known to be the checked one.
  auto installed = qel::util::ReadFile(path);
  // A file that is missing or cannot be read counts as different and is written.
  bool write = !installed || *installed != script;
  if (write) {
    // The whole content is replaced at once, by rename; a new file gets 0755,
    // an old one keeps its mode.
    auto w = qel::util::WriteFileAtomic(path, script, 0755);
    if (!w) {
      // The caller gets the same false as for a file that was already up to date; only the log
      // tells them apart.
      Log().Debugf("install network script {} failed, {}", path, w.error().text);
      return false;
    }
  }
  // A script nobody may run is of no use.
  struct stat st {};
  // Checked after the write, because a replaced file keeps its old mode. Only the owner's execute
  // bit is tested; the mask drops the file type and keeps the special bits, so 0644 becomes 0755
  // and 04644 becomes 04755. A failed chmod is logged and does not change the return value.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) == 0 &&
      ::chmod(path.c_str(), (st.st_mode & 07777) | 0755) != 0)
    Log().Debugf("chmod network script {} failed, {}", path, ErrnoText(errno));
  return write;
}

// Builds the check run and the applying run from the same fields, so they differ only in the final
// "-check". Mode "dhcp" on eth1 without DNS gives dhcp -n eth1 -check, then dhcp -n eth1. Each
// value is an argument of its own, so spaces in it need no quoting.
std::optional<std::vector<std::string>> ConfigNetArgs(const ConfigNetRequest& req, bool check) {
  std::vector<std::string> a;
  if (req.Mode == "dhcp") {
    a = {"dhcp", "-n", req.Nic};
    // Optional values are left out together with their flag, so the script never gets a flag with
    // an empty value from here.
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

// The date is the box's local one, so the code changes at local midnight and a wrong clock or time
// zone gives another code. With an 8-character secret the hashed text is 8 + 1 + 6 = 15 characters
// long.
std::string AdbCode(const std::string& secret, std::time_t now) {
  std::tm tm {};
  localtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%y%m%d", &tm);
  return common::Sha256Hex(fmt::format("{}-{}", secret, date)).substr(0, 16);
}

// Takes the size once and reads up to that point, so lines appended during the read are not
// included. The cut is made by bytes, so the result may begin in the middle of a line.
qel::Result<std::string> ReadLogTail(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (err == ENOENT) return qel::Fail(fmt::format("{} not found !!!", path));
    return qel::Fail(fmt::format("stat {} failed, {}", path, ErrnoText(err)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // The size from stat only picks the wording here: a log over the limit reports a failed open,
    // a smaller one a failed read.
    if (static_cast<size_t>(st.st_size) > LOG_TAIL_BYTES)
      return qel::Fail(fmt::format("open {} failed, {}", path, ErrnoText(err)));
    return qel::Fail(fmt::format("read {} failed, {}", path, ErrnoText(err)));
  }
  off_t offset = 0;
  size_t want = static_cast<size_t>(st.st_size);
  if (want > LOG_TAIL_BYTES) {
    // A file of 1048600 bytes is read from offset 24, which leaves exactly 1048576 bytes.
    offset = st.st_size - static_cast<off_t>(LOG_TAIL_BYTES);
    want = LOG_TAIL_BYTES;
  }
  std::string out;
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    // pread may return fewer bytes than asked for, so each turn goes on behind what has already
    // arrived.
    ssize_t n = ::pread(fd, out.data() + got, want - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      // A signal interrupted the call before any data came; the same range is asked for again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return qel::Fail(fmt::format("read {} failed, {}", path, ErrnoText(err)));
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the zero bytes that resize put in for a part that never arrived.
  out.resize(got);
  return out;
}

qel::Result<std::string> ReadAdbSecret(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The checks
  // below use the open descriptor, so they concern the very file that is read, even if the path is
  // replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return qel::Fail(fmt::format("open {} failed, {}", path, ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return qel::Fail(fmt::format("{} is not a regular file", path));
  }
  // Any permission bit for group or others refuses the file: 0640 & 077 is 040, while 0600 and
  // 0400 give 0.
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
    ::close(fd);
    return qel::Fail(fmt::format("{} must belong to root with no access for others (mode 0600)", path));
  }
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return qel::Fail(fmt::format("read {} failed, {}", path, ErrnoText(errno)));
  // Trimming comes before the length check, so a final line end does not count towards the 8
  // characters.
  std::string secret = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  // Spaces inside the secret fail as well as control characters. Bytes from 0x80 up fail whether
  // char is signed (negative, so below ' ') or unsigned (above 0x7f).
  bool ascii = std::all_of(secret.begin(), secret.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (secret.size() != ADB_SECRET_LENGTH || !ascii)
    return qel::Fail(fmt::format("{} must hold {} printable ASCII characters", path, ADB_SECRET_LENGTH));
  return secret;
}

// A plain prefix test that minds the case: "wan", "wan0" and "ppp12" match, "WAN0" and "eth0" do
// not.
bool IsLineDevice(std::string_view ifname) {
  return ifname.starts_with("wan") || ifname.starts_with("ppp");
}

namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A member of a line record by key, the key matched without regard to case.
const nlohmann::json* Member(const nlohmann::json& rec, std::string_view key) {
  // The wanted key must be passed in lower case. If several keys differ only in case, the first in
  // the object's order is taken. The pointer returned points into rec and is valid only as long as
  // rec is unchanged.
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    if (Lower(it.key()) == key) return &it.value();
  }
  return nullptr;
}

}  // namespace

qel::Result<std::set<std::string>> UplinkDevicesOfLineList(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return qel::Fail("the line list is not JSON");
  std::set<std::string> out;
  // A null list means no lines and succeeds; an error would send LookUpUplinks to its next source.
  if (j.is_null()) return out;
  if (!j.is_array()) return qel::Fail("the line list is not an array");
  for (auto& rec : j) {
    // One malformed record fails the whole list, so a partly understood list is never taken for a
    // complete one.
    if (!rec.is_object()) return qel::Fail("a line is not an object");
    const nlohmann::json* card = Member(rec, "cardname");
    const nlohmann::json* vlan = Member(rec, "vlanid");
    if ((card && !card->is_string() && !card->is_null()) || (vlan && !vlan->is_string() && !vlan->is_null()))
      return qel::Fail("a line's cardName or vlanID is not text");
    std::string c = card && card->is_string() ? TrimSpace(card->get<std::string>()) : "";
    // A line without a port adds no device, whatever its VLAN says.
    if (c.empty()) continue;
    out.insert(c);
    // The VLAN devices the line puts on its port: C.T1 and, with two tags,
    // CCC.T1.T2.
    std::string v = vlan && vlan->is_string() ? TrimSpace(vlan->get<std::string>()) : "";
    // An empty VLAN and "0" both mean untagged: only the port itself is added.
    if (v.empty() || v == "0") continue;
    auto comma = v.find(',');
    std::string t1 = v.substr(0, comma);
    out.insert(c + "." + t1);
    // Port "eth1" with VLAN "100,200" adds eth1, eth1.100 and eth.100.200; the double-tagged name
    // keeps only the first three characters of the port.
    if (comma != std::string::npos) out.insert(c.substr(0, 3) + "." + t1 + "." + v.substr(comma + 1));
  }
  return out;
}

qel::Result<std::set<std::string>> UplinkDevicesOfLineFile(const std::string& path) {
  auto text = qel::util::ReadFile(path);
  if (!text) return qel::Fail(text.error().text);
  auto devs = UplinkDevicesOfLineList(*text);
  // The path is put in front because LookUpUplinks joins the errors of two files into one text.
  if (!devs) return qel::Fail(fmt::format("{}: {}", path, devs.error().text));
  return devs;
}

const char* UplinkSourceName(UplinkSource s) {
  switch (s) {
    case UplinkSource::Daemon: return "the daemon";
    case UplinkSource::LineFile: return "the line file";
    case UplinkSource::LastGood: return "the last-good line file";
    case UplinkSource::None: break;
  }
  // Reached for None, and for a value outside the enumeration.
  return "nothing";
}

// Tries the sources in order of trust and takes the first that answers; only the daemon's answer
// is joined with another source. An empty set from a source is still an answer, so it ends the
// search.
UplinkView LookUpUplinks(const UplinkReaders& readers) {
  UplinkView v;
  // Read even when the daemon answers, since its devices are then added to the daemon's.
  auto file = UplinkDevicesOfLineFile(readers.LineFile);
  // An unset reader counts as a daemon that cannot tell, so the files are still tried.
  auto daemon = readers.Daemon ? readers.Daemon() : qel::Result<std::set<std::string>>(qel::Fail("no daemon"));
  if (daemon) {
    // The lines the daemon runs; a file it has not taken yet (just written
    // by the network script) adds its devices.
    v.From = UplinkSource::Daemon;
    v.Devices = std::move(*daemon);
    if (file) v.Devices.insert(file->begin(), file->end());
    return v;
  }
  if (file) {
    v.From = UplinkSource::LineFile;
    v.Devices = std::move(*file);
    return v;
  }
  // Read only after both the daemon and the current file have failed.
  auto good = UplinkDevicesOfLineFile(readers.LastGoodFile);
  if (good) {
    v.From = UplinkSource::LastGood;
    v.Devices = std::move(*good);
    return v;
  }
  // From keeps its default None here, which is what makes UplinkGate fail closed.
  v.Why = fmt::format("{}; {}; {}", daemon.error().text, file.error().text, good.error().text);
  return v;
}

// Each call updates the memory that the next one relies on, and nothing here locks it, so calls
// must not overlap. Links are matched by index because a name can change while the device stays
// the same.
std::set<unsigned> UplinkGate::Served(const std::map<unsigned, std::string>& links, const UplinkView& view) {
  std::set<unsigned> out;
  // Devices gone: their indexes go with them.
  std::erase_if(line_indexes_, [&](auto& e) { return !links.count(e.first); });
  // An index that comes back later belongs to a new device, which must not inherit the clearance
  // of the old one.
  std::erase_if(known_clear_, [&](unsigned i) { return !links.count(i); });
  if (allow_all_) {
    for (auto& [index, name] : links) out.insert(index);
    return out;
  }
  // Without a readable view both memories stay as they are, apart from vanished devices. An empty
  // but readable view is different: it clears the refusals kept by index.
  const bool readable = view.From != UplinkSource::None;
  if (readable) {
    // A line device seen under its index keeps that index refused while a
    // line names that device, whatever the index is called now.
    std::erase_if(line_indexes_, [&](auto& e) { return !view.Devices.count(e.second); });
    // Say eth1 has index 3 and a line names it, so 3 is remembered as eth1. Renamed to lan9, the
    // device is no longer found by name, but index 3 stays refused until no line names eth1.
    for (auto& [index, name] : links)
      if (view.Devices.count(name)) line_indexes_[index] = name;
  }
  for (auto& [index, name] : links) {
    // These two tests hold for every look, readable or not; the view can only narrow the result
    // further, except for "lo" when nothing is readable.
    bool serve = !IsLineDevice(name) && !line_indexes_.count(index);
    if (readable) serve = serve && !view.Devices.count(name);
    // Fail closed: loopback and what was served while the lines were known.
    else serve = name == "lo" || (serve && known_clear_.count(index));
    if (serve) out.insert(index);
  }
  // Updated only by a readable look. A device that first appears while the lines are unknown is
  // therefore not served until a look succeeds, and a long outage does not wear the memory away.
  if (readable) known_clear_ = out;
  return out;
}

namespace {

// "scheme://authority" of an origin or URL in lower case, without a path
// and without the scheme's default port; empty when it has no such form.
std::string OriginOf(std::string_view url) {
  auto sep = url.find("://");
  // Also covers the Origin value "null", which has no "://" and so becomes empty.
  if (sep == std::string_view::npos || sep == 0) return "";
  std::string scheme = Lower(std::string(url.substr(0, sep)));
  std::string_view rest = url.substr(sep + 3);
  std::string auth = Lower(std::string(rest.substr(0, rest.find_first_of("/?#"))));
  if (auth.empty()) return "";
  if (scheme == "http" && auth.ends_with(":80")) auth.resize(auth.size() - 3);
  if (scheme == "https" && auth.ends_with(":443")) auth.resize(auth.size() - 4);
  return scheme + "://" + auth;
}

// The authority a request was sent to, as its Host header names it.
std::string HostAuthority(const Request& req) {
  std::string host = Lower(TrimSpace(req.Header("host")));
  // OriginOf drops the same port, so both sides of the later comparison have one form. Another
  // port stays: "box:5678" is kept whole.
  if (host.ends_with(":80")) host.resize(host.size() - 3);
  return host;
}

// The host part of an authority ("[v6]", "a.b.c.d" or a name).
std::string HostPart(const std::string& auth) {
  // The colons inside a bracketed address are no port separators, so it is cut after the bracket:
  // "[v6]:5678" gives "[v6]". Without a closing bracket find returns npos, npos + 1 wraps to 0,
  // and the result is empty.
  if (auth.starts_with("[")) return auth.substr(0, auth.find(']') + 1);
  // "box:5678" gives "box"; without a colon rfind returns npos and the whole text is kept.
  return auth.substr(0, auth.rfind(':'));
}

bool IsAddressLiteral(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. Only success is of interest;
  // the bytes are not used.
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

}  // namespace

// Checks in turn the name the box was reached by, the Origin, the browser's fetch mark and last
// the Referer. The order matters, since an Origin settles the question before the weaker signs are
// looked at.
std::optional<std::string> CrossSiteRefusal(const Request& req, const std::vector<std::string>& allowed_origins) {
  const std::string host = HostAuthority(req);
  std::vector<std::string> listed;
  for (auto& o : allowed_origins) {
    // Configured entries get the same form as request headers, so case, a trailing slash or a
    // default port do not matter. Entries that are no origin are dropped, so listed never holds an
    // empty string.
    std::string n = OriginOf(TrimSpace(o));
    if (!n.empty()) listed.push_back(n);
  }
  auto is_listed = [&](const std::string& origin) {
    return std::find(listed.begin(), listed.end(), origin) != listed.end();
  };
  // A page of another site whose name was made to point at the box (DNS
  // rebinding) sends its own name: a browser reaches the box by address, or
  // by a name of a listed origin. Tools send none of a browser's headers.
  const bool browser = req.headers.count("origin") || req.headers.count("sec-fetch-site") ||
                       req.headers.count("referer");
  if (browser && !host.empty()) {
    std::string h = HostPart(host);
    bool named = std::any_of(listed.begin(), listed.end(),
                             [&](const std::string& o) { return HostPart(o.substr(o.find("://") + 3)) == h; });
    if (!IsAddressLiteral(h) && h != "localhost" && !named)
      return fmt::format("the box is reached by its address, not by the name {}", h);
  }
  const std::string fetch_site = Lower(TrimSpace(req.Header("sec-fetch-site")));
  auto origin_header = req.headers.find("origin");
  if (origin_header != req.headers.end()) {
    std::string origin = OriginOf(TrimSpace(origin_header->second));
    // Answered before the fetch mark is looked at, since a listed page is usually cross-site and
    // would otherwise be refused.
    if (!origin.empty() && is_listed(origin)) return std::nullopt;
    bool own = !origin.empty() && origin == "http://" + host;
    if (!own || fetch_site == "cross-site" || fetch_site == "same-site")
      return fmt::format("request from another web page (origin {})", TrimSpace(origin_header->second));
    return std::nullopt;
  }
  // No Origin: a tool, the address bar, or a plain load (an image, a link)
  // from another page, which browsers mark as such.
  if (fetch_site == "cross-site" || fetch_site == "same-site")
    return fmt::format("request from another web page (sec-fetch-site {})", fetch_site);
  std::string referer = TrimSpace(req.Header("referer"));
  // The Referer counts only when the browser sent no fetch mark; "same-origin" or "none" has
  // already settled it.
  if (fetch_site.empty() && !referer.empty()) {
    std::string from = OriginOf(referer);
    // A Referer that is no URL gives an empty origin, which matches neither side, so it is refused
    // and quoted as it came.
    if (from != "http://" + host && !is_listed(from))
      return fmt::format("request from another web page (referer {})", from.empty() ? referer : from);
  }
  return std::nullopt;
}

// Callers may pass an empty target or empty functions; they are filled in here so that handlers
// can use them without a test. Calling an empty std::function would throw.
LocalHttpServer::LocalHttpServer(Settings settings) : settings_(std::move(settings)) {
  if (settings_.PingTarget.empty()) settings_.PingTarget = DefaultPingTarget();
  if (!settings_.Run) settings_.Run = RunArgvWithTimeout;
  if (!settings_.Now) settings_.Now = [] { return std::time(nullptr); };
}

// Background tasks hold a pointer to this object, so it must outlive them. This can take as long
// as a running network script.
LocalHttpServer::~LocalHttpServer() { WaitBackground(); }

void LocalHttpServer::StartBackground(std::function<void()> fn) {
  {
    std::lock_guard lk(bg_mu_);
    // Counted before the thread exists, so a WaitBackground called right after cannot miss the
    // task.
    ++bg_running_;
  }
  std::thread([this, fn = std::move(fn)] {
    // fn must not throw: an exception that leaves a thread ends the process.
    fn();
    // Held through notify_all, so that a waiting destructor cannot go on and destroy bg_cv_ before
    // the notification is made.
    std::lock_guard lk(bg_mu_);
    --bg_running_;
    bg_cv_.notify_all();
  }).detach();
}

void LocalHttpServer::WaitBackground() {
  std::unique_lock lk(bg_mu_);
  bg_cv_.wait(lk, [this] { return bg_running_ == 0; });
}

// The Daemon reader captures this, so the returned readers must not be used after the server is
// gone.
UplinkReaders LocalHttpServer::UplinkSources() const {
  UplinkReaders r;
  r.LineFile = settings_.LineConfigFile;
  r.LastGoodFile = settings_.LastGoodLineConfigFile;
  r.Daemon = [this] {
    // The shorter bound wins, so a long DaemonTimeout set for the lines view does not hold up a
    // look at the devices.
    return ReadDaemonLineDevices(settings_.DaemonSocket, std::min(settings_.DaemonTimeout, DAEMON_DEVICES_TIMEOUT));
  };
  return r;
}

// The order of the tests is part of the rules: static files and the version are answered before
// the cross-site check, all other routes after it. A known path asked with another method ends in
// the 404 at the bottom.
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

  // Everything below reads or changes the box: other web pages are refused.
  const bool api = req.path.starts_with("/api/") && (req.method == "POST" || req.method == "OPTIONS");
  // The two adb switches are GET requests that change the box, so they are checked along with the
  // API. Preflights are checked too, so an origin that is not listed gets 403 here and no CORS
  // headers.
  if (api || (get && (req.path == "/start_adbd" || req.path == "/stop_adbd"))) {
    if (auto why = CrossSiteRefusal(req, settings_.AllowedOrigins)) {
      Log().Errorf("refused {} {}: {}", req.method, req.path, *why);
      return Text(403, fmt::format("forbidden: {}; the console serves its own page and tools that send no Origin "
                                   "header",
                                   *why));
    }
  }
  if (req.method == "OPTIONS" && api) return Preflight(req);
  if (get && req.path == "/start_adbd") return StartAdb(req);
  if (get && req.path == "/stop_adbd") return StopAdb();

  if (req.method == "POST" && req.path.starts_with("/api/")) {
    Response r;
    // An unknown path under /api/ sets this to false and falls through to the plain 404, without
    // the CORS headers.
    bool found = true;
    if (req.path == "/api/device-info") r = DeviceInfo(req);
    else if (req.path == "/api/ping-nic") r = PingNic(req);
    else if (req.path == "/api/get-log") r = GetLog();
    else if (req.path == "/api/verify-component") r = VerifyComponents();
    else if (req.path == "/api/config-net") r = ConfigNet(req);
    else if (req.path == "/api/lines") r = Lines();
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

// A browser's question before a request with a JSON body from a listed
// origin. A page on a public site asking to reach the private network is
// never granted.
Response LocalHttpServer::Preflight(const Request& req) {
  // Refused even for a listed origin, which has already passed the check in Handle.
  if (!req.Header("access-control-request-private-network").empty())
    return Text(403, "forbidden: private network access is not granted");
  Response r = Text(204, "");
  auto cors = CorsHeaders();
  std::erase_if(r.headers, [](auto& h) { return h.first == "Content-Type"; });
  r.headers.insert(r.headers.begin(), cors.begin(), cors.end());
  return r;
}

Response LocalHttpServer::Version() { return Text(200, VERSION_TEXT); }

Response LocalHttpServer::StartAdb(const Request& req) {
  // A missing code becomes "", which can never equal the 16 characters of a real one.
  auto it = req.query.find("code");
  std::string code = it == req.query.end() ? "" : it->second;
  // Read on each request, so a replaced secret file counts at once. The reason for a refusal goes
  // only to the log; the client sees the same answer as for a wrong code.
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

// The outcome of the commands is dropped, so the answer is 200 in each case.
Response LocalHttpServer::StopAdb() {
  (void)EnableAdbd("0");
  return Text(200, "");
}

qel::Result<> LocalHttpServer::EnableAdbd(const std::string& value) {
  // Both are run: the setting and the property each switch adbd on some boxes.
  auto a = settings_.Run({"/system/bin/settings", "put", "global", "adb_enabled", value}, std::chrono::seconds(30));
  auto b = settings_.Run({"setprop", "persist.internet.adb.enable", value}, std::chrono::seconds(30));
  // One success is enough, since a box may know only one of the two commands. They run one after
  // the other, so the worst case is two timeouts of 30 s.
  if (a.Ok() || b.Ok()) return {};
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
  // Hands on the configured runner, so a replaced one also sees the commands of the device report.
  src.Run = settings_.Run;
  auto info = getDeviceInfo(settings_.Workspace, TrimSpace(tab), src);
  Response r;
  r.body = ToJson(info).dump();
  return r;
}

// A ping that fails is still answered with 200, its error output as the body, so the client has to
// read the text to tell. Only a body that cannot be decoded gives 400.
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
  // Must come before the "--" below, or ping would take "-I" for a destination. Without a nic the
  // system's routing picks the device.
  if (!nic.empty()) argv.insert(argv.end(), {"-I", nic});
  // "--" ends the options: a target such as "-f" stays the destination.
  argv.insert(argv.end(), {"--", target});
  auto res = settings_.Run(argv, PING_TIMEOUT);
  if (res.Ok()) return Text(200, res.out);
  Log().Errorf("ping failed, {}", ErrorText(res));
  return Text(200, res.err);
}

Response LocalHttpServer::GetLog() {
  // Taken from the environment on each request, not from Settings.Workspace, which the device
  // report uses.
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
  // Gives one line of text per program and never stops the handler, so a broken first program does
  // not hide the result of the second.
  auto check = [&](const std::string& label, const std::string& file, std::vector<std::string> args) {
    std::string path = JoinPath(bin, file);
    struct stat st {};
    // Looked up before the run so that a missing program is reported as not found rather than as a
    // failed run.
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) return fmt::format("check {} error: {} not found", label, path);
      return fmt::format("check {} error: stat {} failed, {}", label, path, ErrnoText(err));
    }
    // The program's own path has to be argv[0]; the caller passes only the arguments behind it.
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

// The lines view, made from the daemon's lines view. When the daemon
// cannot tell, the answer says why: {"error": text}. A few requests are
// served at once and those of the same second share one read of the
// daemon; more are told to come back.
Response LocalHttpServer::Lines() {
  auto fail = [](int status, const std::string& why) {
    Response r;
    r.status = status;
    // Error texts may hold bytes that are not UTF-8; the replace handler swaps them out where dump
    // would otherwise throw.
    r.body = nlohmann::json{{"error", why}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
  };
  // fetch_add returns the count before this request: with a limit of 4, the fifth request gets 4
  // and is turned away. It has been counted already, so it must take itself off again.
  if (lines_busy_.fetch_add(1) >= LINES_VIEW_CONCURRENCY) {
    --lines_busy_;
    Response r = fail(503, "the lines view is busy, asked by many at once; try again in a moment");
    r.headers.emplace_back("Retry-After", "1");
    return r;
  }
  // Gives the place back on every way out below, exceptions included. It is set up only after the
  // refusal above, which lowers the count itself.
  struct Leave {
    std::atomic<unsigned>& n;
    ~Leave() { --n; }
  } leave{lines_busy_};
  // Held during the read of the daemon: requests that arrive meanwhile wait here and then find the
  // fresh answer instead of asking again.
  std::lock_guard lk(lines_mu_);
  const auto now = std::chrono::steady_clock::now();
  // Failures are kept as well, so a daemon that is down is not asked again by every request within
  // the reuse time.
  if (lines_last_ && now - lines_at_ < LINES_VIEW_REUSE) return *lines_last_;
  Response r;
  auto body = ReadDaemon(settings_.DaemonSocket, DAEMON_LINES_PATH, settings_.DaemonTimeout);
  auto view = body ? LinesViewJson(*body) : qel::Result<std::string>(qel::Fail(body.error().text));
  if (view) {
    r.body = std::move(*view);
  } else {
    Log().Errorf("lines view: {}", view.error().text);
    r = fail(502, view.error().text);
  }
  lines_last_ = r;
  // Taken after the read, so a slow daemon does not use up the time in which the answer may be
  // reused.
  lines_at_ = std::chrono::steady_clock::now();
  return r;
}

qel::util::CmdResult LocalHttpServer::RunNetconf(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {NETCONF_SCRIPT_NAME};
  argv.insert(argv.end(), args.begin(), args.end());
  // One lock for checks and applying runs, so two scripts never run at once through this server. A
  // check may therefore wait until an applying run ends, for up to NETCONF_SCRIPT_TIMEOUT.
  std::lock_guard lk(configNetLock);
  return settings_.Run(argv, NETCONF_SCRIPT_TIMEOUT);
}

// Works in two steps: the script first runs with "-check" while the client waits, and only if that
// succeeds is the real change arranged for after the answer. The client thus learns the result of
// the check, not of the change.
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
  // Mode is not in this list, so "dhcp " with a space is an unsupported mode. The password is
  // trimmed like the rest and loses spaces at its ends.
  for (std::string* f : {&c.Nic, &c.StaticIP, &c.StaticGW, &c.StaticDns, &c.DhcpDns, &c.PppoeAccount,
                         &c.PppoePassword, &c.PppoeVlan}) {
    *f = TrimSpace(*f);
  }
  auto check_args = ConfigNetArgs(c, true);
  if (!check_args) return Text(400, "unsupport mode");
  auto res = RunNetconf(*check_args);
  // The script's own error output goes to the client, since it says which value was rejected.
  if (!res.Ok()) {
    Log().Debugf("check failed, {}", ErrorText(res));
    return Text(400, TrimSpace(res.err) + "\n");
  }
  Response r = Text(200, TrimSpace(res.out));
  // Safe to dereference without a test: the mode was accepted for the check, and the flag does not
  // affect whether there is a result.
  auto apply_args = *ConfigNetArgs(c, false);
  // Applying may cut the very connection the answer travels on, so it starts once the answer is
  // out, on a thread of its own. The arguments are copied because the request is gone by then. The
  // lock is not held between check and change, so another request's script may run in between.
  r.after = [this, apply_args] {
    StartBackground([this, apply_args] { (void)RunNetconf(apply_args); });
  };
  return r;
}

Response LocalHttpServer::Static(const Request& req) {
  // Relies on Handle having matched the "/admin/" prefix; "/admin/js/app.js" is looked up as
  // "js/app.js".
  std::string rel = req.path.substr(std::string_view("/admin/").size());
  // The bare "/admin/", also the target of the redirect from "/admin", shows the start page.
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
