#pragma once
// The line configuration: one LineConfig per uplink line, its file form, the
// tidying and validation every list passes before use, and line modes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace qel::netconf {

// Where the daemon keeps the current list and the last list found good.
inline constexpr const char* PLATFORM_CONFIG_FILE = "/opt/zuno/qel-network/data/platform-config.json";
inline constexpr const char* LAST_GOOD_CONFIG_FILE = "/opt/zuno/qel-network/data/last-good-config.json";

// Line modes returned by LineConfig::GuessMode.
inline constexpr int LINE_MODE_UNSPEC = 0;
inline constexpr int LINE_MODE_ETHER = 1;
inline constexpr int LINE_MODE_VLAN = 2;
inline constexpr int LINE_MODE_ETHER_PPP = 3;
inline constexpr int LINE_MODE_VLAN_PPP = 4;

// The log word of a mode ("unspecified", "ethernet", "vlan", "ppp",
// "ppp on vlan"); an empty text for values outside the table.
const char* LineModeString(int mode);

// One uplink line. Field order is the key order of the file form.
struct LineConfig {
  std::string CardName;       // "cardName"
  std::string Mac;            // "mac"
  bool UsePhysical = false;   // "usePhysical"
  std::string IPv4;           // "ip"
  std::string IPv4Mask;       // "mask"
  std::string IPv4Gateway;    // "gateway"
  std::string IPv4BootProto;  // "v4Proto"
  int EnableIPv6 = 0;         // "enableV6"
  std::string IPv6;           // "v6IP"
  int IPv6MaskLen = 0;        // "v6MaskLen"
  std::string IPv6Gateway;    // "v6Gateway"
  std::string IPv6BootProto;  // "v6Proto"
  std::string VlanId;         // "vlanID"
  std::string Account;        // "account"
  std::string Password;       // "password"
  std::string PppoeAC;        // "pppoeAC"
  std::string PppoeService;   // "pppoeService"
  int LineNumber = 0;         // "number"
  bool DisableLine = false;   // "disabled"

  // Classifies the line; a pure function of the record.
  int GuessMode() const;

  bool operator==(const LineConfig&) const = default;
};

using LineConfigs = std::vector<LineConfig>;

// Line numbers name devices ("wan%d"), give metrics (400 + N) and route
// tables and marks (N + 16, below the first hash mark 0x1010).
inline constexpr int LINE_NUMBER_MIN = 1;
inline constexpr int LINE_NUMBER_MAX = 4095;
// Lines in one list unless the application configuration says otherwise.
inline constexpr int MAX_LINES_DEFAULT = 512;
// Line N routes through table N + LINE_TABLE_OFFSET. Tables 253 (default),
// 254 (main) and 255 (local) are the kernel's own: no line may take them.
inline constexpr int LINE_TABLE_OFFSET = 16;
inline constexpr int KERNEL_TABLE_FIRST = 253;
inline constexpr int KERNEL_TABLE_LAST = 255;
// Longest PPPoE account, password, access concentrator and service name:
// pppd keeps the name and the secret in 256-byte buffers with their NUL.
inline constexpr size_t PPPOE_TEXT_MAX_BYTES = 255;

// The most lines a list may hold for a configured limit (0 or below: the
// default).
int EffectiveMaxLines(int configured);

// Names of the devices a line makes. The card name and the VLAN pieces are
// used as written; the inner VLAN takes the first three bytes of the card.
std::string WanName(int number);
std::string PppName(int number);
std::string OuterVlanName(const std::string& card, const std::string& tag);
std::string InnerVlanName(const std::string& card, const std::string& outer, const std::string& inner);

// The tags of a "vlanID": the pieces as written (they go into device names)
// and their values. One or two comma-separated decimal numbers in 0..4094,
// an optional "-" and the digits, nothing else.
struct VlanTags {
  std::vector<std::string> Names;
  std::vector<int> Ids;
};
Result<VlanTags> ParseVlanTags(const std::string& vlan);

// Parses a hardware address: hexadecimal octets separated by colons, hyphens
// or dots (groups of four digits), 6, 8 or 20 octets.
Result<std::vector<uint8_t>> ParseMac(std::string_view text);

// JSON form of one record and of a list, every key present in file order.
nlohmann::ordered_json LineConfigToJson(const LineConfig& line);
nlohmann::ordered_json LineConfigsToJson(const LineConfigs& lines);

// Decodes a JSON array of records (null is an empty list). Keys match without
// regard to letter case, unknown keys are ignored, missing keys stay empty; a
// value of the wrong JSON type fails the whole decode.
Result<LineConfigs> LineConfigsFromJson(const nlohmann::ordered_json& value);
Result<LineConfigs> DecodeLineConfigs(std::string_view text);

// Encodes a list: compact with indent < 0, else indented by that many blanks
// per level. Never ends with a newline; an empty list is "[]".
std::string EncodeLineConfigs(const LineConfigs& lines, int indent = -1);

// Same list with leading and trailing white space removed from every text.
LineConfigs TidyLineConfigs(const LineConfigs& lines);

// Checks a list; the first failure is returned with the system's message.
// maxLines is the configured limit of lines (0: the default).
Result<> ValidateLineConfig(const LineConfigs& lines, int maxLines = 0);

// Decode, tidy and validate a list given as JSON text.
Result<LineConfigs> LoadLineConfigs(std::string_view text, int maxLines = 0);

// Reads, decodes, tidies and validates a file; errors come back unchanged.
Result<LineConfigs> LoadLineConfigFile(const std::string& path, int maxLines = 0);

// Writes the list in file form (one-blank indentation, no final newline),
// replacing the file atomically; a new file gets mode 0600.
Result<> SaveLineConfigFile(const std::string& path, const LineConfigs& lines);

// The check behind `qel-networkd verify-netconf FILE`: the loader's error, or
// "config file don't have any line config" for a valid file without lines.
Result<> VerifyNetconfFile(const std::string& path, int maxLines = 0);

}  // namespace qel::netconf
