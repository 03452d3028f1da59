#include "qev-engine/src/frame_stats.h"

namespace qev_engine {

std::vector<qev_core::Instant> samples_within_last_second(const std::deque<FrameSample>& samples,
                                                          qev_core::Instant reference) {
  std::vector<qev_core::Instant> out;
  for (const auto& s : samples)
    if (qev_core::instant_since(reference, s.at) <= qev_core::Duration{1, 0}) out.push_back(s.at);
  return out;
}

std::vector<qev_core::Duration> frame_intervals(const std::deque<FrameSample>& samples) {
  std::vector<qev_core::Duration> out;
  for (std::size_t i = 1; i < samples.size(); ++i)
    out.push_back(qev_core::instant_since(samples[i].at, samples[i - 1].at));
  return out;
}

}  // namespace qev_engine
