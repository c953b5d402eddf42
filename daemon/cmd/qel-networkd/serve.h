#pragma once
#include <string>

namespace qel::cmd {

inline constexpr const char* PID_FILE_PATH = "/run/qel-networkd.pid";
inline constexpr const char* LOG_FILE_PATH = "/var/log/qel-network/qel-network.log";
inline constexpr const char* MACHINE_ID_PATH = "/etc/machine-id";
inline constexpr const char* DEFAULT_API_LISTEN = "127.0.0.1:5679";

struct ServeOptions {
  bool debug = false;
  bool logtofile = false;
  std::string appconfig = "/etc/qel-network/config";  // accepted, not used
  std::string netconfig;
  std::string machineId;
  // TCP address of the control API. The box's internet lines must not reach
  // it, so it listens on loopback unless the installer widens it.
  std::string apiListen = DEFAULT_API_LISTEN;
  // Seconds between the reconciler's timer passes, after changes and when
  // calm alike; 0 keeps its own intervals. For tests.
  int reconcileInterval = 0;
  // Seconds that each minute of the PPPoE reconnect policy lasts; 0 keeps
  // real minutes. For tests.
  int pppMinute = 0;
  // pppd's hold-off in seconds instead of 30 plus a random part; -1 keeps
  // the random one. For tests.
  int pppHoldoff = -1;
};

// Runs the daemon until SIGINT or SIGTERM; returns the process exit status.
int Serve(const ServeOptions& opts);

}  // namespace qel::cmd
