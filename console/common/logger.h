#pragma once
// The console's log: the repository's leveled logger, written to standard
// error, with the level chosen by the -log-level flag.
#include <string_view>

#include "util/log.h"

namespace corvane::common {

// "debug" and "error" set those levels; any other non-empty text sets info;
// an empty text keeps the default (info).
qel::log::Level ParseLogLevel(std::string_view text);
void SetLogLevel(std::string_view text);

const qel::log::Logger& Log();

}  // namespace corvane::common
