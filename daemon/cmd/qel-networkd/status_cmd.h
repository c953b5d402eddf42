#pragma once
// "qel-networkd status": the line status of the running daemon, one row per
// line in the manner of "ip -br", or the daemon's raw answer with --json.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace qel::cmd {

inline constexpr std::chrono::seconds STATUS_CMD_TIMEOUT{10};

// The rows for the "data" of a "/report/status" answer: a header, then per
// line its number, device, card, addresses, gateway, connectivity per
// version, public address, uptime and failure reason ("-" for an empty
// field).
std::string FormatStatusTable(const nlohmann::json& status);

// Asks the daemon over socketPath. The text to print (the table, or the
// answer as it came with json), or a one-line error.
Result<std::string> StatusCommand(bool json, const std::string& socketPath);

}  // namespace qel::cmd
