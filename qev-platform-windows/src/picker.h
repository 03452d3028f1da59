// File and folder pick dialogs, each run on a `qev-picker` thread of its own that answers
// with one `Pick` view event.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qev-engine/src/lib.h"
#include "winlayer/src/channel.h"
#include "winlayer/src/result.h"
#include "winlayer/src/thread.h"

namespace qev_platform_windows::picker {

struct PickRequest {
  bool folders = false;
  bool multiple = false;
};

struct PickRequestRecord {
  PickRequest request;
  std::uint32_t id = 0;
  winlayer::Sender<qev_engine::EngineMessage> engine;
};

// The picked paths, or why no dialog could be shown (a headless session has none).
winlayer::Result<std::vector<std::filesystem::path>, std::string> show_pick_dialog(const PickRequest& request);
// The values the `Pick` event carries for the picked paths.
nlohmann::json pick_values(const std::vector<std::filesystem::path>& paths, const PickRequest& request);

winlayer::Result<winlayer::NamedThread, std::string> start_pick(PickRequestRecord record);

}  // namespace qev_platform_windows::picker
