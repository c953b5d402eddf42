#pragma once
// A private Docker Engine for tests: dockerd with its own data root, exec
// root and socket under a temporary directory, no bridge, no iptables, no
// forwarding (run it inside the test sandbox's network namespace), and a
// local box image made by importing a tarball of busybox-static.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "util/cmd.h"
#include "util/http.h"

namespace qel::tcm::testing {

class DockerEngine {
 public:
  static constexpr const char* IMAGE = "qel-box-img:test";

  static bool Available() {
    return ::access("/usr/sbin/dockerd", X_OK) == 0 && ::access("/usr/bin/docker", X_OK) == 0 &&
           ::access("/bin/busybox", X_OK) == 0;
  }

  DockerEngine() {
    char tmpl[] = "/tmp/qel-dockerd-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~DockerEngine() {
    Stop();
    util::RunArgv({"rm", "-rf", "--one-file-system", dir_.string()});
  }

  std::string Socket() const { return (dir_ / "sock").string(); }
  std::string Host() const { return "unix://" + Socket(); }

  // Starts dockerd and waits until it answers /_ping.
  bool Start() {
    std::string cmd =
        "setsid /usr/sbin/dockerd --data-root " + (dir_ / "data").string() + " --exec-root " + (dir_ / "exec").string() +
        " --pidfile " + (dir_ / "pid").string() + " -H " + Host() +
        " --bridge=none --iptables=false --ip6tables=false --ip-masq=false --ip-forward=false"
        " --userland-proxy=false --shutdown-timeout=2 >>" + (dir_ / "log").string() + " 2>&1 </dev/null & echo $!";
    auto r = util::RunShell(cmd);
    if (!r.Ok()) return false;
    pid_ = std::atoi(r.out.c_str());
    for (int i = 0; i < 300; ++i) {
      util::HttpRequest req;
      req.Url = "http://localhost/_ping";
      req.UnixSocket = Socket();
      req.Timeout = std::chrono::milliseconds(500);
      auto p = util::HttpDo(req);
      if (p && p->Status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Stops dockerd (and its containerd) and waits for it to go.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 150 && ::kill(pid_, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
    pid_ = -1;
  }

  // Runs the docker CLI against this engine.
  util::CmdResult Docker(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    args.insert(args.begin(), {"/usr/bin/docker", "-H", Host()});
    return util::RunArgv(args, {.timeout = timeout});
  }

  // The box image: busybox-static with its applet links (but busybox itself).
  bool MakeImage() {
    auto root = dir_ / "img";
    std::filesystem::create_directories(root / "bin");
    std::filesystem::copy_file("/bin/busybox", root / "bin/busybox");
    auto list = util::RunArgv({"/bin/busybox", "--list"});
    for (const auto& name : Lines(list.out)) {
      if (name.empty() || name == "busybox") continue;
      std::error_code ec;
      std::filesystem::create_symlink("busybox", root / "bin" / name, ec);
    }
    auto tar = dir_ / "img.tar";
    if (!util::RunArgv({"tar", "-C", root.string(), "-cf", tar.string(), "."}).Ok()) return false;
    return Docker({"import", tar.string(), IMAGE}).Ok();
  }

  // Starts a box container with no network; returns its full ID.
  std::string RunBox(const std::string& name, const std::vector<std::string>& env) {
    std::vector<std::string> args{"run", "-d", "--network", "none", "--init", "--name", name};
    for (const auto& e : env) {
      args.push_back("-e");
      args.push_back(e);
    }
    args.insert(args.end(), {IMAGE, "sleep", "3600"});
    auto r = Docker(args);
    return r.Ok() ? util::TrimSpace(r.out) : "";
  }

  std::string LogTail() {
    return util::RunArgv({"tail", "-n", "30", (dir_ / "log").string()}).out;
  }

 private:
  static std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      if (nl == std::string::npos) nl = s.size();
      out.push_back(util::TrimSpace(s.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return out;
  }

  std::filesystem::path dir_;
  int pid_ = -1;
};

}  // namespace qel::tcm::testing
