#pragma once
// A stand-in for the prober in tests: answers the verdict query with the
// verdicts it holds and records the distrusts it is sent.
#include <memory>
#include <string>
#include <vector>

#include "eventqueue/queue.h"
#include "prober/prober.h"

namespace qel::report {

class FakeVerdicts : public eventqueue::Subscriber {
 public:
  void Notify(const eventqueue::Event& ev) override {
    if (ev.Type == eventqueue::EVENT_GET_LINE_VERDICTS) {
      ++queries;
      if (auto cb = std::any_cast<prober::VerdictCallback>(&ev.Data)) (*cb)(verdicts);
    } else if (ev.Type == eventqueue::EVENT_PROBE_DISTRUST) {
      if (auto d = std::any_cast<prober::ProbeDistrust>(&ev.Data)) distrusts.push_back(*d);
    }
  }
  // Sets the verdict of a line's IP version (replacing the one it had).
  prober::LineVerdict& Set(const std::string& device, int family, prober::LineState state) {
    for (auto& v : verdicts) {
      if (v.Device == device && v.Family == family) {
        v.State = state;
        return v;
      }
    }
    verdicts.push_back({.Device = device, .Family = family, .State = state});
    return verdicts.back();
  }
  static std::shared_ptr<FakeVerdicts> On(eventqueue::EventQueue& queue) {
    auto f = std::make_shared<FakeVerdicts>();
    queue.AddSubscriber(f, prober::PROBER_NAME);
    return f;
  }

  std::vector<prober::LineVerdict> verdicts;
  std::vector<prober::ProbeDistrust> distrusts;
  int queries = 0;
};

}  // namespace qel::report
