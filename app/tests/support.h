// Small helpers shared by the app tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/tool.h"
#include "winlayer/tests/files.h"
#include "winlayer/tests/scoped_env.h"
#include "winlayer/tests/temp_dir.h"

namespace app::testing {

namespace fs = std::filesystem;

using winlayer::testing::TempDir;
// The whole file, "" when it cannot be read.
inline std::string read_file(const fs::path& p) { return winlayer::testing::slurp(p); }

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}


using winlayer::testing::ScopedEnv;

// A second of test video made by the real ffmpeg from its lavfi sources; false when it
// could not be made.
inline bool make_test_video(const fs::path& out, bool with_sound) {
  auto ffmpeg = tool::find_on_path("ffmpeg");
  if (!ffmpeg) return false;
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  if (with_sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
  args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=blue:s=32x32:d=1", "-c:v", "mpeg4"});
  if (with_sound) args.insert(args.end(), {"-shortest", "-c:a", "aac"});
  args.push_back(out.string());
  std::atomic<bool> stop{false};
  auto r = tool::run_tool(*ffmpeg, args, stop, [](std::string_view) {});
  return r.ok() && std::holds_alternative<tool::Done>(*r);
}

}  // namespace app::testing
