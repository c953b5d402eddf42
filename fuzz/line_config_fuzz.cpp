// Feeds arbitrary bytes to the line-configuration file loader: decode, tidy
// and validate, as a file read at start-up or by verify-netconf goes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netconf/config.h"
#include "netconf/desired.h"
#include "util/ifname.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    qel::log::SetLevel(qel::log::Level::Error);
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = qel::netconf::LoadLineConfigs(text);
  if (lines) {
    // A list that passed must survive a write and a read unchanged.
    auto again = qel::netconf::LoadLineConfigs(qel::netconf::EncodeLineConfigs(*lines, 1));
    if (!again || *again != *lines) __builtin_trap();
    for (const auto& l : *lines) (void)qel::netconf::LineModeString(l.GuessMode());
    // Validation refuses what the builders cannot use: a valid list always
    // builds, and every device it names can exist.
    auto trees = qel::netconf::BuildDesiredTrees(*lines, {"fuzz-machine", false});
    if (!trees) __builtin_trap();
    for (const auto* tree : {trees->Enabled.get(), trees->Disabled.get()}) {
      for (const auto& [path, attrs] : tree->DumpTree()) {
        if (path == "Host") continue;
        if (!qel::util::IsValidInterfaceName(path.substr(path.rfind('/') + 1))) __builtin_trap();
      }
    }
  }
  return 0;
}
