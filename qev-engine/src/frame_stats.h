// The frame statistics' sample queue and the two lists the statistics are computed from.
#pragma once

#include <deque>
#include <vector>

#include "qev-core/src/time.h"

namespace qev_engine {

struct FrameSample {
  qev_core::Instant at;  // the instant of the frame
  qev_core::Duration duration;
};

// The instants, oldest first, at most one second before `reference` (a later one counts as
// no time at all).
std::vector<qev_core::Instant> samples_within_last_second(const std::deque<FrameSample>& samples,
                                                          qev_core::Instant reference);

// The time between each pair of consecutive samples, oldest pair first; never negative.
std::vector<qev_core::Duration> frame_intervals(const std::deque<FrameSample>& samples);

}  // namespace qev_engine
