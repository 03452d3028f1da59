// Where the images of the tree are loaded from, installed per engine thread: the app's asset
// location, the capability grants, the resolver of asset names and the image disk cache.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace qev_core::canvas {

struct ImageLoaderContext {
  std::optional<std::filesystem::path> asset_location;
  std::shared_ptr<const void> grants;
  std::shared_ptr<const void> asset_resolver;
  std::shared_ptr<const void> disk_cache;
};

// Replaces the calling thread's context.
void image_loader_install(ImageLoaderContext context);
// The calling thread's context; none before an install.
const std::optional<ImageLoaderContext>& image_loader_context();

}  // namespace qev_core::canvas
