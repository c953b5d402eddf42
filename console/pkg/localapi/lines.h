#pragma once
// The console's lines view: the daemon's line status, read over its control
// socket, condensed into what the page shows. The console is open to anyone
// on the LAN side, so the view carries no PPPoE account, password, dial log
// or daemon configuration: only what a row and its charts need.
#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::localapi {

// The daemon's control socket and its lines view: the full one for the
// page, and the line devices alone for the listener.
inline constexpr const char* DAEMON_SOCKET_PATH = "/run/qel-networkd.sock";
inline constexpr const char* DAEMON_LINES_PATH = "/report/lines";
inline constexpr const char* DAEMON_LINE_DEVICES_PATH = "/report/lines?view=devices";
// Bound of one read, connection included. The daemon answers within a few
// seconds even while a pass holds its dispatch thread.
inline constexpr std::chrono::milliseconds DAEMON_STATUS_TIMEOUT{8000};
// The listener asks the daemon for its line devices this often (the line
// file is read every second); a daemon that does not answer in the bound
// counts as away.
inline constexpr std::chrono::milliseconds DAEMON_DEVICES_INTERVAL{5000};
inline constexpr std::chrono::milliseconds DAEMON_DEVICES_TIMEOUT{2000};
// The view of 64 lines is some 600 kB: an answer past this is refused, not
// held.
inline constexpr size_t DAEMON_LINES_MAX_BYTES = size_t{4} << 20;
// View requests served at once (a room full of installers' browsers); more
// are answered 503 at once. Those of the same second share one read of the
// daemon, so the daemon is read once a second at most.
inline constexpr unsigned LINES_VIEW_CONCURRENCY = 16;
inline constexpr std::chrono::milliseconds LINES_VIEW_REUSE{1000};

// Results of a full connectivity history: one a minute for a day.
inline constexpr size_t LINES_HISTORY_RESULTS = 1440;

// The body of the daemon's answer at path, read over its Unix socket within
// timeout and at most max_bytes; fails with a text for the installer when
// the daemon cannot be reached, does not answer in time or answers with an
// error.
qel::Result<std::string> ReadDaemon(const std::string& socket_path, const std::string& path,
                                    std::chrono::milliseconds timeout, size_t max_bytes = DAEMON_LINES_MAX_BYTES);

// The view's JSON made from the body of the daemon's lines view
// ({"code":0,"data":{"lines":[...]}}): {"lines":[...]}, one record per line
// in the daemon's order, with only what the page shows.
qel::Result<std::string> LinesViewJson(std::string_view daemon_body);

// The devices of the daemon's lines (each line's devices, from the line to
// its port) from the body of its line devices view.
qel::Result<std::set<std::string>> LineDevicesOfView(std::string_view daemon_body);
qel::Result<std::set<std::string>> ReadDaemonLineDevices(const std::string& socket_path,
                                                         std::chrono::milliseconds timeout = DAEMON_DEVICES_TIMEOUT);

}  // namespace corvane::localapi
