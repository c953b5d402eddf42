/*
 * Constants for the version that Serve logs at start and stores in the context, and for an
 * application name.
 */
#pragma once

namespace qel::cmd {
inline constexpr const char* Version = "0.7.9";
inline constexpr const char* AppName = "qel-network";
}  // namespace qel::cmd
