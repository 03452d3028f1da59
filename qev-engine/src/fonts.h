// The fonts and chunks a running bundle asks for, handed over once per turn. Fonts are read
// through the asset host (after the same path checks as asset URLs, so no name reaches
// outside the app's files) and added to the tree; chunks are asked of the UI host, and a
// host that does not load them is answered with a refusal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qev-engine/src/assets.h"
#include "qev-engine/src/error.h"
#include "qev-engine/src/resources.h"

namespace qev_engine {

inline constexpr const char* kNoAssetHost = "this host cannot load assets";
inline constexpr const char* kNoChunks = "this host does not load chunks (the app was built split)";

// The font file's bytes, or why it cannot be read.
winlayer::Result<Bytes, std::string> load_font_file(const AssetHost* assets, const std::string& name);

// `Script` offers take_font_requests() and report_error(ui, kind, title, text); `add_font`
// takes the bytes and gives an empty text or the tree's error text.
template <class Script, class Ui, class AddFont>
void load_requested_fonts(Script* script, const AssetHost* assets, Ui& ui, AddFont&& add_font) {
  if (!script) return;
  for (const std::string& name : script->take_font_requests()) {
    auto bytes = load_font_file(assets, name);
    std::string error = bytes ? std::string(add_font(bytes.value())) : std::move(bytes).error();
    if (!error.empty()) script->report_error(ui, EngineErrorKind::Font, "font failed", fmt::format("{}: {}", name, error));
  }
}

// `Script` offers take_chunk_requests(); `ui.load_chunk(name)` is true when the UI host took
// the request; `refuse(name, text)` sends the refusal into the engine's own channel.
template <class Script, class Ui, class Refuse>
void handle_chunk_requests(Script* script, Ui& ui, Refuse&& refuse) {
  if (!script) return;
  for (std::string& name : script->take_chunk_requests())
    if (!ui.load_chunk(name)) refuse(std::move(name), std::string(kNoChunks));
}

}  // namespace qev_engine
