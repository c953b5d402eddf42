// corvane-localapi: the installers' console of the box.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "common/logger.h"
#include "pkg/localapi/localapi.h"
#include "pkg/localapi/webfiles.h"

#ifndef QEL_CONSOLE_VERSION
#define QEL_CONSOLE_VERSION "1.0.0"
#endif
#ifndef QEL_CONSOLE_BUILD_STAMP
#define QEL_CONSOLE_BUILD_STAMP "1715169626"
#endif

namespace {

using corvane::common::Log;

// The initial values are the defaults for flags that are not given.
struct Flags {
  std::string workspace = corvane::localapi::DEFAULT_WORKSPACE;
  int port = corvane::localapi::DEFAULT_PORT;
  bool version = false;
  std::string log_level;
  std::string ping_target;
  std::string adb_secret_file = corvane::localapi::DEFAULT_ADB_SECRET_FILE;
  bool allow_line_devices = false;
  std::vector<std::string> allowed_origins;
  std::string daemon_socket = corvane::localapi::DAEMON_SOCKET_PATH;
};

// Splits at commas and spaces alike and drops empty pieces: "a, b" gives "a" and "b", and an empty
// string gives an empty list. When no separator is left, end becomes the size and start moves past
// it, which ends the loop.
std::vector<std::string> SplitList(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find_first_of(", ", start);
    if (end == std::string::npos) end = v.size();
    if (end > start) out.push_back(v.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The defaults are written out in this text, so a changed DEFAULT_ constant has to be changed here
// too.
void Usage(FILE* out) {
  std::fputs(
      "Usage of corvane-localapi:\n"
      "  -w string           workspace of the box agent (default \"/opt/.corvane\")\n"
      "  -p int              port of the HTTP server (default 5678)\n"
      "  -v                  print the version and exit\n"
      "  -log-level string   debug, error or info\n"
      "  -ping-target string target pinged when a request names none\n"
      "  -adb-secret-file string  root-only file with the adb access secret\n"
      "                      (default \"/etc/corvane-localapi/adb-secret\")\n"
      "  -allow-line-devices serve connections that arrive on an uplink (the devices of the\n"
      "                      line list, wan*, ppp*)\n"
      "  -allowed-origins string  origins (scheme://host[:port], comma-separated) of other\n"
      "                      web pages that may use the API\n"
      "  -daemon-socket string  control socket of qel-networkd, read for the line devices\n"
      "                      and the lines view\n"
      "                      (default \"/run/qel-networkd.sock\")\n",
      out);
}

// Takes just these spellings, so "tRUE" or "yes" is refused. On refusal *out keeps its value.
bool ParseBool(const std::string& v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") *out = true;
  else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") *out = false;
  else return false;
  return true;
}

// Flags as the single-dash long options installers know: "-p 80", "-p=80",
// "--p 80"; boolean flags bare or "-v=true".
bool ParseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    // Parsing ends quietly at the first argument that is not a flag, a lone "-" included; whatever
    // follows is ignored, flags too.
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Only the first "=" splits, so a value may contain more of them: "-w=a=b" sets the workspace
    // to "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Uses the value after "=" if there was one, even an empty one, and otherwise consumes the
    // next argument. It advances the loop's own i, so that argument is not parsed again as a flag.
    // The next argument is taken whatever it looks like: "-w -v" sets the workspace to "-v".
    auto take = [&](std::string* out) {
      if (!value) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
          return false;
        }
        value = argv[++i];
      }
      *out = *value;
      return true;
    };
    if (name == "h" || name == "help") {
      Usage(stdout);
      std::exit(0);
    } else if (name == "v" || name == "allow-line-devices") {
      // A boolean flag never consumes the next argument: "-v false" turns version on, and parsing
      // then stops at "false".
      bool b = true;
      if (value && !ParseBool(*value, &b)) {
        std::fprintf(stderr, "invalid boolean value \"%s\" for -%s\n", value->c_str(), name.c_str());
        return false;
      }
      (name == "v" ? f->version : f->allow_line_devices) = b;
    } else if (name == "w") {
      if (!take(&f->workspace)) return false;
    } else if (name == "p") {
      std::string v;
      if (!take(&v)) return false;
      char* end = nullptr;
      // Base 0 also accepts hex and octal: "0x50" is port 80 and "010" is port 8. The check below
      // needs the test for an empty string, because strtol reports no leftover text there;
      // trailing text as in "80a" is caught by *end, and an overflowing number is clamped far
      // outside the range. Port 0 passes.
      long p = std::strtol(v.c_str(), &end, 0);
      if (v.empty() || *end || p < 0 || p > 65535) {
        std::fprintf(stderr, "invalid value \"%s\" for flag -p\n", v.c_str());
        return false;
      }
      f->port = static_cast<int>(p);
    } else if (name == "log-level") {
      if (!take(&f->log_level)) return false;
    } else if (name == "ping-target") {
      if (!take(&f->ping_target)) return false;
    } else if (name == "adb-secret-file") {
      if (!take(&f->adb_secret_file)) return false;
    } else if (name == "daemon-socket") {
      if (!take(&f->daemon_socket)) return false;
    } else if (name == "allowed-origins") {
      std::string v;
      if (!take(&v)) return false;
      // Origins add up when the flag is repeated; for the other flags the last one wins.
      for (auto& o : SplitList(v)) f->allowed_origins.push_back(o);
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

// Exits with 2 for bad flags and 1 when startup fails; otherwise it does not return.
int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) {
    Usage(stderr);
    return 2;
  }
  // Answered ahead of the script installation, so asking for the version changes nothing on the
  // box.
  if (flags.version) {
    std::printf("%s-%s\n", QEL_CONSOLE_VERSION, QEL_CONSOLE_BUILD_STAMP);
    return 0;
  }
  // Set before the first log line below, so the chosen level applies to the startup messages as
  // well.
  corvane::common::SetLogLevel(flags.log_level);

  // A false result only skips the log line; startup goes on either way.
  if (corvane::localapi::InstallNetconfScript(corvane::localapi::NETCONF_SCRIPT_PATH,
                                              corvane::localapi::NetconfScript())) {
    Log().Infof("installed the network script {}", corvane::localapi::NETCONF_SCRIPT_PATH);
  }

  corvane::localapi::Settings settings;
  settings.Workspace = flags.workspace;
  settings.PingTarget = flags.ping_target;
  settings.AdbSecretFile = flags.adb_secret_file;
  settings.AllowLineDevices = flags.allow_line_devices;
  settings.AllowedOrigins = flags.allowed_origins;
  settings.DaemonSocket = flags.daemon_socket;
  corvane::localapi::LocalHttpServer server(std::move(settings));

  // Checked before the listener starts, so a build without the start page exits without opening
  // the port.
  if (!corvane::localapi::FindWebFile("index.html")) {
    Log().Log(qel::log::Level::Fatal, "open web: the built-in console has no index.html");
    return 1;
  }
  corvane::localapi::HttpListener listener(server);
  if (auto r = listener.Start(flags.port); !r) {
    Log().Log(qel::log::Level::Fatal, r.error().text);
    return 1;
  }
  Log().Infof("serving on :{}{}", listener.Port(),
              flags.allow_line_devices ? " (uplinks allowed)" : " (not on uplinks)");
  // pause returns after a handled signal, hence the loop: leaving main would destroy the listener
  // and the server.
  for (;;) ::pause();
}
