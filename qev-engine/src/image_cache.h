// The image disk cache of an app: a folder and the bound on the bytes kept in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qev_engine {

struct ImageDiskCache {
  std::filesystem::path folder;
  std::uint64_t size_bound = 0;
};

// The cache over `folder`, made when missing; none when the folder cannot be made.
std::shared_ptr<const ImageDiskCache> open_image_cache(const std::filesystem::path& folder, std::uint64_t size_bound);

// Where an app's cache lives (folder and bound), from the app settings and the app id; none
// when the app has no cache.
using ImageCacheInput =
    std::function<std::optional<std::pair<std::filesystem::path, std::uint64_t>>(const std::optional<std::string>&)>;

}  // namespace qev_engine
