// Archive benchmarks on generated archives: scan against `find`, index preparation, cache
// open, and search latency against `grep -c -i -F` over the same SRT files.
//
//   archive_bench [--sizes=1000,10000] [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/src/index.h"
#include "archive/src/scan.h"
#include "archive/src/search.h"
#include "archive/src/storage.h"
#include "bench/archive/generate.h"

// Passed to posix_spawnp so the spawned find and grep inherit this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs a program with its output discarded and waits for it; returns the wall time in ms.
double run_program(const std::vector<std::string>& args) {
  // The argv pointers point into args, which outlives the spawn, and the final null ends the list.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output and standard error go to /dev/null, so printing does not add to the measured
  // time.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid;
  // If the spawn fails, -1 is returned and callers record it as a time.
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  int status = 0;
  // The exit status is not examined, so grep finding no match still yields a normal time.
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return ms_since(t0);
}

// Takes the vector by value so that sorting leaves the caller's samples alone. The rank is p × (n
// − 1) rounded to nearest: with 5 samples, p = 0.95 gives index 4 and p = 0.5 gives index 2. No
// samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// One per archive size, shared by every benchmark registered for that size. bench_prepare replaces
// prepared on each iteration, and the search benchmarks read whatever it last left.
struct Fixture {
  archive_bench::GeneratedArchive gen;
  fs::path cache_path, index_path;
  archive::LibrarySlot slot;
  std::vector<std::vector<std::string>> queries;
  std::shared_ptr<archive::SearchState> prepared;  // holds the prepared index for searches
};

// Measured values by name, for the ratio table printed at the end.
std::map<std::string, double> g_results;

// Stores the value twice: in g_results for print_ratios and as a counter in the benchmark report.
void record(benchmark::State& state, const std::string& name, double value, const char* counter) {
  g_results[name] = value;
  state.counters[counter] = value;
}

void bench_find(benchmark::State& state, Fixture* f, std::string name) {
  std::vector<double> t;
  for (auto _ : state) t.push_back(run_program({"find", f->gen.root.string()}));
  record(state, name, percentile(t, 0.5), "ms");
}

void bench_scan(benchmark::State& state, Fixture* f, std::string name) {
  std::vector<double> t;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto lib = archive::scan_archive(f->gen.root);
    benchmark::DoNotOptimize(lib);
    t.push_back(ms_since(t0));
  }
  record(state, name, percentile(t, 0.5), "ms");
}

// With rescan false and the cache written during setup, any scan means the cache was not used, so
// the run is marked as failed.
void bench_cache_open(benchmark::State& state, Fixture* f, std::string name) {
  std::vector<double> t;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto opened = archive::open_library(f->gen.root, f->cache_path, false);
    t.push_back(ms_since(t0));
    if (!opened.ok() || opened->scanned) state.SkipWithError("the catalogue cache was not used");
  }
  record(state, name, percentile(t, 0.5), "ms");
}

// The built variant deletes the index file before each iteration so it must be built, and expects
// state "built". The file variant expects "cache", so the file must already exist. The removal and
// the new SearchState are excluded from the timing.
void bench_prepare(benchmark::State& state, Fixture* f, std::string name, bool from_file) {
  std::vector<double> t;
  for (auto _ : state) {
    state.PauseTiming();
    if (!from_file) fs::remove(f->index_path);
    auto st = std::make_shared<archive::SearchState>();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto r = archive::prepare_search(f->slot, f->index_path, *st);
    t.push_back(ms_since(t0));
    const char* want = from_file ? "cache" : "built";
    if (!r.ok() || r->state != want) state.SkipWithError("unexpected preparation state");
    f->prepared = st;
  }
  // Counts passages in the last prepared index and stores them under passages/<videos> for the
  // ratio table.
  if (auto p = archive::prepared_index_for(*f->prepared, f->slot.get())) {
    std::size_t passages = 0;
    for (const auto& d : p->index.docs) passages += d.passages.size();
    g_results["passages/" + std::to_string(f->gen.videos)] = static_cast<double>(passages);
  }
  record(state, name, percentile(t, 0.5), "ms");
}

