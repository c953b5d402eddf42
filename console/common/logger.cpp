/*
 * Maps a level name to a log level and hands out one shared logger, built on the first call to
 * Log().
 */
#include "common/logger.h"

namespace corvane::common {

qel::log::Level ParseLogLevel(std::string_view text) {
  if (text == "debug") return qel::log::Level::Debug;
  if (text == "error") return qel::log::Level::Error;
  return qel::log::Level::Info;
}

void SetLogLevel(std::string_view text) { qel::log::SetLevel(ParseLogLevel(text)); }

const qel::log::Logger& Log() {
  static const qel::log::Logger logger("localapi");
  return logger;
}

}  // namespace corvane::common
