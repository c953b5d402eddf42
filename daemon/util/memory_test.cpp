#include "util/memory.h"

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qel::util {
namespace {

long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Writes every page of a buffer of kb kilobytes and frees it.
void Touch(size_t kb) {
  std::unique_ptr<char[]> buf(new char[kb * 1024]);
  for (size_t i = 0; i < kb * 1024; i += 4096) buf[i] = 1;
  asm volatile("" : : "r"(buf.get()) : "memory");
}

// Without the fixed threshold the first large free raises it, and the
// second buffer of that size stays resident in the heap once freed.
TEST(ReturnLargeBuffersToTheSystem, LargeBuffersLeaveNothingResident) {
  ReturnLargeBuffersToTheSystem();
  Touch(20 * 1024);
  const long before = RssKb();
  Touch(20 * 1024);
  Touch(16 * 1024);
  EXPECT_LT(RssKb() - before, 4 * 1024) << "kB still resident after the buffers were freed";
}

}  // namespace
}  // namespace qel::util