// Each query is timed on its own, so the percentiles cover all queries over all iterations. A
// workers value of 0 is the case print_ratios labels "all".
void bench_search(benchmark::State& state, Fixture* f, std::string name, unsigned workers) {
  auto prepared = archive::prepared_index_for(*f->prepared, f->slot.get());
  if (!prepared) {
    state.SkipWithError("no prepared index");
    return;
  }
  std::vector<double> t;
  for (auto _ : state) {
    for (const auto& q : f->queries) {
      const auto t0 = Clock::now();
      auto hits = archive::search_subtitles(prepared->index, q, 100, 3, &prepared->lowered, workers);
      benchmark::DoNotOptimize(hits);
      t.push_back(ms_since(t0));
    }
  }
  record(state, name + "/p50", percentile(t, 0.5), "p50_ms");
  record(state, name + "/p95", percentile(t, 0.95), "p95_ms");
}

// One thread's CPU time to examine the whole index per query: the search's own work,
// independent of how busy the machine's other cores are.
void bench_chunk_cpu(benchmark::State& state, Fixture* f, std::string name) {
  auto prepared = archive::prepared_index_for(*f->prepared, f->slot.get());
  if (!prepared) {
    state.SkipWithError("no prepared index");
    return;
  }
  auto cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  std::vector<double> t;
  for (auto _ : state) {
    for (const auto& q : f->queries) {
      const double c0 = cpu_ms();
      auto res = archive::search_chunk(prepared->index.docs, 0, archive::prepare_terms(q), prepared->lowered.docs.data());
      benchmark::DoNotOptimize(res);
      t.push_back(cpu_ms() - c0);
    }
  }
  record(state, name + "/p50", percentile(t, 0.5), "p50_ms");
  record(state, name + "/p95", percentile(t, 0.95), "p95_ms");
}

// Each term gets its own -e, so a line matches if it contains any term. The search runs
// recursively over the .srt files only, with one grep process per query.
void bench_grep(benchmark::State& state, Fixture* f, std::string name) {
  std::vector<double> t;
  for (auto _ : state) {
    for (const auto& q : f->queries) {
      std::vector<std::string> args{"grep", "-c", "-i", "-F", "-r", "--include=*.srt"};
      for (const auto& term : q) {
        args.push_back("-e");
        args.push_back(term);
      }
      args.push_back(f->gen.root.string());
      t.push_back(run_program(args));
    }
  }
  record(state, name + "/p50", percentile(t, 0.5), "p50_ms");
  record(state, name + "/p95", percentile(t, 0.95), "p95_ms");
}

// Keys that were never recorded read as 0, and a ratio whose divisor is not positive prints 0. So
// skipped or failed benchmarks show zeros rather than stopping the table.
void print_ratios(const std::vector<std::size_t>& sizes) {
  std::printf("\nRatios (measured in this run; lower is better)\n");
  for (std::size_t n : sizes) {
    const std::string s = std::to_string(n);
    auto v = [&](const std::string& k) { return g_results.count(k) ? g_results[k] : 0.0; };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  %s videos, %.0f passages:\n", s.c_str(), v("passages/" + s));
    std::printf("    warm scan %.1f ms / find %.1f ms = %.2f\n", v("scan/" + s), v("find/" + s),
                ratio(v("scan/" + s), v("find/" + s)));
    std::printf("    catalogue cache open %.1f ms\n", v("cache_open/" + s));
    std::printf("    index built %.1f ms, index from file %.1f ms\n", v("index_built/" + s), v("index_cache/" + s));
    std::printf("    one thread examining every passage: CPU p50 %.1f ms p95 %.1f ms\n", v("chunk_cpu/" + s + "/p50"),
                v("chunk_cpu/" + s + "/p95"));
    for (const char* w : {"all", "2"}) {
      const std::string k = std::string("search_") + w + "/" + s;
      std::printf("    search on %s cores p50 %.1f ms p95 %.1f ms / grep p50 %.1f ms p95 %.1f ms = p95 ratio %.2f\n", w,
                  v(k + "/p50"), v(k + "/p95"), v("grep/" + s + "/p50"), v("grep/" + s + "/p95"),
                  ratio(v(k + "/p95"), v("grep/" + s + "/p95")));
    }
  }
}

}  // namespace

