#pragma once
// Device information for the console: what the box is, gathered anew for
// every request from /proc, /sys, the interface list, `df`, `ip`, the box
// agent's workspace and the agent itself. Gathering never fails as a whole:
// a source that cannot be read leaves its field empty or zero.
//
// Parsers are pure functions over captured text or records; the gathering
// functions read the system and hand the bytes to them.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/localapi/localapi.h"
#include "util/error.h"

namespace corvane::localapi {

struct NetcardInfo {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::string MAC;
  std::string Flags;
  std::string Ip4;
  std::string Ip6;
};

struct CorvaneStatus {
  int64_t FileSize = 0;
  std::string Version;
  std::string Hash;
  bool Running = false;
};

// A point in time with the box's local zone offset; nullopt is the zero time.
struct TimeValue {
  std::time_t sec = 0;
  long nsec = 0;
};

struct DeviceInfo {
  std::string SN;
  std::string Workspace;
  std::string BoxID;
  std::string SupplierID;
  std::string SupplierDeviceID;
  int CpuCores = 0;
  std::string CpuModel;
  uint64_t MemTotal = 0;
  double MemUsedPercent = 0;
  std::optional<TimeValue> SystemTime;
  std::optional<TimeValue> SystemUpTime;
  double Load1 = 0, Load5 = 0, Load15 = 0;
  std::string Disks;
  std::optional<std::vector<NetcardInfo>> NetCards;
  std::string DefaultRoute;
  std::string Routes;
  std::optional<CorvaneStatus> Status;
  std::string QrCode;
};

// The answer's JSON, keys in their fixed order.
nlohmann::ordered_json ToJson(const DeviceInfo& info);

// Where gathering reads from; tests point these at fixtures.
struct InfoSources {
  std::string Proc = "/proc";
  std::string DeviceSnFile = "/etc/device_sn";
  std::string VendorStorageTool = "bin/vendor_storage";
  CommandRunner Run = RunArgvWithTimeout;
};

DeviceInfo getDeviceInfo(const std::string& workspace, const std::string& tab,
                         const InfoSources& src = {});

// ---- sources
std::string getBoxSn(const InfoSources& src);
bool IsAndroid();
std::string GetTmpDir();
std::vector<NetcardInfo> getNetcardsOrNull(bool* ok);
std::string getRoutes(const InfoSources& src);
std::string getPartitionInfo(const InfoSources& src);
CorvaneStatus checkCorvaneStatus(const std::string& workspace, const InfoSources& src);
// QR code (level M) of text as a 200x200 PNG.
qel::Result<std::string> GenerateQrImage(const std::string& text);

// ---- pure parsers and formatters
struct CpuFigures {
  int Cores = 0;
  std::string Model;
};
CpuFigures ParseCpuInfo(std::string_view cpuinfo);

struct MemFigures {
  uint64_t Total = 0;
  double UsedPercent = 0;
};
std::optional<MemFigures> ParseMemInfo(std::string_view meminfo);
std::optional<std::time_t> ParseBootTime(std::string_view proc_stat);
struct LoadFigures {
  double Load1 = 0, Load5 = 0, Load15 = 0;
};
std::optional<LoadFigures> ParseLoadAvg(std::string_view loadavg);

// RFC 3339 in the local zone; with_fraction adds the nanoseconds with
// trailing zeros cut (none when zero). nullopt gives "0001-01-01T00:00:00Z".
std::string FormatTime(const std::optional<TimeValue>& t, bool with_fraction);

// Interface flags (IFF_*) as "up|broadcast|loopback|pointtopoint|multicast|running"; "0" for none.
std::string FormatFlags(unsigned flags);
// Lower-case hex pairs joined by colons; "" for no address or an all-zero one.
std::string FormatMac(const unsigned char* bytes, size_t len);

struct LinkRecord {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  unsigned Flags = 0;
  std::string MAC;
};
struct AddrRecord {
  std::string Name;
  int Family = 0;          // AF_INET or AF_INET6
  std::string Address;     // without prefix length
  bool V4Mapped = false;   // an IPv4 address written in IPv6 form
};
std::vector<NetcardInfo> BuildNetcards(const std::vector<LinkRecord>& links,
                                       const std::vector<AddrRecord>& addrs);

// Whether a `ps -ef` listing shows an agent server ("corvane" and "serve" on
// one line; lines of a grep not counted).
bool AgentServerRunning(std::string_view ps_output);
// The last white-space separated word of the trimmed text.
std::string LastWord(std::string_view text);

struct RouteRecord {
  std::string Dst;       // prefix form; empty for none
  std::string Gateway;
  std::string Dev;       // empty when the output interface is unknown
  int Scope = 0;
  std::string PrefSrc;
};
std::string FormatRoutes(const std::vector<RouteRecord>& routes);

struct PartitionRecord {
  std::string Device, Mountpoint, Fstype, Opts;
  uint64_t Total = 0, Used = 0, Free = 0;
};
// Mounted physical partitions: entries of a mounts table whose file-system
// type the filesystems table lists without "nodev".
std::vector<PartitionRecord> ParseMounts(std::string_view mounts, std::string_view filesystems);
std::string FormatPartitions(const std::vector<PartitionRecord>& parts);
inline constexpr const char* PARTITION_HEADER = "device    total   used    free    use    mountpoint    fstype    opts";

// Standard Base64 without padding.
std::string Base64NoPad(std::string_view data);

}  // namespace corvane::localapi
