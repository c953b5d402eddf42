// Feeds arbitrary bytes to the decoding of a "/netconf/config" POST body: the
// list is decoded and tidied at once, validated later on the event thread.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netconf/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto lines = qel::netconf::DecodeLineConfigs(body);
  if (!lines) return 0;
  auto tidy = qel::netconf::TidyLineConfigs(*lines);
  if (tidy.size() != lines->size()) __builtin_trap();
  (void)qel::netconf::ValidateLineConfig(tidy);
  // The compact form handed to the netconf_modifier hook decodes to the same
  // list, texts that are not UTF-8 aside.
  (void)qel::netconf::DecodeLineConfigs(qel::netconf::EncodeLineConfigs(tidy));
  return 0;
}
