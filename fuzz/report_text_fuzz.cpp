// Texts from outside that the reporter reads: test server answers, the dial
// unit's journal and the dial log. None may crash the parsers, and what
// they give back keeps its shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "report/conncheck.h"
#include "report/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ip = qel::report::ParsePublicAddress(text);
  if (!ip.empty() && ip.size() != 4 && ip.size() != 16) std::abort();
  (void)qel::report::FailedReasonFromJournal(text);
  for (const auto& line : qel::report::LastDialLogFromText(text)) {
    if (line.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
