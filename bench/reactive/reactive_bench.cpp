// The reactive runtime's costs, each against a hand-written loop doing the same arithmetic
// measured in the same run ("vs_hand_loop"), with the heap allocations per write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "qev-core/src/reactive/runtime.h"
#include "qev-core/src/reactive/signal.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Every global new in the program goes through here and is counted. A size of 0 still allocates 1
// byte, so each call returns a distinct non-null pointer. The delete overloads use free because
// this new uses malloc.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qev_core::reactive;

// Set once in main, before any benchmark runs. report() and BM_WriteMemoEffect read it as the
// baseline cost of one write.
double g_hand_ns_per_write = 0;

// The same arithmetic as the signal → memo → effect graph: store, double, accumulate.
double measure_hand_loop() {
  // Takes the best of 5 timed runs of 1,000,000 writes each, so one noisy run does not skew the
  // baseline. Example: a best run of 800,000 ns gives 0.8 ns per write.
  double best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    std::int64_t source = 0, sum = 0;
    auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 1; i <= 1'000'000; ++i) {
      source = i;
      // DoNotOptimize stops the compiler from folding the whole loop into a closed-form sum.
      benchmark::DoNotOptimize(source);
      std::int64_t doubled = source * 2;
      benchmark::DoNotOptimize(doubled);
      sum += doubled;
      benchmark::DoNotOptimize(sum);
    }
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns / 1'000'000);
  }
  return best;
}

void report(benchmark::State& state, double writes, std::uint64_t allocations) {
  // kIsRate divides the iteration count by the elapsed time, and kInvert turns that rate into time
  // per write.
  state.counters["ns_per_write"] =
      benchmark::Counter(writes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Example: 2,000,000 allocations over 1,000,000 writes gives 2.
  state.counters["allocs_per_write"] = static_cast<double>(allocations) / writes;
  state.counters["hand_ns_per_write"] = g_hand_ns_per_write;
}

// The same loop as measure_hand_loop, but inside the framework. It reports 0 allocations instead
// of measuring them.
void BM_HandLoop(benchmark::State& state) {
  std::int64_t source = 0, sum = 0;
  for (auto _ : state) {
    ++source;
    benchmark::DoNotOptimize(source);
    std::int64_t doubled = source * 2;
    benchmark::DoNotOptimize(doubled);
    sum += doubled;
    benchmark::DoNotOptimize(sum);
  }
  report(state, static_cast<double>(state.iterations()), 0);
}

void BM_WriteMemoEffect(benchmark::State& state) {
  auto rt = reactive_runtime_new();
  InstalledRuntime installed(*rt);
  Signal<std::int64_t> source = create_signal<std::int64_t>(0);
  Memo<std::int64_t> doubled = create_memo<std::int64_t>([&] { return signal_get(source) * 2; });
  std::int64_t sum = 0;
  create_effect([&] { sum += memo_get(doubled); });
  // The warm-up writes -1 to -1000, so each write differs from the one before, and the measured
  // writes then continue with 1, 2, 3 and so on.
  for (int i = 0; i < 1000; ++i) signal_set(source, std::int64_t{-i - 1});  // steady state
  std::int64_t i = 0;
  std::uint64_t before = g_allocations.load();
  // The loop is timed with its own clock, so its overhead is included in ns. vs_hand_loop is (ns /
  // writes) / baseline. Example: 5 ns per write against 0.5 gives 10.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) signal_set(source, ++i);
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  std::uint64_t allocations = g_allocations.load() - before;
  benchmark::DoNotOptimize(sum);
  double writes = static_cast<double>(state.iterations());
  report(state, writes, allocations);
  state.counters["vs_hand_loop"] = (ns / writes) / g_hand_ns_per_write;
}

// All 10,000 effects read the same signal and add into one sum. The single write before `before`
// keeps that first update out of the allocation count.
void BM_FanOut10000Effects(benchmark::State& state) {
  auto rt = reactive_runtime_new();
  InstalledRuntime installed(*rt);
  Signal<std::int64_t> source = create_signal<std::int64_t>(0);
  std::int64_t sum = 0;
  for (int k = 0; k < 10'000; ++k) create_effect([&] { sum += signal_get(source); });
  std::int64_t i = 0;
  signal_set(source, ++i);
  std::uint64_t before = g_allocations.load();
  for (auto _ : state) signal_set(source, ++i);
  benchmark::DoNotOptimize(sum);
  report(state, static_cast<double>(state.iterations()), g_allocations.load() - before);
  // The iteration count is multiplied by the 10,000 effects each write triggers, so the result is
  // time per effect run.
  state.counters["ns_per_effect"] = benchmark::Counter(static_cast<double>(state.iterations()) * 10'000,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The first memo reads the signal, and each later memo reads the one before it. After writing i,
// the tail holds i + 1000.
void BM_Chain1000Memos(benchmark::State& state) {
  auto rt = reactive_runtime_new();
  InstalledRuntime installed(*rt);
  Signal<std::int64_t> source = create_signal<std::int64_t>(0);
  std::vector<Memo<std::int64_t>> chain;
  chain.push_back(create_memo<std::int64_t>([&] { return signal_get(source) + 1; }));
  for (int k = 1; k < 1000; ++k) {
    Memo<std::int64_t> prev = chain.back();
    // prev is a loop-local handle, so it is captured by value. A by-reference capture would dangle
    // once the iteration ends.
    chain.push_back(create_memo<std::int64_t>([prev] { return memo_get(prev) + 1; }));
  }
  std::int64_t last = 0;
  Memo<std::int64_t> tail = chain.back();
  create_effect([&] { last = memo_get(tail); });
  std::int64_t i = 0;
  signal_set(source, ++i);
  std::uint64_t before = g_allocations.load();
  for (auto _ : state) signal_set(source, ++i);
  benchmark::DoNotOptimize(last);
  report(state, static_cast<double>(state.iterations()), g_allocations.load() - before);
  state.counters["ns_per_memo"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Only these two benchmarks are pinned to 1,000,000 iterations, the same count as the baseline
// loop. The other two let the framework choose.
BENCHMARK(BM_HandLoop)->Iterations(1'000'000);
BENCHMARK(BM_WriteMemoEffect)->Iterations(1'000'000);
BENCHMARK(BM_FanOut10000Effects);
BENCHMARK(BM_Chain1000Memos);

}  // namespace

// The baseline is measured before Initialize, so it is ready before any benchmark reads it.
// Unrecognized arguments end the run with status 1.
int main(int argc, char** argv) {
  g_hand_ns_per_write = measure_hand_loop();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
