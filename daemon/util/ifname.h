#pragma once
// The one rule for interface names that come from outside the kernel: line
// configurations, the rename API and every name the daemon creates.
#include <string_view>

namespace qel::util {

inline constexpr size_t IFNAME_MAX_BYTES = 15;

// 1 to 15 bytes of [A-Za-z0-9_.-], not starting with '-', not "." or "..",
// and not the loopback "lo". Such a name is safe in an argument vector, a
// udev rule, a kernel parameter path and an iptables or tc command line.
constexpr bool IsValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > IFNAME_MAX_BYTES) return false;
  if (name.front() == '-' || name == "." || name == ".." || name == "lo") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qel::util
