/*
 * Records turn samples and turn statistics under the recorder's lock, and computes the lists the
 * frame statistics use. record_turn keeps a rolling one-second window of turns. record_turn_stats
 * drops records during warm-up, then keeps at most kTurnStatsKept of them.
 */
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
  // Starting at index 1 gives one interval per consecutive pair, and an empty list for fewer than
  // two samples.
  for (std::size_t i = 1; i < samples.size(); ++i)
    out.push_back(qev_core::instant_since(samples[i].at, samples[i - 1].at));
  return out;
}

void record_turn(FrameStatsRecorder& recorder, qev_core::Duration duration) {
  auto now = qev_core::system_instant_now();
  std::lock_guard lk(recorder.lock);
  recorder.turns.push_back(FrameSample{now, duration});
  // Pruning stops at the first sample within a second of now, so samples must be appended in time
  // order for the window to stay exact.
  while (!recorder.turns.empty() && qev_core::instant_since(now, recorder.turns.front().at) > qev_core::Duration{1, 0})
    recorder.turns.pop_front();
}

void record_turn_stats(FrameStatsRecorder& recorder, TurnStats stats) {
  auto now = qev_core::system_instant_now();
  std::lock_guard lk(recorder.lock);
  // Each warm-up record only lowers the count; none is kept until it reaches zero.
  if (recorder.warm_up > 0) {
    recorder.warm_up -= 1;
    return;
  }
  // Dropping the oldest before appending keeps the queue at 120 entries at most.
  if (recorder.stats.size() == kTurnStatsKept) recorder.stats.pop_front();
  recorder.stats.emplace_back(now, stats);
}

}  // namespace qev_engine
