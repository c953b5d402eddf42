// PPPoE sessions: units, the process list, the options files, the session
// lifecycle, the ip-up/redial events and the reconnect policy.
#include "hostnet/ppp.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "common/connectivity.h"
#include "hostnet/realtree.h"
#include "util/logvalue.h"
#include "util/text.h"
#include "util/io.h"
#include "util/counters.h"

namespace qel::hostnet {

using eventqueue::Event;
using statetree::NetDevAttrs;
using statetree::NodePtr;

namespace {

// The whole text must be a number: "12" gives 12, while "12a", " 12" and an empty text are
// refused. A leading minus is accepted, so callers that need a unit number check the sign
// themselves. After a refusal out may have been written, since "12a" stores 12 before the tail is
// noticed.
bool ParseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// True for an empty string as well; ReadPppdProcesses therefore tests for emptiness before it asks
// here.
bool OnlyQuestionMarks(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '?'; });
}

std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The comparison includes the end of the text, so that a trailing comma yields a last empty
  // piece: "ppp0," gives "ppp0" and "". An empty text gives one empty piece, and it is up to the
  // caller to reject such names.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<ProcessEntry> ReadProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    int pid = 0;
    // Entries of /proc that are not plain numbers are no processes.
    if (!ParseInt(e->d_name, pid)) continue;
    auto raw = util::ReadFile(fmt::format("/proc/{}/cmdline", pid));
    if (!raw || raw->empty()) continue;  // gone, or a kernel thread
    out.push_back({pid, SplitCmdline(*raw)});
  }
  closedir(dir);
  // The order by pid matters to ParsePppdProcessList: when two processes claim the same unit, the
  // later entry, here the one with the higher pid, is kept.
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.Pid < b.Pid; });
  return out;
}

// Directories are tried in the order given, and the first one holding a match ends the search,
// even if a later directory has a name that sorts lower. Sorting applies only within one directory
// tree.
std::optional<std::string> FindFileRecursive(const std::vector<std::string>& dirs, const std::string& prefix) {
  namespace fs = std::filesystem;
  for (const auto& d : dirs) {
    // Every match of the directory, then the first by name: the order in
    // which the file system lists entries is no order at all.
    std::optional<std::string> first;
    std::error_code ec;
    fs::recursive_directory_iterator it(d, fs::directory_options::skip_permission_denied, ec);
    // A directory that is missing or can not be opened is passed over, not reported.
    if (ec) continue;
    // An error in the middle of a walk ends it for this directory, but a match found up to then
    // still counts.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().filename().string().starts_with(prefix)) {
        std::error_code sec;
        std::string path = it->path().string();
        if (!it->is_directory(sec) && (!first || path < *first)) first = std::move(path);
      }
    }
    if (first) return first;
  }
  return std::nullopt;
}

Result<> EnsureSymlinkOnHost(const std::string& path, const std::string& target) {
  std::error_code ec;
  auto current = std::filesystem::read_symlink(path, ec);
  // A link that already points at the target is left alone. Whatever else is at the path, a plain
  // file or a link elsewhere, is removed and replaced by a new link.
  if (!ec && current == target) return {};
  std::filesystem::remove(path, ec);
  if (::symlink(target.c_str(), path.c_str()) != 0) return Fail(std::strerror(errno));
  return {};
}

Result<> WriteSecretFileOnHost(const std::string& path, const std::string& content) {
  auto dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("can not create " + dir.string() + ": " + ec.message());
  // The mode is set on each call, since create_directories does not touch a directory that exists
  // already. It comes before the write, so the directory is closed to other users by the time the
  // secret is in it.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail("can not protect " + dir.string() + ": " + std::strerror(errno));
  // A file left by someone else keeps its mode on replacement: start afresh.
  std::filesystem::remove(path, ec);
  return util::WriteFileAtomic(path, content, 0600);
}

}  // namespace

// The order is a preference: on a system with both, the plugin under /usr/lib64 is taken and
// /usr/lib is not searched.
std::vector<std::string> DefaultPluginDirs() { return {"/usr/lib64", "/usr/lib", "/lib64", "/lib"}; }

// The functions that act on the real machine. PppManager takes them one by one for those members
// its options leave empty, so a caller can replace a single one and keep the rest.
PppSystem PppSystem::Host() {
  PppSystem s;
  s.Run = [](const std::vector<std::string>& argv) {
    // The timeout bounds each external command, so that a hanging systemctl can not hold a unit
    // job, or the caller of a synchronous start, for ever.
    return util::RunArgv(argv, {.timeout = PPP_CMD_TIMEOUT});
  };
  s.Processes = ReadProcesses;
  s.EnsureSymlink = EnsureSymlinkOnHost;
  s.ReadFile = [](const std::string& p) { return util::ReadFile(p); };
  s.WriteSecretFile = WriteSecretFileOnHost;
  s.RemoveFile = [](const std::string& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  };
  s.FindFile = FindFileRecursive;
  s.Sysctlw = SysctlOps::System().Write;
  s.SaveStatus = SaveDeviceRuntimeStatus;
  s.RemoveStatus = RemoveDeviceRuntimeStatus;
  s.LocalHour = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_hour;
  };
  s.WallNow = [] { return std::chrono::system_clock::now(); };
  s.HoldoffJitter = [] {
    // One generator for each thread, seeded at its first use, so no lock is needed. Both ends of
    // the range are included; HoldoffOf relies on PPP_HOLDOFF_JITTER being the largest value.
    static thread_local std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, PPP_HOLDOFF_JITTER)(gen);
  };
  return s;
}

// --- pure parts ---

Result<int> UnitOfPppDevice(std::string_view device) {
  int n = 0;
  // The sign check is needed because ParseInt takes "-1": "ppp-1" would otherwise become unit -1.
  // A bare "ppp" fails in ParseInt, as its rest is empty.
  if (!device.starts_with("ppp") || !ParseInt(device.substr(3), n) || n < 0) return Fail("bad ppp device name");
  return n;
}

std::string PppUnitName(std::string_view device) { return fmt::format(PPP_UNIT_FORMAT, device); }
std::string PppProgramPath(int unit) { return fmt::format(PPP_PROGRAM_FORMAT, unit); }
std::string PppOptionsPath(const std::string& dir, int unit) { return fmt::format("{}/qel-ppp{}.options", dir, unit); }

