// libFuzzer harness: request bodies of the console's POST routes that run
// programs (ping-nic, config-net) with a runner that runs nothing, and the
// agent's box-ids file, and the daemon's status as the lines view reads it.
// Every input must give an answer, never a crash; a view made is JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/boxid.h"
#include "pkg/localapi/lines.h"
#include "pkg/localapi/localapi.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static corvane::localapi::LocalHttpServer* server = [] {
    qel::log::SetLevel(qel::log::Level::Panic);
    corvane::localapi::Settings s;
    s.AdbSecretFile = "/nonexistent";
    s.Run = [](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      qel::util::CmdResult r;
      r.status = argv.size() % 2;
      r.err = argv.back();
      return r;
    };
    return new corvane::localapi::LocalHttpServer(s);
  }();
  std::string body(reinterpret_cast<const char*>(data), size);
  for (const char* path : {"/api/ping-nic", "/api/config-net"}) {
    auto r = server->Handle({"POST", path, {}, body});
    if (r.status != 200 && r.status != 400) __builtin_trap();
    if (r.after) r.after();
  }
  server->WaitBackground();
  corvane::agent::BoxIDS ids;
  (void)ids.Parse(body);
  if (auto view = corvane::localapi::LinesViewJson(body); view && !nlohmann::json::accept(*view)) __builtin_trap();
  (void)corvane::localapi::LineDevicesOfView(body);
  return 0;
}
