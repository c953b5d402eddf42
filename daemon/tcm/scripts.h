#pragma once
// The box network script: the bash text that wires box containers to the
// line devices (daemon/tcm/tcm.sh, built into the daemon).

namespace qel::tcm {

inline constexpr const char* TCM_SCRIPT_VERSION = "0.8.8";
inline constexpr const char* TCM_SCRIPT_TYPE = "tcm";
// The BPF object the script loads by this relative name for lines without
// an Ethernet header; the runner starts the script in its directory.
inline constexpr const char* TCM_BPF_OBJECT = "tc_push_ether.bpf.o";

extern const char TcmScript[];

}  // namespace qel::tcm
