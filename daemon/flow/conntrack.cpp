/*
 * Deletes or lists the kernel's tracked connections by line mark and works out from successive
 * listings which lines leave new connections unanswered. Both kernel functions register a callback
 * with a pointer to a state struct on their stack, run one filtered dump that fills it, and
 * release the filter and handles before they look at the result. Without QEL_HAVE_NFCT they return
 * an error instead. UnansweredWatch needs no kernel access: it compares each listing it is fed
 * with the one before.
 */
#include "flow/conntrack.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>

#include <fmt/format.h>

#ifdef QEL_HAVE_NFCT
extern "C" {
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
}
#endif

namespace qel::flow {

#ifdef QEL_HAVE_NFCT
namespace {

struct FlushState {
  nfct_handle* deleter = nullptr;
  size_t deleted = 0;
};

int DeleteEntry(enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
  auto* st = static_cast<FlushState*>(data);
  // A failed delete is just not counted; returning NFCT_CB_CONTINUE either way keeps one entry
  // from ending the whole dump.
  if (nfct_query(st->deleter, NFCT_Q_DESTROY, ct) == 0) ++st->deleted;
  return NFCT_CB_CONTINUE;
}

}  // namespace

Result<size_t> FlushConntrackMark(uint32_t mark) {
  // One handle dumps, the other deletes: a handle cannot take a request
  // while its dump is being read.
  nfct_handle* dumper = nfct_open(CONNTRACK, 0);
  if (!dumper) return std::unexpected(Error{fmt::format("can not open conntrack: {}", std::strerror(errno))});
  FlushState st;
  st.deleter = nfct_open(CONNTRACK, 0);
  if (!st.deleter) {
    // Saved first, because nfct_close may overwrite errno. The same holds for the query result
    // further down.
    int e = errno;
    nfct_close(dumper);
    return std::unexpected(Error{fmt::format("can not open conntrack: {}", std::strerror(e))});
  }
  nfct_filter_dump* filter = nfct_filter_dump_create();
  if (!filter) {
    nfct_close(st.deleter);
    nfct_close(dumper);
    return std::unexpected(Error{"can not create conntrack filter"});
  }
  // The kernel compares only the bits in the mask: for mark 0x102 an entry marked 0x70102 matches
  // as well. A mark with bits above the low 16 would match nothing.
  nfct_filter_dump_mark fm{mark, LINE_MARK_MASK};
  nfct_filter_dump_set_attr(filter, NFCT_FILTER_DUMP_MARK, &fm);
  nfct_filter_dump_set_attr_u8(filter, NFCT_FILTER_DUMP_L3NUM, AF_UNSPEC);
  nfct_callback_register(dumper, NFCT_T_ALL, DeleteEntry, &st);
  // The callback runs inside this call, once per dumped entry, so st.deleted is final when it
  // returns.
  int rc = nfct_query(dumper, NFCT_Q_DUMP_FILTER, filter);
  int err = errno;
  nfct_filter_dump_destroy(filter);
  nfct_close(st.deleter);
  nfct_close(dumper);
  if (rc != 0) return std::unexpected(Error{fmt::format("can not list conntrack entries: {}", std::strerror(err))});
  return st.deleted;
}

namespace {

struct ListState {
  uint32_t low = 0, high = 0;
  std::vector<TrackedConn>* out = nullptr;
};

int KeepEntry(enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
  auto* st = static_cast<ListState*>(data);
  // The range is tested here because the dump filter takes one value and mask, not a range. With
  // low 0x100 and high 0x200, an entry marked 0x30100 is kept as 0x100, and 0x200 is left out.
  const uint32_t mark = nfct_get_attr_u32(ct, ATTR_MARK) & LINE_MARK_MASK;
  if (mark < st->low || mark >= st->high) return NFCT_CB_CONTINUE;
  const uint32_t status = nfct_get_attr_u32(ct, ATTR_STATUS);
  st->out->push_back({nfct_get_attr_u32(ct, ATTR_ID), mark, (status & IPS_SEEN_REPLY) != 0});
  return NFCT_CB_CONTINUE;
}

}  // namespace

Result<std::vector<TrackedConn>> ListLineConns(uint32_t lowMark, uint32_t highMark) {
  nfct_handle* h = nfct_open(CONNTRACK, 0);
  if (!h) return std::unexpected(Error{fmt::format("can not open conntrack: {}", std::strerror(errno))});
  nfct_filter_dump* filter = nfct_filter_dump_create();
  if (!filter) {
    nfct_close(h);
    return std::unexpected(Error{"can not create conntrack filter"});
  }
  nfct_filter_dump_set_attr_u8(filter, NFCT_FILTER_DUMP_L3NUM, AF_UNSPEC);
  std::vector<TrackedConn> out;
  ListState st{lowMark, highMark, &out};
  nfct_callback_register(h, NFCT_T_ALL, KeepEntry, &st);
  int rc = nfct_query(h, NFCT_Q_DUMP_FILTER, filter);
  int err = errno;
  nfct_filter_dump_destroy(filter);
  nfct_close(h);
  if (rc != 0) return std::unexpected(Error{fmt::format("can not list conntrack entries: {}", std::strerror(err))});
  return out;
}

#else

Result<size_t> FlushConntrackMark(uint32_t) {
  return std::unexpected(Error{"conntrack support is not part of this build"});
}

Result<std::vector<TrackedConn>> ListLineConns(uint32_t, uint32_t) {
  return std::unexpected(Error{"conntrack support is not part of this build"});
}

#endif

// Each connection is judged once, in the listing after the one it first appeared in. The first
// call therefore finds nothing: every entry is new to it.
std::vector<UnansweredWatch::Finding> UnansweredWatch::Feed(const std::vector<TrackedConn>& listing) {
  ++listing_;
  std::map<uint32_t, Finding> lines;
  std::map<uint32_t, Seen> seen;
  for (const auto& c : listing) {
    auto before = seen_.find(c.Id);
    // An id seen before under another mark is another connection.
    const bool known = before != seen_.end() && before->second.Mark == c.Mark;
    // Keeping the first listing number is what prevents double counting: a connection first seen
    // in listing 3 is judged in listing 4, and in listing 5 it no longer equals listing_ - 1.
    const uint64_t first = known ? before->second.First : listing_;
    seen[c.Id] = {c.Mark, first};
    auto& f = lines[c.Mark];
    f.Mark = c.Mark;
    if (first == listing_ - 1) ++(c.Replied ? f.Answered : f.Unanswered);
  }
  // Gone by now: answered and closed (a refused connection's entry goes
  // with the refusal); an unanswered one would still wait for its reply.
  for (const auto& [id, was] : seen_) {
    if (was.First != listing_ - 1) continue;
    auto now = seen.find(id);
    // Still present under the same mark, so the loop above has counted it. An id now under another
    // mark counts as gone for its old line.
    if (now != seen.end() && now->second.Mark == was.Mark) continue;
    auto& f = lines[was.Mark];
    f.Mark = was.Mark;
    ++f.Answered;
  }
  // Replaced only after the loop over the old map; ids missing from the listing drop out here, so
  // the map does not grow without end.
  seen_ = std::move(seen);
  std::vector<Finding> out;
  for (const auto& [mark, f] : lines) {
    if (f.Unanswered < MinUnanswered || f.Unanswered <= f.Answered) continue;
    if (auto q = quietUntil_.find(mark); q != quietUntil_.end() && q->second > listing_) continue;
    // When no other line gets answers the trouble is not particular to this one, so it is not
    // named.
    bool othersAnswer = false;
    for (const auto& [other, o] : lines)
      othersAnswer = othersAnswer || (other != mark && o.Answered >= MinUnanswered && o.Unanswered < o.Answered);
    if (!othersAnswer) continue;
    // Named in listing 4 with Quiet at 5, a line is stored with 9: listings 5 to 8 skip it and
    // listing 9 may name it again.
    quietUntil_[mark] = listing_ + static_cast<uint64_t>(Quiet);
    out.push_back(f);
  }
  return out;
}

}  // namespace qel::flow