// --sizes is removed from the arguments before benchmark::Initialize sees them; everything else,
// argv[0] included, is passed on.
int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{1000, 10000};
  std::vector<char*> rest;
  for (int k = 0; k < argc; ++k) {
    const std::string a = argv[k];
    if (a.rfind("--sizes=", 0) == 0) {
      sizes.clear();
      // Skips the 8 characters of "--sizes=". For "--sizes=1000,10000" it reads 1000, moves past
      // the comma, then reads 10000 up to the end. std::stoul throws on a part that is not a
      // number.
      std::size_t pos = 8;
      while (pos < a.size()) {
        const std::size_t comma = a.find(',', pos);
        sizes.push_back(std::stoul(a.substr(pos, comma - pos)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else {
      rest.push_back(argv[k]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());

  std::string tmpl = (fs::temp_directory_path() / "archive-bench-XXXXXX").string();
  // mkdtemp fills in the X characters in place, which needs the writable buffer from tmpl.data().
  const fs::path work = ::mkdtemp(tmpl.data());
  std::vector<std::unique_ptr<Fixture>> fixtures;
  for (std::size_t n : sizes) {
    auto f = std::make_unique<Fixture>();
    const auto t0 = Clock::now();
    // The seed depends on the size, so each archive differs. The queries use a fixed seed, so
    // every size is searched with the same 50 queries.
    f->gen = archive_bench::generate_archive(work / ("archive-" + std::to_string(n)), n, 1234 + n);
    f->cache_path = work / ("library-" + std::to_string(n) + ".json");
    f->index_path = work / ("subtitles-" + std::to_string(n) + ".json");
    f->queries = archive_bench::generate_queries(50, 99);
    std::fprintf(stderr, "generated %zu videos (%zu MB of SRT) in %.0f ms\n", f->gen.videos, f->gen.srt_bytes >> 20,
                 ms_since(t0));
    // Passing true forces a scan, so the cache file exists before cache_open is measured.
    auto opened = archive::open_library(f->gen.root, f->cache_path, true);  // writes the cache
    if (!opened.ok()) return 1;
    // The library goes into the slot and an index is prepared once here, so the search benchmarks
    // have a prepared state even before the preparation benchmarks run.
    f->slot.install(std::make_shared<const archive::Library>(std::move(opened->library)));
    f->prepared = std::make_shared<archive::SearchState>();
    if (!archive::prepare_search(f->slot, f->index_path, *f->prepared).ok()) return 1;
    run_program({"find", f->gen.root.string()});  // warm the file-system caches
    fixtures.push_back(std::move(f));
  }

  for (std::size_t k = 0; k < sizes.size(); ++k) {
    Fixture* f = fixtures[k].get();
    const std::string s = std::to_string(sizes[k]);
    // Larger archives get 3 preparation iterations instead of 5.
    const int slow = sizes[k] >= 5000 ? 3 : 5;
    benchmark::RegisterBenchmark(("find/" + s).c_str(), bench_find, f, "find/" + s)->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("scan/" + s).c_str(), bench_scan, f, "scan/" + s)->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("cache_open/" + s).c_str(), bench_cache_open, f, "cache_open/" + s)->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("index_built/" + s).c_str(), bench_prepare, f, "index_built/" + s, false)->Iterations(slow)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("index_cache/" + s).c_str(), bench_prepare, f, "index_cache/" + s, true)->Iterations(slow)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("search_all/" + s).c_str(), bench_search, f, "search_all/" + s, 0u)->Iterations(2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("search_2/" + s).c_str(), bench_search, f, "search_2/" + s, 2u)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("chunk_cpu/" + s).c_str(), bench_chunk_cpu, f, "chunk_cpu/" + s)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("grep/" + s).c_str(), bench_grep, f, "grep/" + s)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios(sizes);
  // The fixtures are released before the working folder is removed; any error from removal is
  // ignored.
  fixtures.clear();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
