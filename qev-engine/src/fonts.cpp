/*
 * Reads a font file's bytes through the asset host, after checking the name as an asset path; a
 * bare name such as "a.ttf" is checked as "asset:/a.ttf".
 */
#include "qev-engine/src/fonts.h"

namespace qev_engine {

winlayer::Result<Bytes, std::string> load_font_file(const AssetHost* assets, const std::string& name) {
  if (!assets) return winlayer::err(std::string(kNoAssetHost));
  std::string url = is_asset_url(name) ? name : "asset:/" + name;
  if (!asset_path_ok(url)) return winlayer::err(std::string("bundled files are named by a path inside the app's files"));
  return assets->load(name);
}

}  // namespace qev_engine
