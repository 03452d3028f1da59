// Drives the yt-dlp stand-in: writes its scenario, reads back what each run recorded.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/src/ytdlp.h"
#include "winlayer/tests/files.h"
#include "winlayer/tests/temp_dir.h"

namespace download::testing {

namespace fs = std::filesystem;
using nlohmann::json;

using winlayer::testing::slurp;
using winlayer::testing::TempDir;


inline void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// One stand-in per test: its scenario (a list of runs) and the record of its runs.
class FakeYtdlp {
 public:
  FakeYtdlp() {
    scenario_ = dir_.path / "scenario.json";
    record_ = dir_.path / "runs.jsonl";
    ::setenv("QEV_FAKE_SCENARIO", scenario_.c_str(), 1);
  }
  ~FakeYtdlp() { ::unsetenv("QEV_FAKE_SCENARIO"); }

  // Each run: {"steps": [...], "exit": n}.
  void script(std::vector<json> runs) {
    write_text(scenario_, json{{"record", record_.string()}, {"runs", runs}}.dump());
  }

  Ytdlp ytdlp(std::optional<fs::path> cookies = std::nullopt) const { return Ytdlp{QEV_FAKE_YTDLP, cookies}; }

  std::vector<json> runs() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> argv(std::size_t run = 0) const { return runs().at(run)["argv"]; }

  const fs::path& folder() const { return dir_.path; }

 private:
  TempDir dir_;
  fs::path scenario_, record_;
};

// True once the process has ended (a zombie waiting for its parent counts as ended).
inline bool process_gone(int pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    if (!(stat >> pid_text >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline json out(const std::string& line) { return {{"out", line}}; }
inline json err(const std::string& line) { return {{"err", line}}; }
inline json sleep_ms(int ms) { return {{"sleep_ms", ms}}; }
inline json run_of(std::vector<json> steps, int exit_code = 0) { return {{"steps", steps}, {"exit", exit_code}}; }

}  // namespace download::testing
