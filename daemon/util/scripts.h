#pragma once
// Fixed script texts run through bash. They take no outside values.

namespace qel::util {

// Prepares the host for the daemon: retires the older services, installs the
// platform trigger scripts and the pppd ip-up/ip-down hooks, keeps
// NetworkManager running and away from ppp/wifi/wwan devices, creates the
// working directories, installs the pppd rsyslog and logrotate rules and
// lets IPv6 accept router advertisements while forwarding.
extern const char CheckEnvScript[];

}  // namespace qel::util
