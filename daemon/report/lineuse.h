#pragma once
// How each line is used, per IP version: what its connectivity checks say
// (the connected flags of the real tree, which only the checks set) and
// whether the line probes' current verdict vetoes it where lines are
// picked (the mark map, the good default routes, the ECMP next hops).
//
// Nothing here keeps state: the verdicts are asked of the prober when a
// decision is made (AskLineVerdicts) and the record is worked out from them
// and the trees at that moment. Flow control, the line status and the
// console read the same record.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventqueue/queue.h"
#include "prober/prober.h"
#include "statetree/statetree.h"

namespace qel::report {

enum class LineVeto { None, Down, Degraded };
// "down", "degraded"; "" for None.
const char* VetoString(LineVeto v);

// One IP version of one line.
struct FamilyUse {
  bool HasAddress = false;
  bool Connected = false;  // the last check of this IP version passed
  LineVeto Veto = LineVeto::None;
  std::string VetoReason;  // why, in words, when vetoed
  bool Distrusted = false; // a passing check overrode the probes' down verdict
  bool NoTarget = false;   // the probes have no target of this version
  // Connected and not vetoed: a line the balance may hand connections to.
  bool Usable() const { return Connected && Veto == LineVeto::None; }
};

struct LineUse {
  std::string Device;
  int Number = 0;
  FamilyUse V4;
  FamilyUse V6;
  const FamilyUse& Family(int ipVersion) const { return ipVersion == 6 ? V6 : V4; }
  FamilyUse& Family(int ipVersion) { return ipVersion == 6 ? V6 : V4; }
};

// Keyed by device.
using LineUses = std::map<std::string, LineUse>;

// The prober's current verdicts, asked on the dispatch thread (empty when
// the prober is off or absent, or there is no queue).
std::vector<prober::LineVerdict> AskLineVerdicts(eventqueue::EventQueue* queue, const std::string& from);

// The use of every line (leaf of the desired tree) from the real tree and
// the verdicts. A down verdict vetoes the line. A degraded verdict vetoes it
// only while another line of the IP version is usable (connected and not
// vetoed): when the only lines left are degraded ones, they are used.
LineUses WorkOutLineUses(const statetree::StateTree& desire, const statetree::StateTree& real,
                         const std::vector<prober::LineVerdict>& verdicts);

// The record of one line for the status answer and the console:
// {"ipv4": F, "ipv6": F}, F null when the line has no address of that
// version, else {"connected","usable","veto","vetoReason","distrusted",
// "noTarget"} with veto null, "down" or "degraded".
nlohmann::ordered_json LineUseJson(const LineUse& use);
// The same for a device that is no line in use (disabled, not in the
// trees): both versions null.
nlohmann::ordered_json LineUseJson(const LineUses& uses, const std::string& device);

}  // namespace qel::report