// systemd expands variables in the command line of a unit, and "$$" stands for one dollar sign
// there. A user name "a$b" is passed as "a$$b" and reaches pppd as "a$b".
std::string SystemdExecWord(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

std::vector<std::string> PppdCommandLine(const PppdParams& p, const std::string& program, const std::string& plugin,
                                         const std::string& optionsFile, int holdoff) {
  const std::string device = fmt::format("ppp{}", p.Unit);
  // The program is the link of this unit, not pppd itself. ParsePppdProcess later recognises the
  // process by the "pppd" at the start of that name and by the "rp-pppoe" in the plugin's path.
  std::vector<std::string> a = {program, "ipparam", device, "linkname", device, "plugin", plugin};
  // Empty names add no option. ParsePppdProcess then reads back an empty string, which equals the
  // parameter when StartUnit compares the two.
  if (!p.PppoeAC.empty()) a.insert(a.end(), {"rp_pppoe_ac", p.PppoeAC});
  if (!p.PppoeService.empty()) a.insert(a.end(), {"rp_pppoe_service", p.PppoeService});
  // The words "unit", "user" and "nic-" are read back from the process list by ParsePppdProcess,
  // so their spelling must change in both places. "persist" with "maxfail 0" lets pppd redial
  // without limit, waiting the hold-off between tries; "nodetach" keeps it in the foreground under
  // its unit. Echo requests every 30 s with 10 failures allowed mean that a silent peer is given
  // up after about 300 s.
  a.insert(a.end(), {"rp_pppoe_verbose", "1", "nic-" + p.Carrier, "unit", std::to_string(p.Unit), "mtu", "1480",
                     "mru", "1480", "noipdefault", "noauth", "default-asyncmap", "hide-password", "nodetach",
                     "noaccomp", "nodeflate", "nopcomp", "novj", "novjccomp", "persist", "maxfail", "0", "user",
                     p.User, "file", optionsFile, "lcp-echo-interval", "30", "lcp-echo-failure", "10", "holdoff",
                     std::to_string(holdoff)});
  if (p.EnableIPv6) a.insert(a.end(), {"+ipv6", "ipv6cp-use-ipaddr"});
  std::vector<std::string> argv = {"systemd-run", "--unit", PppUnitName(device)};
  // Escaping covers the words systemd will run, not the arguments of systemd-run in front of them.
  for (const auto& word : a) argv.push_back(SystemdExecWord(word));
  return argv;
}

// Words are joined without quoting, so the result is for reading: an argument with a space in it
// can not be told from two arguments.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string QuotePppWord(std::string_view value) {
  std::string out = "\"";
  // The byte has to be unsigned: as a signed char, the bytes of a UTF-8 letter would be negative,
  // fall below 0x20 and be escaped as control characters.
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Always three octal digits, because the reader takes up to three. A tab followed by the
      // digit 1 becomes \0111, read as \011 and then "1"; a shorter \11 would swallow the digit.
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Both values are quoted, so blanks and '#' in a password stay part of it. ParsePppOptions must be
// able to read this text back, as the file is where the password of a running session is looked
// up.
std::string FormatPppOptions(const std::string& user, const std::string& password) {
  return "# Written by qel-networkd; read by pppd with its file option.\nuser " + QuotePppWord(user) +
         "\npassword " + QuotePppWord(password) + "\n";
}

namespace {

// The words of an options text the way pppd reads them: blanks separate
// words, '#' starts a comment outside quotes, single or double quotes group,
// and a backslash escapes (octal \ooo, \xhh, \n, \t, \r, \s, \b, \f and the
// character itself otherwise).
Result<std::vector<std::string>> OptionWords(std::string_view t) {
  std::vector<std::string> words;
  size_t i = 0;
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < t.size()) {
    if (isBlank(t[i])) {
      ++i;
      continue;
    }
    // Tested only where a new word would begin: "ab#c" is a single word, whereas "ab #c" is the
    // word "ab" and a comment.
    if (t[i] == '#') {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    std::string w;
    // Holds the quote character that is open, or 0. The other kind of quote is an ordinary
    // character meanwhile, so "it's" in double quotes needs no escape.
    char quote = 0;
    while (i < t.size()) {
      char c = t[i];
      if (!quote && isBlank(c)) break;
      ++i;
      // A closing quote does not end the word: ab"c d"e is read as one word, "abc de". It also
      // means that an empty pair of quotes yields an empty word and not nothing.
      if (quote && c == quote) {
        quote = 0;
        continue;
      }
      if (!quote && (c == '"' || c == '\'')) {
        quote = c;
        continue;
      }
      if (c != '\\') {
        w += c;
        continue;
      }
      if (i >= t.size()) return Fail("options: backslash at the end");
      char e = t[i++];
      if (e >= '0' && e <= '7') {
        int v = e - '0';
        // At most two more digits after the first. For \011 the value goes 0, then 0*8+1 = 1, then
        // 1*8+1 = 9, a tab.
        for (int k = 0; k < 2 && i < t.size() && t[i] >= '0' && t[i] <= '7'; ++k) v = v * 8 + (t[i++] - '0');
        w += static_cast<char>(v);
      } else if (e == 'x') {
        int v = 0, k = 0;
        // At most two hex digits: \x41 gives 4*16+1 = 65, the letter A, and a third digit would
        // belong to the text again.
        for (; k < 2 && i < t.size() && std::isxdigit(static_cast<unsigned char>(t[i])); ++k) {
          char h = t[i++];
          v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
        }
        w += static_cast<char>(v);
      } else if (e == '\n') {
        // line continuation
      } else {
        switch (e) {
          case 'n': w += '\n'; break;
          case 't': w += '\t'; break;
          case 'r': w += '\r'; break;
          case 's': w += ' '; break;
          case 'b': w += '\b'; break;
          case 'f': w += '\f'; break;
          default: w += e;
        }
      }
    }
    if (quote) return Fail("options: unterminated quote");
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace

Result<PppCredentials> ParsePppOptions(std::string_view text) {
  auto words = OptionWords(text);
  if (!words) return std::unexpected(words.error());
  PppCredentials c;
  // A keyword needs a word after it, so one standing last is ignored. Taking the value also steps
  // over it, which keeps values from being read as keywords: the words user, password, password, x
  // give the user "password" and the password "x". A later entry replaces an earlier one.
  for (size_t i = 0; i + 1 < words->size(); ++i) {
    if ((*words)[i] == "user") c.User = (*words)[++i];
    else if ((*words)[i] == "password") c.Password = (*words)[++i];
  }
  return c;
}

// The kernel separates the arguments by NUL bytes, so blanks inside an argument survive the split.
std::vector<std::string> SplitCmdline(std::string_view raw) {
  std::vector<std::string> out;
  for (auto arg : util::SplitAt(raw, '\0')) out.emplace_back(arg);
  return out;
}

// Reverses PppdCommandLine: it reads the session's parameters from the arguments of a running
// pppd. No value means that the process is not a PPPoE pppd with a readable unit number.
std::optional<PppdProcessInfo> ParsePppdProcess(const ProcessEntry& proc) {
  const auto& a = proc.Args;
  if (a.empty()) return std::nullopt;
  // The program itself must be a pppd (the per-line link "pppd-N" or pppd):
  // a systemd-run, an editor or a grep naming the same words is not one.
  std::string_view prog = a[0];
  if (auto slash = prog.rfind('/'); slash != std::string_view::npos) prog = prog.substr(slash + 1);
  if (!prog.starts_with("pppd")) return std::nullopt;
  if (std::none_of(a.begin() + 1, a.end(), [](const std::string& w) { return w.find("rp-pppoe") != std::string::npos; }))
    return std::nullopt;
  PppdProcessInfo info;
  info.Pid = proc.Pid;
  bool haveUnit = false;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a[i];
    const bool hasNext = i + 1 < a.size();
    if (w == "unit") {
      // A process whose unit can not be read is dropped altogether, since the unit is the key
      // under which the map keeps it.
      if (!hasNext || !ParseInt(a[i + 1], info.Unit)) return std::nullopt;
      haveUnit = true;
      ++i;
    } else if (w == "user" && hasNext) {
      // The index moves past the value here and in the branches below, so that a user called
      // "unit" or "+ipv6" is not mistaken for an option.
      info.User = a[++i];
    } else if (w == "password" && hasNext) {
      info.Password = a[++i];
    } else if (w == "rp_pppoe_ac" && hasNext) {
      info.PppoeAC = a[++i];
    } else if (w == "rp_pppoe_service" && hasNext) {
      info.PppoeService = a[++i];
    } else if (w == "+ipv6") {
      info.EnableIPv6 = true;
    } else if (w.starts_with("nic-")) {
      // The name follows the four characters of "nic-": "nic-eth0" gives "eth0", which
      // BackendDeviceOfPpp looks up as a link.
      info.BackendNic = w.substr(4);
    }
  }
  if (!haveUnit) return std::nullopt;
  return info;
}

PppdProcessMap ParsePppdProcessList(const std::vector<ProcessEntry>& procs) {
  PppdProcessMap out;
  for (const auto& p : procs) {
    // For two processes of the same unit the later one in the list wins.
    if (auto info = ParsePppdProcess(p)) out[info->Unit] = std::move(*info);
  }
  return out;
}

// Decides which sessions a redial request means, using only the functions passed in, and collects
// a warning for each name it turns down. A rejected name does not stop the others: "ppp0,eth1"
// still selects ppp0 if that is a wanted session.
RedialSelection SelectRedial(std::string_view text, const std::vector<std::string>& desiredLeaves,
                             const std::function<bool(const std::string&)>& desired,
                             const std::function<bool(const std::string&)>& session,
                             const std::function<std::optional<bool>(const std::string&)>& realHasV4) {
  RedialSelection s;
  auto invalid = [&](const std::string& name) {
    s.Warnings.push_back(fmt::format("device [{}] is invalid", util::LogValue(name)));
  };
  if (text == "all" || text == "bad") {
    for (const auto& d : desiredLeaves) {
      if (!session(d)) {
        invalid(d);
        continue;
      }
      if (text == "all") {
        // With "bad", a line is taken when its real device has no IPv4 address and also when there
        // is no real device to ask; with "all", the address does not matter.
        s.Devices.push_back(d);
      } else if (auto v4 = realHasV4(d); !v4 || !*v4) {
        s.Devices.push_back(d);
      }
    }
  } else if (!text.empty()) {
    for (const auto& name : SplitComma(text)) {
      // The order of the tests decides which warning appears: a wrong prefix first, then a name
      // that is not wanted, then a wanted line that is not a session. An empty piece from a
      // doubled comma fails the first test.
      if (!name.starts_with("ppp")) {
        invalid(name);
      } else if (!desired(name)) {
        s.Warnings.push_back(fmt::format("device [{}] is not is desired tree", util::LogValue(name)));
      } else if (!session(name)) {
        invalid(name);
      } else {
        s.Devices.push_back(name);
      }
    }
  } else {
    s.Warnings.push_back("redial device is invalid");
  }
  return s;
}

// The wait doubles with each redial made before: with a unit of 60 s, count 0 gives 60 s, count 1
// gives 120 s and count 3 gives 480 s.
util::Clock::time_point NextRedialTime(util::Clock::time_point now, int count, std::chrono::seconds unit) {
  if (count >= 64) return now;
  // Waits are capped at a hundred years, so that the clock does not wrap.
  constexpr int64_t maxSeconds = int64_t{100} * 365 * 24 * 3600;
  int64_t seconds = unit.count();
  // Doubling stops as soon as the cap of 3,153,600,000 s is reached, so the product stays far
  // inside 64 bits. It may overshoot the cap by one step, which the minimum below trims.
  for (int i = 0; i < count && seconds < maxSeconds; ++i) seconds *= 2;
  seconds = std::min(seconds, maxSeconds);
  return now + std::chrono::duration_cast<util::Clock::duration>(std::chrono::seconds(seconds));
}

// Shrinks or stretches the policy's three times by declaring how long a minute lasts. With a
// minute of 6 s, 600 s become 600*6/60 = 60 s. The multiplication comes first to keep precision;
// the division still rounds down, so 30 s with a minute of 1 s become 0.
PppOptions ScaledReconnectPolicy(PppOptions opts, std::chrono::seconds minute) {
  auto scale = [&](std::chrono::seconds real) { return real * minute.count() / 60; };
  opts.CheckInterval = scale(RECONNECT_CHECK_INTERVAL);
  opts.NoConnLimit = scale(RECONNECT_NO_CONN_LIMIT);
  opts.BackoffUnit = scale(RECONNECT_BACKOFF_UNIT);
  return opts;
}

// --- the manager ---

PppManager::PppManager(PppOptions opts) : opts_(std::move(opts)) {
  PppSystem host = PppSystem::Host();
  // Only empty members are filled, so functions given by the caller stay. A member added to
  // PppSystem needs a line below as well as one in Host(), or calling it when the caller left it
  // empty throws.
  auto fill = [](auto& f, auto& def) {
    if (!f) f = def;
  };
  fill(opts_.Sys.Run, host.Run);
  fill(opts_.Sys.Processes, host.Processes);
  fill(opts_.Sys.EnsureSymlink, host.EnsureSymlink);
  fill(opts_.Sys.ReadFile, host.ReadFile);
  fill(opts_.Sys.WriteSecretFile, host.WriteSecretFile);
  fill(opts_.Sys.RemoveFile, host.RemoveFile);
  fill(opts_.Sys.FindFile, host.FindFile);
  fill(opts_.Sys.Sysctlw, host.Sysctlw);
  fill(opts_.Sys.SaveStatus, host.SaveStatus);
  fill(opts_.Sys.RemoveStatus, host.RemoveStatus);
  fill(opts_.Sys.LocalHour, host.LocalHour);
  fill(opts_.Sys.WallNow, host.WallNow);
  fill(opts_.Sys.HoldoffJitter, host.HoldoffJitter);
  if (!opts_.Clock) opts_.Clock = util::DefaultClock();
}

PppManager::~PppManager() {
  // Assigning an empty thread asks the old one to stop and joins it, so no further checks are
  // posted from here on.
  trigger_ = {};
  // Must be set before the tasks are reset: a job waiting in Deliver for room in the queue leaves
  // its loop only on this flag, and the reset below would otherwise wait for it without end.
  stopping_ = true;
  tasks_.reset();  // waits for a running unit job
}

// Null until OnStart has run, which is why users of the context check it first.
std::shared_ptr<appctx::AppContext> PppManager::Ctx() const { return ctx_; }

void PppManager::Post(Event ev) {
  ev.From = HOSTNET_NAME;
  auto ctx = Ctx();
  // Without a queue the event is dropped silently; when the queue refuses it, it is lost with a
  // warning. Deliver is the path for what must not be lost.
  if (!ctx || !ctx->Queue) return;
  if (auto r = ctx->Queue->PushEvent(std::move(ev)); !r) logger_.Warnf("{}", r.error().text);
}

// Entry point for the events this module handles. The ones carrying a device or a redial text are
// ignored when their data is not a string.
void PppManager::Notify(HostNet& net, const Event& ev) {
  const std::string& t = ev.Type;
  if (t == eventqueue::EVENT_START) {
    OnStart(net);
  } else if (t == eventqueue::EVENT_PPP_IP_UP) {
    if (const auto* d = eventqueue::EventData<std::string>(ev)) OnPppIpUp(*d);
  } else if (t == eventqueue::EVENT_PPP_REDIAL) {
    if (const auto* d = eventqueue::EventData<std::string>(ev)) OnPppRedial(*d);
  } else if (t == eventqueue::EVENT_CHECK_RECONNECT) {
    OnCheckReconnect();
  }
}

void PppManager::OnStart(HostNet& net) {
  // The methods that need links or trees depend on this and the context being set; before the
  // start event they give up with an error or do nothing.
  net_ = &net;
  ctx_ = net.Context();
  auto ctx = Ctx();
  if (ctx && ctx->ApiService) {
    // The handlers registered here only count, log and post events. The trees and the session maps
    // are left to the event handlers, so nothing is dialled within an API call.
    ctx->ApiService->RegisterSimpleHandler("/hostnet/ppp_ipup", [this](const api::Request& r) { return ApiPppIpUp(r); });
    ctx->ApiService->RegisterSimpleHandler("/hostnet/ppp_ipdown",
                                           [this](const api::Request& r) { return ApiPppIpDown(r); });
    ctx->ApiService->RegisterSimpleHandler("/hostnet/ppp_redial",
                                           [this](const api::Request& r) { return ApiPppRedial(r); });
  }
  // A second start event finds the thread running and leaves it alone.
  if (opts_.StartTrigger && !trigger_.joinable()) {
    trigger_ = std::jthread([this](std::stop_token st) { ReconnectTrigger(st); });
  }
}

// This thread only posts the check, and the work is done when the event is handled, so the redial
// records need no lock. The loop ends when the sleep reports false.
void PppManager::ReconnectTrigger(std::stop_token st) {
  while (opts_.Clock->SleepFor(opts_.CheckInterval, st)) {
    Post({.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_CHECK_RECONNECT});
  }
}

// --- process list ---

std::optional<PppdProcessMap> PppManager::GetPppdProcessInfo() {
  return ReadPppdProcesses(opts_.Sys, logger_, opts_.OptionsDir);
}

// Works on its arguments alone and not on the manager's cached facts, because StartUnit also calls
// it from a job thread. No value means that no PPPoE pppd was found.
std::optional<PppdProcessMap> PppManager::ReadPppdProcesses(const PppSystem& sys, const log::Logger& logger,
                                                            const std::string& optionsDir) {
  PppdProcessMap m = ParsePppdProcessList(sys.Processes());
  if (m.empty()) {
    logger.Errorf("can not list pppd process: {}", "no pppd process running");
    return std::nullopt;
  }
  for (auto& [unit, info] : m) {
    // A password is taken from the command line only if it is really there. When it is absent or
    // shown as question marks, the options file written by StartUnit supplies it.
    if (!info.Password.empty() && !OnlyQuestionMarks(info.Password)) continue;
    auto text = sys.ReadFile(PppOptionsPath(optionsDir, unit));
    // A session without an options file keeps what its command line told, so its password may stay
    // empty or masked.
    if (!text) continue;
    auto creds = ParsePppOptions(*text);
    if (!creds) {
      logger.Errorf("can not read the options file of qel-ppp{}: {}", unit, creds.error().text);
      continue;
    }
    info.Password = creds->Password;
    // The file's user name takes precedence, as it belongs to the same entry as the password; an
    // empty one does not erase the name from the command line.
    if (!creds->User.empty()) info.User = creds->User;
    logger.Debugf("password of qel-ppp{}.service taken from its options file", unit);
  }
  return m;
}

// --- attributes ---

AttrsRead PppManager::NetDevAttrsFromPpp(const std::string& device) {
  auto now = opts_.Clock->Now();
  // The process list is reused for a second, so that a pass over many sessions reads /proc once
  // and not once for each device. Code that starts or stops a unit resets the facts instead of
  // waiting for them to expire.
  if (!facts_ || now - factsAt_ > std::chrono::seconds(1)) {
    facts_ = GetPppdProcessInfo();
    factsAt_ = now;
  }
  AttrsRead out = NetDevAttrsFromPpp(device, facts_);
  // Remembers that the session had an address. ChangePPP needs this to tell a line that dropped
  // from one that is still dialling for the first time.
  if (!out.Err && !out.Attrs.IPv4Addrs.empty()) seenUp_.insert(device);
  return out;
}

// Combines the link's attributes with the parameters of its pppd. An error leaves Attrs partly
// filled, so callers check Err before they use it. Passing no facts forces a new reading of the
// process list.
AttrsRead PppManager::NetDevAttrsFromPpp(const std::string& device, const std::optional<PppdProcessMap>& facts) {
  if (!net_) return AttrsRead{.Err = Error{"PPPoE sessions are not started"}};
  AttrsRead out = net_->NetDevAttrsFromLink(device);
  if (out.Err) return out;
  out.Attrs.IPv4Method = statetree::IPGET_IPCP;
  auto unit = UnitOfPppDevice(device);
  if (!unit) {
    out.Err = Error{fmt::format("bad ppp device name: {}", device)};
    return out;
  }
  std::optional<PppdProcessMap> fresh;
  // Points at either the caller's facts or the fresh ones, which avoids copying the map.
  const std::optional<PppdProcessMap>* use = &facts;
  if (!facts) {
    fresh = GetPppdProcessInfo();
    use = &fresh;
  }
  const PppdProcessInfo* rec = nullptr;
  if (*use) {
    auto it = (*use)->find(*unit);
    if (it != (*use)->end()) rec = &it->second;
  }
  // A ppp link without a matching pppd is an error, not a session with empty credentials: those
  // would look like a changed configuration.
  if (!rec) {
    out.Err = Error{fmt::format("can not find pppd for: {}", device)};
    return out;
  }
  out.Attrs.User = rec->User;
  out.Attrs.Pass = rec->Password;
  out.Attrs.PppoeAC = rec->PppoeAC;
  out.Attrs.PppoeService = rec->PppoeService;
  out.Attrs.IPv6Method = rec->EnableIPv6 ? statetree::IPGET_IPCP : statetree::IPGET_NONE;
  return out;
}

// Finds the lower device through the "nic-" word of the session's pppd and shares the one-second
// process list with NetDevAttrsFromPpp. Any gap on the way, from a bad name to a missing link,
// gives no value.
std::optional<netlink::Link> PppManager::BackendDeviceOfPpp(const std::string& device) {
  if (!net_) return std::nullopt;
  auto unit = UnitOfPppDevice(device);
  if (!unit) return std::nullopt;
  auto now = opts_.Clock->Now();
  if (!facts_ || now - factsAt_ > std::chrono::seconds(1)) {
    facts_ = GetPppdProcessInfo();
    factsAt_ = now;
  }
  if (!facts_) return std::nullopt;
  auto it = facts_->find(*unit);
  if (it == facts_->end() || it->second.BackendNic.empty()) return std::nullopt;
  auto link = net_->Nl().LinkByName(it->second.BackendNic);
  if (!link) return std::nullopt;
  return *link;
}

// --- units ---

std::optional<std::string> PppManager::PluginCache::Find(const PppSystem& sys, const std::vector<std::string>& dirs) {
  // The lock is held during the search, so jobs starting at the same time wait for one walk of the
  // library directories instead of each making their own.
  std::lock_guard lk(mu_);
  // Only a success is remembered. After a miss the next start searches again, so a plugin
  // installed later is found without a restart.
  if (!path_) path_ = sys.FindFile(dirs, PPPOE_PLUGIN_PREFIX);
  return path_;
}

std::optional<std::string> PppManager::PluginCache::Cached() const {
  std::lock_guard lk(mu_);
  return path_;
}

PppManager::StartPlan PppManager::PrepareStart(const PppdParams& p) {
  logger_.Infof("Start pppd service for: ppp{}", p.Unit);
  // The hold-off is drawn once, before the job, because the same number goes into pppd's arguments
  // and, after a successful start, into holdoffs_. A fixed value in the options replaces base and
  // jitter.
  return StartPlan{.Params = p, .Holdoff = opts_.Holdoff ? *opts_.Holdoff : PPP_HOLDOFF + opts_.Sys.HoldoffJitter()};
}

// The recorded time only moves forward. If a drop has set it to 130, a start noted at 100 leaves
// 130 in place; callers that want an earlier time erase the entry first.
void PppManager::NoteDialStart(const std::string& device, util::Clock::time_point at) {
  auto [it, added] = dialStarted_.try_emplace(device, at);
  if (!added && it->second < at) it->second = at;
}

std::chrono::seconds PppManager::HoldoffOf(const std::string& device) const {
  if (auto it = holdoffs_.find(device); it != holdoffs_.end()) return std::chrono::seconds(it->second);
  // For a session whose hold-off is not known, the longest one possible is assumed, so the daemon
  // does not restart it while pppd is still waiting.
  return std::chrono::seconds(opts_.Holdoff ? *opts_.Holdoff : PPP_HOLDOFF + PPP_HOLDOFF_JITTER);
}

Result<std::string> PppManager::FindPlugin(const UnitEnv& env) {
  auto path = env.Plugin->Find(env.Sys, env.PluginDirs);
  if (!path) return Fail("fail to run pppd service: can not find the rp-pppoe.so file in system");
  return *path;
}

// True means that a new unit was started, false that a running one was kept. Callers record the
// plan's hold-off only for true, as a kept pppd runs with its own.
Result<bool> PppManager::StartUnit(const UnitEnv& env, const log::Logger& logger, const StartPlan& plan) {
  // The plugin is looked for first, so a missing one is reported before a running unit is touched.
  auto plugin = FindPlugin(env);
  if (!plugin) return std::unexpected(plugin.error());
  const PppSystem& sys = env.Sys;
  const std::string& optionsDir = env.OptionsDir;
  const PppdParams& p = plan.Params;
  const std::string device = fmt::format("ppp{}", p.Unit);
  const std::string unitName = PppUnitName(device);
  if (sys.Run({"systemctl", "is-active", unitName}).Ok()) {
    auto facts = ReadPppdProcesses(sys, logger, optionsDir);
    const PppdProcessInfo* rec = nullptr;
    if (facts) {
      auto it = facts->find(p.Unit);
      if (it != facts->end()) rec = &it->second;
    }
    // An active unit without a readable process record is left running, as there is nothing to
    // compare. Otherwise one difference in credentials, IPv6 or the PPPoE names is enough to stop
    // it.
    if (!rec || (rec->User == p.User && rec->Password == p.Password && rec->EnableIPv6 == p.EnableIPv6 &&
                 rec->PppoeAC == p.PppoeAC && rec->PppoeService == p.PppoeService)) {
      logger.Infof("The service {} is already running..., skip start again", unitName);
      return false;
    }
    logger.Infof("stop service {}: its parameters changed", unitName);
    (void)sys.Run({"systemctl", "stop", unitName});
  }
  // A failed unit stays loaded under its name and would keep systemd-run from using that name
  // again. The result is ignored, because usually there is no failed unit to clear.
  logger.Infof("reset-failed {}", unitName);
  (void)sys.Run({"systemctl", "reset-failed", unitName});
  const std::string program = PppProgramPath(p.Unit);
  // Link and options file must both be in place before systemd-run, as the new process is started
  // through the one and reads the other at once.
  if (auto r = sys.EnsureSymlink(program, PPPD_PATH); !r) {
    logger.Errorf("Can not create symlink: {}, {}", program, r.error().text);
    return std::unexpected(r.error());
  }
  const std::string optionsFile = PppOptionsPath(optionsDir, p.Unit);
  if (auto r = sys.WriteSecretFile(optionsFile, FormatPppOptions(p.User, p.Password)); !r) {
    logger.Errorf("can not write the options file of {}: {}", unitName, r.error().text);
    return std::unexpected(r.error());
  }
  // The arguments carry the path of the options file, not the password, so neither the log line
  // nor the process list shows it.
  auto argv = PppdCommandLine(p, program, *plugin, optionsFile, plan.Holdoff);
  logger.Infof("run: {}", util::LogCommand(argv));
  auto res = sys.Run(argv);
  if (!res.Ok()) {
    // A command that could not be run has an error; one that ran and failed has only its exit
    // status. Its error output is appended in both cases.
    std::string why = res.error ? res.error->text : "exit status " + std::to_string(res.status);
    if (!res.err.empty()) why += ": " + util::TrimSpace(res.err);
    return Fail(why);
  }
  return true;
}

Result<> PppManager::StopUnit(const UnitEnv& env, const log::Logger& logger, const std::string& device) {
  const PppSystem& sys = env.Sys;
  const std::string unitName = PppUnitName(device);
  logger.Infof("stop service {}", unitName);
  // A transient unit is gone once it has stopped: systemd then answers
  // reset-failed (and stop, when pppd had ended already) with "not loaded".
  // That is the state asked for, not a failure.
  auto failed = [](const util::CmdResult& r) { return !r.Ok() && !r.err.contains("not loaded"); };
  // Both commands run even if the first fails, and the first error is the one reported.
  std::optional<Error> first;
  auto stop = sys.Run({"systemctl", "stop", unitName});
  if (failed(stop)) first = stop.error.value_or(Error{"systemctl stop failed"});
  logger.Infof("reset-failed {}", unitName);
  auto reset = sys.Run({"systemctl", "reset-failed", unitName});
  if (failed(reset) && !first) first = reset.error.value_or(Error{"systemctl reset-failed failed"});
  if (first) return std::unexpected(*first);
  // The options file goes only after a clean stop. If pppd may still be running, its file stays,
  // since ReadPppdProcesses takes the password from it.
  if (auto unit = UnitOfPppDevice(device)) sys.RemoveFile(PppOptionsPath(env.OptionsDir, *unit));
  return {};
}

Result<> PppManager::RunPppdService(const PppdParams& p) {
  auto plan = PrepareStart(p);
  // Dropped before the start and once more after it, because the process list differs from then on
  // and a cached one would describe the old session.
  facts_.reset();
  auto r = StartUnit(Env(), logger_, plan);
  facts_.reset();
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<> PppManager::StopPppdServiceByName(const std::string& device) {
  facts_.reset();
  return StopUnit(Env(), logger_, device);
}

bool PppManager::UnitBusy(int unit) const {
  auto it = inFlight_.find(unit);
  return it != inFlight_.end() && it->second > 0;
}

// Splits a unit operation in two: work runs the slow commands, on a task thread if possible, and
// returns a second function that applies the outcome to the manager's state in the event queue.
// Only that second part may touch the maps, the cached facts and the trees.
void PppManager::SubmitUnitJob(int unit, std::function<std::function<void()>()> work) {
  // In this mode both halves run before the call returns, and no unit is ever marked busy.
  if (opts_.InlineUnitJobs) {
    if (auto then = work()) then();
    return;
  }
  if (!tasks_) tasks_ = std::make_unique<util::KeyedTasks>(opts_.UnitThreads);
  auto ctx = Ctx();
  std::shared_ptr<eventqueue::EventQueue> queue = ctx ? ctx->Queue : nullptr;
  if (!queue) {
    // Nothing to come back to: the calls run, their outcome goes nowhere.
    tasks_->Submit(unit, [work = std::move(work)] { (void)work(); });
    return;
  }
  // Busy until the outcome has been applied, not only until the job ends: a
  // pass whose change was queued while the job ran must still find the line
  // busy when the job has ended but its outcome waits in the queue.
  ++inFlight_[unit];
  // The outcome can still sit in the queue when the manager is destroyed. The expired check must
  // come before anything that uses this.
  std::weak_ptr<int> life = life_;
  tasks_->Submit(unit, [this, unit, work = std::move(work), queue, life] {
    auto then = work();
    Deliver(queue, [this, unit, then = std::move(then), life] {
      if (life.expired()) return;
      // The count falls before the outcome is applied, so a follow-up such as the start in
      // RecreatePpp is counted as a job of its own. It is a count and not a flag because removal
      // and recreation submit jobs without asking UnitBusy.
      if (auto it = inFlight_.find(unit); it != inFlight_.end() && --it->second <= 0) inFlight_.erase(it);
      if (then) then();
    });
  });
}

// Keeps trying until the queue has room, since a lost outcome would leave the unit busy for good.
// It blocks the job's thread in steps of 20 ms, warns once, and gives up only when the manager is
// being destroyed.
void PppManager::Deliver(const std::shared_ptr<eventqueue::EventQueue>& queue, std::function<void()> fn) {
  bool told = false;
  while (!stopping_) {
    // Built anew for each try with a copy of fn, because the push takes the event by move.
    Event ev{.From = HOSTNET_NAME, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_RUN_IN_QUEUE, .Data = fn};
    if (queue->PushEvent(std::move(ev))) return;
    if (!told) {
      logger_.Warnf("the event queue is full, the outcome of a pppd unit call waits for room");
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Asks the kernel, not the real tree, which may lag behind. A failed query counts as no address,
// so ChangePPP then goes on with its restart.
bool PppManager::LinkHasIPv4(const std::string& device) const {
  if (!net_) return false;
  auto link = net_->Nl().LinkByName(device);
  if (!link) return false;
  auto addrs = net_->Nl().ListAddrs(AF_INET, link->index);
  return addrs && std::any_of(addrs->begin(), addrs->end(),
                              [&](const netlink::Addr& a) { return a.family == AF_INET && a.ifindex == link->index; });
}

// --- lifecycle ---

std::optional<netlink::Link> PppManager::CarrierLink(const NodePtr& desired) const {
  // Callers must have checked net_. The parent has to exist both in the real tree and in the
  // kernel; otherwise there is nothing to dial on and no value is returned.
  auto ctx = Ctx();
  auto parent = desired->Parent();
  NodePtr realParent = parent && ctx && ctx->RealTree ? ctx->RealTree->FindNodeByName(parent->Name()) : nullptr;
  if (!realParent) {
    logger_.Errorf("can not find parent node dev in real tree: {}", parent ? parent->Name() : desired->Name());
    return std::nullopt;
  }
  auto link = net_->Nl().LinkByName(realParent->Name());
  if (!link) {
    logger_.Errorf("can not find parent link dev in system: {}", realParent->Name());
    return std::nullopt;
  }
  return *link;
}

PppdParams PppManager::DialParams(const statetree::NetDevAttrs& attrs, const netlink::Link& carrier) {
  return {.Unit = attrs.Number,
          .Carrier = carrier.name,
          .User = attrs.User,
          .Password = attrs.Pass,
          .PppoeAC = attrs.PppoeAC,
          .PppoeService = attrs.PppoeService,
          .EnableIPv6 = attrs.IPv6Method == statetree::IPGET_IPCP};
}

void PppManager::CreatePpp(const NodePtr& desired) {
  if (!desired || !net_) return;
  // A unit with a job under way is left to that job. StartSession has no such check, as
  // RecreatePpp calls it right after its own stop.
  if (auto attrs = desired->AttrsView(); attrs && UnitBusy(attrs->Number)) {
    logger_.Infof("{} is being started or stopped, skip", PppUnitName(desired->Name()));
    return;
  }
  StartSession(desired);
}

void PppManager::StartSession(const NodePtr& desired) {
  logger_.Infof("Create PPP device: {}", desired->Name());
  auto link = CarrierLink(desired);
  if (!link) return;
  // The "default" setting applies to interfaces created later, so it has to precede the dial that
  // creates the ppp device. A failure is logged and the dial goes on.
  if (auto r = opts_.Sys.Sysctlw("net.ipv6.conf.default.disable_ipv6", "0"); !r)
    logger_.Errorf("{}", r.error().text);
  auto attrs = desired->AttrsView();
  if (!attrs) return;
  util::CountPpp(attrs->Number, util::PppCounter::Dials);
  facts_.reset();
  // The job gets copies of the environment, the plan and the name, so it does not read the desired
  // node, which may change while the commands run.
  SubmitUnitJob(attrs->Number, [this, clock = opts_.Clock, env = Env(), plan = PrepareStart(DialParams(*attrs, *link)),
                                name = desired->Name()] {
    auto r = StartUnit(env, logger_, plan);
    // pppd dials from here on, whenever the outcome is applied.
    const auto ended = clock->Now();
    return std::function<void()>([this, r, name, ended, holdoff = plan.Holdoff] {
      facts_.reset();
      if (!r) {
        logger_.Errorf("can not start pppd service: {}", r.error().text);
        return;
      }
      NoteDialStart(name, ended);
      // A unit found running has a hold-off this daemon does not know; a
      // unit started anew begins with a dial, not with a dropped session.
      if (*r) {
        holdoffs_[name] = holdoff;
        seenUp_.erase(name);
      }
    });
  });
}

// Restarts a session whose wanted settings differ from the real ones. Most of the code decides
// when not to: a restart drops the line, so a session that is busy, dialling, waiting for its
// hold-off or up again by now is left alone.
void PppManager::ChangePPP(const NodePtr& desired, statetree::NodeAttrsMask mask) {
  if (!desired || !net_) return;
  logger_.Infof("Change desired config changing to device: {}", desired->Name());
  constexpr auto connBits = statetree::NETDEV_ATTR_MASK_IPV4CONNECTED | statetree::NETDEV_ATTR_MASK_IPV6CONNECTED;
  // The two connectivity bits tell whether the line reaches anything, which is no setting a
  // restart could apply. OnCheckReconnect deals with those.
  if ((mask & ~connBits) == 0) {
    logger_.Debugf("ChangeMask say no any thing changed, skip");
    return;
  }
  auto ctx = Ctx();
  if (!ctx || !ctx->RealTree) return;
  const std::string& name = desired->Name();
  NodePtr real = ctx->RealTree->FindNodeByName(name);
  if (!real) {
    logger_.Errorf("can not find dev [{}] in real device", name);
    return;
  }
  auto attrs = desired->AttrsView();
  if (!attrs) return;
  if (UnitBusy(attrs->Number)) {
    logger_.Infof("{} is being started or stopped, skip", PppUnitName(name));
    return;
  }
  // A session without an address that was started a moment ago is still
  // dialling: restarting it would only begin the dial again. So is one that
  // was up and dropped: pppd dials it again itself once its hold-off is over.
  if ((mask & ~connBits) == statetree::NETDEV_ATTR_MASK_IPV4) {
    const auto now = opts_.Clock->Now();
    // The erase makes this branch run once for each drop; later passes go by the time noted here.
    // With a hold-off of 30 s and a drop seen at 100, the dial is expected at 130. A pass at 110
    // computes -20 and skips, and with a grace of 60 s a restart becomes possible from 190 on.
    if (seenUp_.erase(name) > 0) {
      const auto holdoff = HoldoffOf(name);
      NoteDialStart(name, now + holdoff);
      logger_.Infof("[{}] lost its IPv4 address: pppd dials it again after its hold-off of {}s, skip", name,
                    holdoff.count());
      return;
    }
    auto it = dialStarted_.find(name);
    if (it != dialStarted_.end()) {
      auto since = std::chrono::duration_cast<std::chrono::seconds>(now - it->second);
      if (since < opts_.DialGrace) {
        // Negative while the expected dial still lies ahead, that is, during the hold-off.
        if (since.count() < 0) {
          logger_.Infof("[{}] has no IPv4 address, pppd dials it again in {}s, skip", name, -since.count());
        } else {
          logger_.Infof("[{}] has no IPv4 address yet, dialling for {}s, skip", name, since.count());
        }
        return;
      }
    }
  }
  if (!net_->Nl().LinkByName(name)) {
    logger_.Errorf("can not find dev [{}]", name);
    return;
  }
  // The pass saw the session before IPCP finished: an address that the
  // kernel has by now makes the restart a dropped line.
  if ((mask & ~connBits) == statetree::NETDEV_ATTR_MASK_IPV4 && LinkHasIPv4(name)) {
    logger_.Infof("[{}] has an IPv4 address by now, skip", name);
    return;
  }
  auto link = CarrierLink(desired);
  if (!link) return;
  facts_.reset();
  SubmitUnitJob(attrs->Number, [this, clock = opts_.Clock, env = Env(), plan = PrepareStart(DialParams(*attrs, *link)),
                                name] {
    // Nothing is stopped when the session could not be started again.
    Result<> stopped;
    Result<bool> started;
    if (auto plugin = FindPlugin(env); !plugin) {
      started = std::unexpected(plugin.error());
    } else {
      stopped = StopUnit(env, logger_, name);
      // After a failed stop the start is not tried, and started keeps its initial value; the
      // outcome below returns on the stop error before looking at it.
      if (stopped) started = StartUnit(env, logger_, plan);
    }
    const auto ended = clock->Now();
    return std::function<void()>([this, stopped, started, name, ended, holdoff = plan.Holdoff] {
      facts_.reset();
      if (!stopped) {
        logger_.Errorf("can not stop pppd service: {}", stopped.error().text);
        return;
      }
      // The old session is gone at this point, so what was known about its address and hold-off no
      // longer applies, even if the new start failed.
      seenUp_.erase(name);
      holdoffs_.erase(name);
      if (!started) {
        dialStarted_.erase(name);
        logger_.Errorf("can not restart pppd service: {}", started.error().text);
        return;
      }
      // Erased first because NoteDialStart does not go back in time: a dial expected after a
      // hold-off would otherwise outlive the restart.
      dialStarted_.erase(name);
      NoteDialStart(name, ended);
      if (*started) holdoffs_[name] = holdoff;
      // Read without the cached facts, so that the real tree gets the parameters of the pppd just
      // started and the next comparison does not find the old ones.
      AttrsRead fresh = NetDevAttrsFromPpp(name, std::nullopt);
      if (fresh.Err) {
        logger_.Errorf("Get attributes from link failed: {}", fresh.Err->text);
        return;
      }
      auto ctx = Ctx();
      NodePtr real = ctx && ctx->RealTree ? ctx->RealTree->FindNodeByName(name) : nullptr;
      if (real) ctx->RealTree->ChangeNodeAttrs(real, fresh.Attrs, HOSTNET_NAME);
    });
  });
}

void PppManager::RemovePpp(const NodePtr& real, RemoveDone done) {
  // Each path ends here once. With a callback the result goes to the caller, success included;
  // without one only failures are logged.
  auto report = [this](const RemoveDone& done, const std::string& name, const Result<>& r) {
    if (done) {
      done(r);
    } else if (!r) {
      logger_.Errorf("can not remove device [{}]: {}", name, r.error().text);
    }
  };
  if (!real) return report(done, "", Fail("no node"));
  logger_.Infof("Remove Ppp device: {}", real->Name());
  // Devices on top of the session would lose their parent, so it is not removed while it has any.
  if (real->HasChildren()) {
    return report(done, real->Name(),
                  Fail(fmt::format("ignore remove the device: {}, it has children devices", real->Name())));
  }
  const std::string name = real->Name();
  auto unit = UnitOfPppDevice(name);
  facts_.reset();
  // A name without a valid unit number gets the key -1, which all such names share.
  SubmitUnitJob(unit ? *unit : -1, [this, env = Env(), name, done, report] {
    auto stopped = StopUnit(env, logger_, name);
    return std::function<void()>([this, stopped, name, done, report] {
      facts_.reset();
      if (!stopped) {
        report(done, name, Fail(fmt::format("can not remove the device: {}, {}", name, stopped.error().text)));
        return;
      }
      dialStarted_.erase(name);
      holdoffs_.erase(name);
      seenUp_.erase(name);
      auto ctx = Ctx();
      NodePtr node = ctx && ctx->RealTree ? ctx->RealTree->FindNodeByName(name) : nullptr;
      // The node is dropped only when the kernel no longer has the link, so the tree does not lose
      // a device that still exists.
      if (net_ && node && !net_->Nl().LinkByName(name)) (void)ctx->RealTree->RemoveNode(node, HOSTNET_NAME);
      opts_.Sys.RemoveStatus(name);
      report(done, name, {});
    });
  });
}

void PppManager::RecreatePpp(const NodePtr& desired) {
  if (!desired) return;
  // Only a session is recreated: for any other line, "qel-<name>" is no
  // unit to stop, and the start would dial on the line's parent.
  if (auto a = desired->AttrsView(); !a || a->Type != statetree::NETDEV_PPPOE) {
    logger_.Warnf("device [{}] is invalid", desired->Name());
    return;
  }
  if (desired->HasChildren()) {
    logger_.Errorf("ignore remove the device: {}, it has children devices", desired->Name());
    return;
  }
  // The name is copied because the node may be gone from the tree by the time the stop has
  // finished; the outcome looks it up again.
  const std::string name = desired->Name();
  auto unit = UnitOfPppDevice(name);
  facts_.reset();
  SubmitUnitJob(unit ? *unit : -1, [this, env = Env(), name] {
    auto stopped = StopUnit(env, logger_, name);
    return std::function<void()>([this, stopped, name] {
      facts_.reset();
      if (!stopped) {
        logger_.Errorf("can not remove the device: {}, {}", name, stopped.error().text);
        return;
      }
      opts_.Sys.RemoveStatus(name);
      seenUp_.erase(name);
      holdoffs_.erase(name);
      // Still wanted? The start queues behind the stop's own bookkeeping.
      auto ctx = Ctx();
      NodePtr want = ctx && ctx->DesireTree ? ctx->DesireTree->FindNodeByName(name) : nullptr;
      // StartSession and not CreatePpp: with another job pending for this unit, CreatePpp would
      // skip, and the session just stopped would stay down.
      if (want && net_) StartSession(want);
    });
  });
}

// --- events ---

void PppManager::OnPppIpUp(const std::string& device) {
  if (!device.starts_with("ppp")) {
    logger_.Warnf("invalid ppp ip_up event: device [{}] is invalid", util::LogValue(device));
    return;
  }
  auto ctx = Ctx();
  NodePtr real = ctx && ctx->RealTree ? ctx->RealTree->FindNodeByName(device) : nullptr;
  if (!real) {
    logger_.Warnf("invalid ppp ip_up event: device [{}] is not in real tree", util::LogValue(device));
    return;
  }
  // The process list may have been read before this session came up, so it is dropped and read
  // again.
  facts_.reset();
  AttrsRead r = NetDevAttrsFromPpp(device, std::nullopt);
  if (r.Err) {
    logger_.Errorf("Get attributes from link failed: {}", r.Err->text);
    return;
  }
  // Noted here without waiting for the next attribute pass, so a line that comes up and soon drops
  // is still treated as dropped and not as dialling.
  seenUp_.insert(device);
  // Wall-clock time, since the status is saved outside the process, where a reading of the
  // daemon's own clock would mean nothing.
  r.Attrs.RuntimeStatus.UpTime = opts_.Sys.WallNow();
  if (auto s = opts_.Sys.SaveStatus(device, r.Attrs.RuntimeStatus); !s)
    logger_.Errorf("can not save runtime status of {}: {}", device, s.error().text);
  ctx->RealTree->ChangeNodeAttrs(real, r.Attrs, HOSTNET_NAME);
}

void PppManager::OnPppRedial(const std::string& text) {
  logger_.Infof("redial lines: {}", util::LogValue(text));
  auto ctx = Ctx();
  if (!ctx || !ctx->DesireTree) return;
  std::vector<std::string> leaves;
  for (const auto& n : ctx->DesireTree->GetLeaves()) leaves.push_back(n->Name());
  auto sel = SelectRedial(
      text, leaves, [&](const std::string& n) { return ctx->DesireTree->FindNodeByName(n) != nullptr; },
      [&](const std::string& n) {
        NodePtr d = ctx->DesireTree->FindNodeByName(n);
        auto a = d ? d->AttrsView() : nullptr;
        return a && a->Type == statetree::NETDEV_PPPOE;
      },
      [&](const std::string& n) -> std::optional<bool> {
        NodePtr r = ctx->RealTree ? ctx->RealTree->FindNodeByName(n) : nullptr;
        // No value, unlike false, says that the device does not exist. SelectRedial counts both as
        // bad.
        if (!r) return std::nullopt;
        auto a = r->AttrsView();
        return a && !a->IPv4Addrs.empty();
      });
  for (const auto& w : sel.Warnings) logger_.Warnf("{}", w);
  for (const auto& d : sel.Devices) {
    if (auto n = ctx->DesireTree->FindNodeByName(d)) RecreatePpp(n);
  }
}

void PppManager::OnCheckReconnect() {
  // Every check made within that hour clears the records, so a back-off built up during the day
  // does not carry over into the next.
  if (opts_.Sys.LocalHour() == RECONNECT_RESET_HOUR) {
    logger_.Infof("reset redial recoreds in midnight");
    lineRedials_.clear();
  }
  auto ctx = Ctx();
  if (!ctx || !ctx->RealTree || !ctx->DesireTree) return;
  const auto now = opts_.Clock->Now();
  for (const auto& real : ctx->RealTree->GetLeaves()) {
    const std::string& name = real->Name();
    if (!name.starts_with("ppp")) continue;
    NodePtr want = ctx->DesireTree->FindNodeByName(name);
    auto wa = want ? want->AttrsView() : nullptr;
    // Only lines whose desired configuration asks for IPv4 connectivity are watched; others may
    // stay unconnected without being redialled.
    if (!wa || !(wa->AttrsMask & statetree::NETDEV_ATTR_MASK_IPV4CONNECTED)) continue;
    auto ra = real->AttrsView();
    if (ra && ra->IPv4Connected) {
      // Forgetting the record on success starts the next outage with the shortest wait again.
      lineRedials_.erase(name);
      continue;
    }
    if (!ctx->ConnHistory) continue;
    auto down = ctx->ConnHistory->DisconnectDuration(4, name);
    // No known duration, or one up to the limit, leaves the line alone, which gives pppd time to
    // bring it back by itself.
    if (!down || *down <= opts_.NoConnLimit) continue;
    LineRedialRecord& rec = lineRedials_[name];
    if (now <= rec.NextTime) continue;
    logger_.Infof("[{}] has no connectivity for 10 mins, try redial...", name);
    // Posted and not called, so the session is handled as a separate event and not in the middle
    // of this walk over the leaves.
    Post({.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_PPP_REDIAL, .Data = name});
    rec.RedialTime = now;
    // The count is used before it is raised: with a unit of 10 minutes, the waits after the first
    // three redials are 10, 20 and 40 minutes.
    rec.NextTime = NextRedialTime(now, rec.Count, opts_.BackoffUnit);
    ++rec.Count;
  }
}

// --- control API ---

namespace {
std::string NowMillis() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}
}  // namespace

api::Reply PppManager::ApiPppIpUp(const api::Request& req) {
  auto it = req.query.find("device");
  if (it == req.query.end()) return api::Reply::Failed("device paramater is missing");
  const std::string device = it->second;
  util::CountPpp(device, util::PppCounter::Ups);
  // Two events follow from one call: this module gets the bare device name and updates the tree,
  // while the reporter gets the whole query with the time added.
  Post({.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_PPP_IP_UP, .Data = device});
  api::Query q = req.query;
  q["trig_time"] = NowMillis();
  Post({.To = eventqueue::MODULE_REPORTER, .Type = eventqueue::EVENT_PPP_IP_UP, .Data = std::move(q)});
  logger_.Infof("{} is up", util::LogValue(device));
  return api::Reply::Ok();
}

// Only counts and reports. The session's state is not touched here; the loss of the address
// reaches ChangePPP through the attributes.
api::Reply PppManager::ApiPppIpDown(const api::Request& req) {
  if (!req.query.contains("device")) return api::Reply::Failed("device paramater is missing");
  util::CountPpp(req.query.at("device"), util::PppCounter::Downs);
  api::Query q = req.query;
  q["trig_time"] = NowMillis();
  Post({.To = eventqueue::MODULE_REPORTER, .Type = eventqueue::EVENT_PPP_IP_DOWN, .Data = std::move(q)});
  return api::Reply::Ok();
}

api::Reply PppManager::ApiPppRedial(const api::Request& req) {
  auto it = req.query.find("device");
  if (it == req.query.end()) return api::Reply::Failed("device paramater is missing");
  // The text may be "all", "bad" or a list of devices, and SelectRedial judges it later. The reply
  // therefore confirms that the request was taken, not that a line was redialled.
  Post({.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_PPP_REDIAL, .Data = it->second});
  return api::Reply::Ok();
}

}  // namespace qel::hostnet
