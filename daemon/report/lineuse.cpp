/*
 * Works out, for each leaf of the desired tree and each IP version, whether the line is connected
 * and whether a probe verdict vetoes it, and turns that into JSON. AskLineVerdicts fetches the
 * verdicts through the event queue, WorkOutLineUses combines them with the two trees, and
 * LineUseJson writes one line's record. No state is kept between calls, so a caller gets a picture
 * of the moment it asks.
 */
#include "report/lineuse.h"

#include <chrono>

#include <fmt/format.h>

namespace qel::report {

const char* VetoString(LineVeto v) {
  switch (v) {
    case LineVeto::Down: return "down";
    case LineVeto::Degraded: return "degraded";
    default: return "";
  }
}

std::vector<prober::LineVerdict> AskLineVerdicts(eventqueue::EventQueue* queue, const std::string& from) {
  std::vector<prober::LineVerdict> verdicts;
  if (!queue) return verdicts;
  // Writes into a local by reference, so it has to run before Dispatch returns. If nobody answers,
  // the list stays empty and no line is vetoed.
  prober::VerdictCallback take = [&verdicts](const std::vector<prober::LineVerdict>& v) { verdicts = v; };
  queue->Dispatch(
      {.From = from, .To = prober::PROBER_NAME, .Type = eventqueue::EVENT_GET_LINE_VERDICTS, .Data = take});
  return verdicts;
}

namespace {

std::string SinceText(std::chrono::steady_clock::time_point since) {
  // A time point never set gives no text, so the reason simply ends without a duration.
  if (since == std::chrono::steady_clock::time_point{}) return "";
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
  // Whole seconds, cut off: 2.9 s reads " for 2 s". The leading space lets callers append it
  // directly.
  return fmt::format(" for {} s", s < 0 ? 0 : s);
}

}  // namespace

LineUses WorkOutLineUses(const statetree::StateTree& desire, const statetree::StateTree& real,
                         const std::vector<prober::LineVerdict>& verdicts) {
  LineUses uses;
  for (const auto& leaf : desire.GetLeaves()) {
    LineUse u;
    u.Device = leaf->Name();
    if (auto d = leaf->AttrsView()) u.Number = d->Number;
    auto node = real.FindNodeByName(u.Device);
    if (auto a = node ? node->AttrsView() : nullptr) {
      u.V4.HasAddress = !a->IPv4Addrs.empty();
      u.V6.HasAddress = !a->IPv6Addrs.empty();
      // A connected flag counts only with an address of that version.
      u.V4.Connected = a->IPv4Connected && u.V4.HasAddress;
      u.V6.Connected = a->IPv6Connected && u.V6.HasAddress;
    }
    // The key is a copy of its own because u, Device included, is moved into the map.
    std::string key = u.Device;
    uses.emplace(std::move(key), std::move(u));
  }
  // Degraded lines are settled after the down ones: whether another line
  // is usable depends on those.
  std::vector<std::pair<FamilyUse*, const prober::LineVerdict*>> degraded;
  for (const auto& v : verdicts) {
    auto it = uses.find(v.Device);
    // Verdicts on devices that are no desired leaf are ignored.
    if (it == uses.end()) continue;
    FamilyUse& f = it->second.Family(v.Family);
    f.Distrusted = v.Distrusted;
    f.NoTarget = v.NoTarget;
    // A recovering line is vetoed just like a down one; only the reason differs.
    if (v.State == prober::LineState::Down || v.State == prober::LineState::Recovering) {
      f.Veto = LineVeto::Down;
      f.VetoReason = v.State == prober::LineState::Down
                         ? "the line probes find it down" + SinceText(v.Since)
                         : "the line probes answer again, on their hold time" + SinceText(v.Since);
    } else if (v.State == prober::LineState::Degraded) {
      // Both pointers stay valid: map nodes do not move, and the verdicts outlive this call.
      degraded.emplace_back(&f, &v);
    }
  }
  for (int family : {4, 6}) {
    bool otherUsable = false;
    for (const auto& [dev, u] : uses) {
      const FamilyUse& f = u.Family(family);
      bool isDegraded = false;
      // Degraded lines never count as the other usable line, so they cannot veto each other. With
      // wan1 and wan2 degraded and wan3 usable, both are vetoed; with wan3 down, neither is.
      for (const auto& [d, v] : degraded) isDegraded = isDegraded || d == &f;
      if (!isDegraded && f.Usable()) otherUsable = true;
    }
    if (!otherUsable) continue;
    for (auto& [f, v] : degraded) {
      if (v->Family != family) continue;
      f->Veto = LineVeto::Degraded;
      f->VetoReason = "the line probes find it degraded" + SinceText(v->Since) + ", and another line is usable";
    }
  }
  return uses;
}

namespace {

nlohmann::ordered_json FamilyJson(const FamilyUse& f) {
  if (!f.HasAddress) return nullptr;
  nlohmann::ordered_json j;
  j["connected"] = f.Connected;
  j["usable"] = f.Usable();
  j["veto"] = f.Veto == LineVeto::None ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(VetoString(f.Veto));
  j["vetoReason"] = f.VetoReason;
  j["distrusted"] = f.Distrusted;
  j["noTarget"] = f.NoTarget;
  return j;
}

}  // namespace

nlohmann::ordered_json LineUseJson(const LineUse& use) {
  nlohmann::ordered_json j;
  j["ipv4"] = FamilyJson(use.V4);
  j["ipv6"] = FamilyJson(use.V6);
  return j;
}

nlohmann::ordered_json LineUseJson(const LineUses& uses, const std::string& device) {
  auto it = uses.find(device);
  if (it != uses.end()) return LineUseJson(it->second);
  // A record without addresses makes both versions null.
  return LineUseJson(LineUse{.Device = device});
}

}  // namespace qel::report
