#pragma once
// The numbers that follow from a line's number N, shared by the policy
// rules, the line tables and the mark-based balance: the line mark and the
// line's route table are both N + 16.
#include <cstdint>

namespace qel::flow {

inline constexpr uint32_t LINE_MARK_BASE = 0x10;

// Mark and route table of line N.
inline uint32_t LineMark(int number) { return static_cast<uint32_t>(number) + LINE_MARK_BASE; }

// The tables the kernel keeps for itself: 0 (none), 253 (default), 254
// (main) and 255 (local). They are never a line's table, whatever a line's
// number or a rule says.
inline bool IsKernelTable(uint32_t table) { return table == 0 || (table >= 253 && table <= 255); }

}  // namespace qel::flow
