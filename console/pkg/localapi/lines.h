#pragma once
// The console's lines view: the daemon's line status, read over its control
// socket, condensed into what the page shows. The console is open to anyone
// on the LAN side, so the view carries no PPPoE account, password, dial log
// or daemon configuration: only what a row and its charts need.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::localapi {

// The daemon's control socket and the path of its status answer.
inline constexpr const char* DAEMON_SOCKET_PATH = "/run/qel-networkd.sock";
inline constexpr const char* DAEMON_STATUS_PATH = "/report/status";
// Bound of one status read, connection included. The daemon answers within
// a few seconds even while a pass holds its dispatch thread.
inline constexpr std::chrono::milliseconds DAEMON_STATUS_TIMEOUT{8000};
// A status of 64 lines with full histories is some 17 MB of text.
inline constexpr size_t DAEMON_STATUS_MAX_BYTES = size_t{64} << 20;

// Results of a full connectivity history: one a minute for a day.
inline constexpr size_t LINES_HISTORY_RESULTS = 1440;

// The body of the daemon's status answer, read over its Unix socket within
// timeout; fails with a text for the installer when the daemon cannot be
// reached, does not answer in time or answers with an error.
qel::Result<std::string> ReadDaemonStatus(const std::string& socket_path, std::chrono::milliseconds timeout);

// The view's JSON made from the body of the daemon's status answer
// ({"code":0,"data":{"Lines":[...]}}): {"lines":[...]}, one record per line
// in the daemon's order. A history becomes a strip, oldest result first, one
// character per result: 'C' connected (every family the line has), 'P'
// connected by one family only, 'F' not connected.
qel::Result<std::string> LinesViewJson(std::string_view status_body);

}  // namespace corvane::localapi
