#include "flow/conntrack.h"

#include <cerrno>
#include <cstring>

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
  nfct_filter_dump_mark fm{mark, LINE_MARK_MASK};
  nfct_filter_dump_set_attr(filter, NFCT_FILTER_DUMP_MARK, &fm);
  nfct_filter_dump_set_attr_u8(filter, NFCT_FILTER_DUMP_L3NUM, AF_UNSPEC);
  nfct_callback_register(dumper, NFCT_T_ALL, DeleteEntry, &st);
  int rc = nfct_query(dumper, NFCT_Q_DUMP_FILTER, filter);
  int err = errno;
  nfct_filter_dump_destroy(filter);
  nfct_close(st.deleter);
  nfct_close(dumper);
  if (rc != 0) return std::unexpected(Error{fmt::format("can not list conntrack entries: {}", std::strerror(err))});
  return st.deleted;
}

#else

Result<size_t> FlushConntrackMark(uint32_t) {
  return std::unexpected(Error{"conntrack support is not part of this build"});
}

#endif

}  // namespace qel::flow
