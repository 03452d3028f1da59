// File requests of scripts (open with the shell, reveal in its folder, move to the Recycle
// Bin), each run on a `qev-paths` thread of its own that answers with one view event.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

#include "qev-engine/src/lib.h"
#include "winlayer/src/channel.h"
#include "winlayer/src/result.h"
#include "winlayer/src/thread.h"
#include "winlayer/src/window.h"

namespace qev_platform_windows::file_requests {

enum class FileAction : std::uint8_t { Open, Reveal, Trash };

struct FileRequest {
  FileAction action = FileAction::Open;
  std::filesystem::path path;
};

struct FileRequestRecord {
  FileRequest request;
  winlayer::Hwnd owner = 0;
  std::uint32_t id = 0;
  winlayer::Sender<qev_engine::EngineMessage> engine;
};

// The request's result value, or why it failed. The shell actions belong to the system
// services; until they are there every request fails with its reason.
winlayer::Result<nlohmann::json, std::string> perform_file_request(std::uint32_t id, winlayer::Hwnd owner,
                                                                   const FileRequest& request);

// Starts one `qev-paths` thread for the request.
winlayer::Result<winlayer::NamedThread, std::string> start_file_request(FileRequestRecord record);

}  // namespace qev_platform_windows::file_requests
