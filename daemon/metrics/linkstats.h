#pragma once
// The kernel's link statistics (bytes and packets in and out) of every
// device, read with one rtnetlink link dump. The parser is pure; the reader
// opens a netlink socket of its own and waits a bounded time, so it runs on
// a thread that may wait, never on the dispatch thread.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace qel::metrics {

struct LinkStats {
  std::string Device;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  uint64_t RxPackets = 0;
  uint64_t TxPackets = 0;
};

// The links of the RTM_NEWLINK messages in one buffer of a dump reply, with
// their IFLA_STATS64 (IFLA_STATS when the 64-bit block is missing); links
// without a name or without statistics are left out. done is set when the
// buffer holds the end of the dump (NLMSG_DONE); a NLMSG_ERROR is an error.
// Malformed messages end the parse without reading past the buffer.
Result<> ParseLinkDump(std::span<const uint8_t> buf, std::vector<LinkStats>& out, bool& done);

// One dump of every link; fails when the kernel does not answer in time.
Result<std::vector<LinkStats>> ReadLinkStats(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

}  // namespace qel::metrics
