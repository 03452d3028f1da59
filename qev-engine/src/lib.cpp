#include "qev-engine/src/lib.h"

#include <array>
#include <utility>

namespace qev_engine {

qev_core::access::AccessPolicy grant_pair(const AppBundle* app) {
  if (!app) return qev_core::access::access_policy_default();
  return qev_core::access::AccessPolicy{
      app->capabilities ? *app->capabilities : qev_core::access::capabilities_allow_all(),
      app->extra_capabilities};
}

const char* mime_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 29> kTypes = {{
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"heic", "image/heic"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
  }};
  constexpr const char* kOther = "application/octet-stream";
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kOther;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return kOther;
}

std::string app_folder_name(const std::optional<std::string>& id) {
  if (!id || id->empty()) return "default";
  if (id->find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) return "default";
  if (*id == "." || *id == "..") return "default";
  return *id;
}

void send_view_event(const winlayer::Sender<EngineMessage>& engine, std::uint32_t view,
                     std::uint8_t kind, EventPayload payload) {
  (void)engine.send(ViewEventMessage{std::move(payload), view, kind});
}

void engine_loop(EngineStart start) {
  // Until the engine state exists the loop only honours the end conditions, so the UI
  // thread's release of the engine works from the first day.
  { auto own = std::move(start.sender); }
  while (!start.stop->load()) {
    auto msg = start.receiver.recv();
    if (!msg || std::holds_alternative<StopMessage>(*msg)) break;
  }
}

}  // namespace qev_engine
