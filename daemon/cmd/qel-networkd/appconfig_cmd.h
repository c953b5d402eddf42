#pragma once
// The "appconfig" administration commands. They work on the configuration
// file as a generic JSON object: no validation, any key.
#include <optional>
#include <string>

#include "appctx/context.h"
#include "util/error.h"

namespace qel::cmd {

// Prints the value of key (with a line end), or the whole object when key is
// empty.
Result<std::string> AppConfigGet(const std::string& key, const std::string& path = appctx::APP_CONFIG_PATH);
Result<> AppConfigSet(const std::string& key, const std::string& value, const std::string& type,
                      const std::string& path = appctx::APP_CONFIG_PATH);
Result<> AppConfigDelete(const std::string& key, const std::string& path = appctx::APP_CONFIG_PATH);

// Converts a command-line value by its type name; the error names the value.
Result<nlohmann::json> ConvertValue(const std::string& value, const std::string& type);

}  // namespace qel::cmd
