#pragma once
// The light lines view ("/report/lines"): what the installers' console
// shows per line and which devices each line uses, without the daemon's
// configuration, accounts, dial logs or full histories. Each line's day of
// checks is condensed into a strip of one character per check.
//
// It is made in two steps: the records and the history marks on the
// dispatch thread (where the trees live), then the text, strips included,
// on the thread that answers. Requests of the same second share one build.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/connectivity.h"
#include "report/reply.h"
#include "report/status.h"
#include "statetree/statetree.h"
#include "util/error.h"

namespace qel::report {

inline constexpr const char* LINES_VIEW_PATH = "/report/lines";
// "?view=devices": the line devices alone.
inline constexpr const char* LINES_VIEW_DEVICES = "devices";
// A build is shared by the requests that come within this time of it.
inline constexpr std::chrono::milliseconds LINES_VIEW_REUSE{1000};

// One line of the view as the dispatch thread takes it.
struct LineViewRecord {
  LineStatusInfo Info;
  // The line's devices from the line itself up to its port ("wan2",
  // "eth2.20", "eth2").
  std::vector<std::string> Devices;
  // The line's history at this moment; none for a disabled line.
  std::optional<common::ConnCheckHistory::Mark> History;
};

struct LinesViewDraft {
  bool DevicesOnly = false;
  std::vector<LineViewRecord> Lines;
  std::shared_ptr<const common::ConnCheckHistory> History;
};

// What the view is made of (dispatch thread): the desired and disabled
// trees' leaves, the real tree, the dial logs read so far, and per device
// the probes' figures (JSON text, "null" when none) and why the probes hold
// it out ("" when they do not).
struct LinesViewSources {
  const statetree::StateTree* Desired = nullptr;
  const statetree::StateTree* Disabled = nullptr;
  const statetree::StateTree* Real = nullptr;
  std::shared_ptr<const common::ConnCheckHistory> History;
  DialLogReader* Logs = nullptr;
  std::function<std::string(const std::string& device)> ProbeJson;
  // How the line is used (the "usage" record of the status), as JSON text.
  std::function<std::string(const std::string& device, bool inUse)> UsageJson;
  // Only each line's number, names and devices (what the console's
  // listener needs every second): no dial logs, probes or histories.
  bool DevicesOnly = false;
};
std::shared_ptr<LinesViewDraft> DraftLinesView(const LinesViewSources& src);

// The strip of a history read newest first: one character per check,
// oldest first: 'C' connected by every family checked, 'P' by one of two,
// 'F' by none. Fed one result at a time.
class HistoryStrip {
 public:
  void Add(const common::ConnCheckResult& r);
  // {"from","to","results","lastReason"}, or null without results.
  void AppendJson(std::string& out) const;

 private:
  std::string results_;  // newest first
  std::string from_, to_, lastReason_;
};

// The draft handed from the dispatch thread to the thread that waits for it.
using LinesViewReply = OneReply<LinesViewDraft>;

// {"lines":[...]} of the draft, histories condensed here.
std::string WriteLinesView(const LinesViewDraft& draft);

// One build shared by the requests of the same moment: Get answers the
// text of a build made within `reuse`, waits for the build under way, or
// makes one with build (on the caller's thread). A failed build is not
// kept.
class SharedLinesView {
 public:
  using Build = std::function<Result<std::string>()>;
  explicit SharedLinesView(std::chrono::milliseconds reuse = LINES_VIEW_REUSE) : reuse_(reuse) {}
  Result<std::shared_ptr<const std::string>> Get(const Build& build);
  // Builds made so far.
  size_t Builds() const;

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds reuse_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool building_ = false;
  uint64_t generation_ = 0;  // builds finished, failed ones included
  std::shared_ptr<const std::string> text_;
  std::optional<Error> failed_;  // of the last build, for its waiters
  Clock::time_point builtAt_{};
  size_t builds_ = 0;
};

}  // namespace qel::report
