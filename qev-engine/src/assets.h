// Requests for "asset:/" URLs: the path is checked segment by segment so that no name
// reaches outside the app's files, then the host's asset loader reads the file on a
// blocking worker and the answer comes back through the engine's own channel.
#pragma once

#include <cstdint>
#include <string_view>

#include "qev-engine/src/resources.h"

namespace qev_engine {

// True when the URL begins with "asset:" in any ASCII case.
bool is_asset_url(std::string_view url);

// True when the URL begins with "asset:/" and every path segment names a plain file or
// folder: not empty, no "." or "..", no NUL, ":" or "\", no encoded "/", "\", NUL or ":".
bool asset_path_ok(std::string_view url);

// Refusals come back as events as well; the pending entry is made before any check.
void start_asset_request(Resources& engine, RequestOrigin origin, std::uint32_t id, ResourceRequest request);
void on_asset_loaded(Resources& engine, AssetLoadedMessage message);

}  // namespace qev_engine
