#pragma once
// Who owns the other end of a TCP connection made on this host. The kernel's
// socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) look the client's socket
// up by the connection's exact addresses and ports and report its owner's
// uid; no process needs to be found or asked.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace qel::api {

// One accepted TCP connection as the server sees it.
struct TcpEndpoints {
  sockaddr_storage local{};  // the server's end
  sockaddr_storage peer{};   // the client's end
};

// The uid owning the client's socket when that socket is on this host and
// still open by a process; none when this host has no such open socket (a
// peer on another machine, or a client that has closed its end already).
using PeerUidLookup = std::function<Result<std::optional<uint32_t>>(const TcpEndpoints&)>;

// The lookup through the kernel.
Result<std::optional<uint32_t>> SockDiagPeerUid(const TcpEndpoints& ep);

// The SOCK_DIAG_BY_FAMILY request (netlink header included) that asks for
// the client's socket of ep: IPv4 for IPv4 and IPv4-mapped addresses, IPv6
// otherwise. Empty when the addresses are not IPv4 or IPv6.
std::vector<uint8_t> BuildPeerSocketRequest(const TcpEndpoints& ep, uint32_t seq);

// Reads the kernel's answer to that request. A socket that is not the one
// asked for, that no process holds open any more (time-wait, orphaned) or
// that is not a connected socket counts as none; "no such socket" too.
Result<std::optional<uint32_t>> ParsePeerSocketReply(const uint8_t* data, size_t len, const TcpEndpoints& ep,
                                                     uint32_t seq);

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool IsLoopback(const sockaddr_storage& addr);
// "127.0.0.1:5679", "[::1]:5679".
std::string EndpointText(const sockaddr_storage& addr);

}  // namespace qel::api
