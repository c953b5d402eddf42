#pragma once
// The PPPoE dial entries of the line configuration file, as the qelnetconf
// editor sees them. The editor works on the JSON objects themselves: keys it
// does not know, and entries a command does not touch, are written back as
// they were read.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace qel::qelnetconf {

using ordered_json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_CONFIG_FILE = "/opt/zuno/qel-network/data/platform-config.json";
inline constexpr const char* VERSION = "1.0.1";

// The keys of an entry the editor knows. Missing keys read as empty values.
struct DialConfig {
  std::string CardName;      // "cardName"
  int64_t Number = 0;        // "number"
  std::string VlanID;        // "vlanID"
  std::string Mac;           // "mac"
  std::string V4Proto;       // "v4Proto"
  std::string V6Proto;       // "v6Proto"
  int64_t EnableV6 = 0;      // "enableV6"
  std::string Account;       // "account"
  std::string Password;      // "password"
  std::string PppoeAC;       // "pppoeAC"
  std::string PppoeService;  // "pppoeService"
  bool Disabled = false;     // "disabled"
};

// Decodes a file's text: a JSON array of entries, null being an empty list.
// Known keys are matched without regard to letter case and renamed to their
// own spelling; their values must have the right JSON type. A JSON null
// element is kept as it is and reads as an entry with empty values.
Result<ordered_json> ParseDialEntries(std::string_view text);

// The known keys of one entry (already passed through ParseDialEntries).
DialConfig ReadDialConfig(const ordered_json& entry);

// The show listing, one line per selected entry; nic empty selects all.
std::string ShowEntries(const ordered_json& entries, const std::string& nic);

// Removes the selected entries: every entry with all; otherwise those that
// match the given (non-empty) nic and/or account; none without selectors.
void DeleteEntries(ordered_json& entries, const std::string& nic, const std::string& account, bool all);

struct UpdateArgs {
  std::string nic;
  std::string account;
  std::string password;
  std::string vlan;
  std::string ac;
  std::string service;
};

// Adds or changes the entry of the pair (nic, account). A new entry is
// appended with the number of entries already present when no entry uses
// that number, else with the smallest unused number above it.
void UpdateEntry(ordered_json& entries, const UpdateArgs& args);

// Runs the editor with the arguments that follow the program name; returns
// the exit status. Output goes to out, errors to err.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qel::qelnetconf
