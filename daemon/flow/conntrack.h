#pragma once
// Deleting tracked connections by their line mark, through the kernel's
// conntrack netlink interface (no process per entry).
#include <cstddef>
#include <cstdint>

#include "util/error.h"

namespace qel::flow {

// Marks live in the low 16 bits of the connection mark.
inline constexpr uint32_t LINE_MARK_MASK = 0xffff;

// Deletes every tracked connection (IPv4 and IPv6) whose mark, masked with
// LINE_MARK_MASK, equals mark; returns how many went. Entries that vanish
// meanwhile are not counted and are no error.
Result<size_t> FlushConntrackMark(uint32_t mark);

}  // namespace qel::flow
