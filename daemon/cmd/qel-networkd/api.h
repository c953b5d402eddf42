#pragma once
// The control-API operations of the daemon entry: "/version" and
// "/debuglog/on|off".
#include <chrono>
#include <memory>

#include "api/apiservice.h"
#include "appctx/context.h"

namespace qel::cmd {

// How long a debug-log switch waits for the dispatch thread to carry it out.
inline constexpr std::chrono::seconds DEBUGLOG_REPLY_TIMEOUT{5};

// "/debuglog/on" and "/debuglog/off". The level, enableDebugLog and the
// saved configuration change together on the dispatch thread, which owns
// the configuration record. When the dispatch thread does not take the
// change within timeout, nothing changes and the answer is a failure.
api::Reply ApiDebugLog(const api::Request& req, const std::shared_ptr<appctx::AppContext>& ctx,
                       std::chrono::milliseconds timeout = DEBUGLOG_REPLY_TIMEOUT);

// Registers "/version", "/debuglog/on" and "/debuglog/off". The handlers
// hold the context weakly (the context holds the service).
void RegisterEntryApi(api::ApiService& svc, std::weak_ptr<appctx::AppContext> ctx,
                      std::chrono::milliseconds timeout = DEBUGLOG_REPLY_TIMEOUT);

}  // namespace qel::cmd
