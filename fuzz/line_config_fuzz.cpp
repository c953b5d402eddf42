// Feeds arbitrary bytes to the line-configuration file loader: decode, tidy
// and validate, as a file read at start-up or by verify-netconf goes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netconf/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = qel::netconf::LoadLineConfigs(text);
  if (lines) {
    // A list that passed must survive a write and a read unchanged.
    auto again = qel::netconf::LoadLineConfigs(qel::netconf::EncodeLineConfigs(*lines, 1));
    if (!again || *again != *lines) __builtin_trap();
    for (const auto& l : *lines) (void)qel::netconf::LineModeString(l.GuessMode());
  }
  return 0;
}
