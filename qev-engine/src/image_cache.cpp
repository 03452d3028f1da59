/*
 * Makes the cache folder and any missing parents and returns a shared cache record, or logs a
 * warning and returns null when that fails.
 */
#include "qev-engine/src/image_cache.h"

#include <system_error>

#include "winlayer/src/log.h"

namespace qev_engine {

std::shared_ptr<const ImageDiskCache> open_image_cache(const std::filesystem::path& folder, std::uint64_t size_bound) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    QEV_WARN("qev_engine::image_cache", "no image cache in {}: {}", folder.string(), ec.message());
    return nullptr;
  }
  return std::make_shared<const ImageDiskCache>(ImageDiskCache{folder, size_bound});
}

}  // namespace qev_engine
