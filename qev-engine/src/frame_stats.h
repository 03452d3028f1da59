// The frame statistics' sample queue and the two lists the statistics are computed from.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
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

// One turn's time split, handed over when the commit counted something.
struct TurnStats {
  qev_core::Duration native, script;
  std::uint32_t ops = 0, items = 0;
};

inline constexpr std::size_t kTurnStatsKept = 120;

// A recorder of frame statistics; the engine times its turns only while it holds one.
struct FrameStatsRecorder {
  std::mutex lock;
  std::deque<FrameSample> turns;  // the last second of turns
  std::deque<std::pair<qev_core::Instant, TurnStats>> stats;
  std::uint32_t warm_up = 0;  // records still dropped before any is kept
};

// Appends (now, duration) to the turn samples and drops those older than a second.
void record_turn(FrameStatsRecorder& recorder, qev_core::Duration duration);
// Drops the record while warming up, else keeps it among the last 120.
void record_turn_stats(FrameStatsRecorder& recorder, TurnStats stats);

}  // namespace qev_engine
