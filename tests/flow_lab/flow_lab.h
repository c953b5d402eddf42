#pragma once
// What the flow lab cases share: the three static lines on eth1-eth3 and
// the daemon started with a patch of its settings and that list posted.
#include <nlohmann/json.hpp>

#include "support/lab.h"

namespace qel::testing {

inline constexpr const char* kThreeStaticLines = R"([
  {"cardName":"eth1","v4Proto":"static","ip":"10.99.1.10","mask":"255.255.255.0","gateway":"10.99.1.1","v6Proto":"none","number":1},
  {"cardName":"eth2","v4Proto":"static","ip":"10.99.2.10","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2},
  {"cardName":"eth3","v4Proto":"static","ip":"10.99.3.10","mask":"255.255.255.0","gateway":"10.99.3.1","v6Proto":"none","number":3}
])";
inline constexpr const char* kAppConfigPath = "/opt/zuno/qel-network/conf/appconfig.json";

// Merges patch into the box's application settings (a null value removes
// the key), starts the daemon and posts the three lines; the answer of the
// post, or an error text when the daemon did not start.
inline HttpResult StartWithSettings(Lab& lab, const nlohmann::json& patch) {
  auto conf = nlohmann::json::parse(ReadFile(lab.BoxPath(kAppConfigPath)));
  conf.merge_patch(patch);
  WriteFile(lab.BoxPath(kAppConfigPath), conf.dump(2), 0660);
  if (!lab.StartDaemon()) return HttpResult{.status = 0, .body = "", .error = "the daemon did not start: " + lab.DaemonLog()};
  return lab.Request("POST", "/netconf/config", kThreeStaticLines);
}

}  // namespace qel::testing
