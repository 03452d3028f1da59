// The records that the Download class hands to the bundle, and their encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/src/details.h"
#include "app/src/results.h"

namespace app {

// Where the lookup found the video in the archive: the channel key, the list position, the file
// stem and whether an .srt exists.
struct SavedPlace {
  std::string key;
  std::uint32_t index = 0;
  std::string name;
  bool has_subtitle = false;
};

// `duration` stays empty when the info has no duration, and `saved` stays empty when no archived
// copy was found.
struct LookedUpVideo {
  std::string id, title, channel, channel_id, duration, subtitle, suggested;
  std::optional<SavedPlace> saved;
};

// `done` and `total` are copied straight from the download's progress event.
struct DownloadProgress {
  std::string stage;
  std::uint32_t part = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

ValueResult encode_saved_place(SavedPlace r, ScriptValueHost& host);
ValueResult encode_lookup_result(LookedUpVideo r, ScriptValueHost& host);
ValueResult encode_download_progress(DownloadProgress r, ScriptValueHost& host);

}  // namespace app
