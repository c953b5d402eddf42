#pragma once
// Deleting tracked connections by their line mark, through the kernel's
// conntrack netlink interface (no process per entry).
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "util/error.h"

namespace qel::flow {

// Marks live in the low 16 bits of the connection mark.
inline constexpr uint32_t LINE_MARK_MASK = 0xffff;

// Deletes every tracked connection (IPv4 and IPv6) whose mark, masked with
// LINE_MARK_MASK, equals mark; returns how many went. Entries that vanish
// meanwhile are not counted and are no error.
Result<size_t> FlushConntrackMark(uint32_t mark);

// One tracked connection that carries a line mark.
struct TrackedConn {
  uint32_t Id = 0;    // the kernel's id of the entry
  uint32_t Mark = 0;  // the line mark (low 16 bits of the connection mark)
  bool Replied = false;  // the other side has answered
};

// Every tracked connection (IPv4 and IPv6) whose mark, masked with
// LINE_MARK_MASK, lies in [lowMark, highMark): one dump of the table.
Result<std::vector<TrackedConn>> ListLineConns(uint32_t lowMark, uint32_t highMark);

// Finds lines whose new connections go unanswered while other lines answer
// theirs, from one listing of the table per interval. A connection first
// seen in one listing and still without a reply in the next has waited a
// whole interval: it counts as unanswered for its line; one replied by then,
// or gone (closed, refused), as answered. A line is named when it has at least MinUnanswered such
// connections, more unanswered than answered, and another line has
// answered at least MinUnanswered of its own with fewer unanswered; then not
// again for Quiet listings. Never more than a reason for a check: the check
// decides.
class UnansweredWatch {
 public:
  int MinUnanswered = 5;
  int Quiet = 5;

  struct Finding {
    uint32_t Mark = 0;
    int Unanswered = 0;
    int Answered = 0;
  };
  std::vector<Finding> Feed(const std::vector<TrackedConn>& listing);

 private:
  struct Seen {
    uint32_t Mark = 0;
    uint64_t First = 0;  // the listing it was first seen in
  };
  std::map<uint32_t, Seen> seen_;
  std::map<uint32_t, uint64_t> quietUntil_;  // mark -> listing
  uint64_t listing_ = 0;
};

}  // namespace qel::flow
