/*
 * Serves "asset:" requests. Each request gets a pending entry keyed by origin and id, with a new
 * serial. A refused request is answered at once. Otherwise a blocking worker loads the file and
 * posts the result to the mailbox, and on_asset_loaded turns it into a head, an optional body
 * chunk and an end event, or sends an error. A failed load with a fallback URL becomes a network
 * request. The serial lets a late result be dropped once a newer request has reused the same key.
 */
#include "qev-engine/src/assets.h"

#include <fmt/format.h>

#include "qev-core/src/access/ascii.h"
#include "qev-engine/src/lib.h"

namespace qev_engine {

namespace ascii = qev_core::access::ascii;

// Only the first six characters are compared, ignoring ASCII case, so "ASSET:/x" counts as an
// asset URL.
bool is_asset_url(std::string_view url) { return url.size() >= 6 && ascii::iequals(url.substr(0, 6), "asset:"); }

namespace {

bool segment_ok(std::string_view raw) {
  // Lowercasing first lets the encoded forms below match in any case, such as "%2F" or "%5C".
  std::string seg = ascii::lowered(raw);
  for (std::string_view bad : {"%2f", "%5c", "%00", "%3a"})
    if (seg.find(bad) != std::string::npos) return false;
  // The string_view takes an explicit length of 3 so that the NUL byte is part of the set; a plain
  // literal would end before it.
  if (seg.find_first_of(std::string_view(":\\\0", 3)) != std::string::npos) return false;
  std::string dots;
  // Only "%2e" is decoded, and only for the dot test. "%2E%2e" becomes "..", which is refused,
  // while ".hidden" is accepted.
  for (std::size_t i = 0; i < seg.size();) {
    if (seg.compare(i, 3, "%2e") == 0) {
      dots += '.';
      i += 3;
    } else {
      dots += seg[i++];
    }
  }
  // An empty segment is refused, so "asset:/a//b" and a trailing slash both fail.
  return !dots.empty() && dots != "." && dots != "..";
}

// An event is dropped without notice when there is no mailbox or it has no resource handler.
void answer(Resources& engine, RequestOrigin origin, std::uint32_t id, std::uint64_t serial, ResourceEvent event) {
  if (engine.mailbox && engine.mailbox->resource)
    engine.mailbox->resource(ResourceMessage{std::move(event), origin, id, serial});
}

}  // namespace

bool asset_path_ok(std::string_view url) {
  // Only the character at index 6 is checked here; "asset:/" alone passes this test but then fails
  // on its empty first segment.
  if (url.size() < 7 || url[6] != '/') return false;
  std::string_view rest = url.substr(7);
  while (true) {
    std::size_t slash = rest.find('/');
    // On the last segment, slash is npos and substr takes the rest: "asset:/img/a.png" checks
    // "img", then "a.png".
    if (!segment_ok(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

void start_asset_request(Resources& engine, RequestOrigin origin, std::uint32_t id, ResourceRequest request) {
  // A new serial for each request makes any result still on its way for an earlier request with
  // the same origin and id stale.
  std::uint64_t serial = ++engine.request_serial;
  // The entry is made before any check, so refusals below are answered under this serial, and
  // insert_or_assign replaces an earlier entry for the key.
  engine.pending_requests.insert_or_assign(RequestKey{origin, id},
                                           PendingRequest{{}, {}, std::make_unique<InertControl>(), serial});
  if (!asset_path_ok(request.url)) {
    answer(engine, origin, id, serial,
           ResourceError{fmt::format("{}: bundled files are named by a path inside the app's files", request.url)});
    return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    answer(engine, origin, id, serial,
           ResourceError{fmt::format("{} {}: bundled files are read with GET", request.method, request.url)});
    return;
  }
  // A host without a loader or a worker is sent through on_asset_loaded as a failed load, so the
  // fallback and error handling there apply to it too.
  if (!engine.assets || !engine.spawn_blocking) {
    on_asset_loaded(engine, AssetLoadedMessage{winlayer::err(std::string("this host cannot load assets")),
                                               std::move(request), origin, id, serial});
    return;
  }
  // The job captures copies of the asset host and mailbox, not `engine`, and delivers its result
  // only through the mailbox's asset_loaded handler.
  auto job = [assets = engine.assets, mailbox = engine.mailbox, request = std::move(request), origin, id,
              serial]() mutable {
    auto result = assets->load(request.url);
    if (mailbox && mailbox->asset_loaded)
      mailbox->asset_loaded(AssetLoadedMessage{std::move(result), std::move(request), origin, id, serial});
  };
  engine.spawn_blocking(std::move(job));
}

void on_asset_loaded(Resources& engine, AssetLoadedMessage message) {
  RequestKey key{message.origin, message.id};
  auto it = engine.pending_requests.find(key);
  // The result is ignored when the entry is gone or a later request has replaced it (serial
  // mismatch).
  if (it == engine.pending_requests.end() || it->second.serial != message.serial) return;
  if (!message.result) {
    if (engine.assets) {
      if (auto fallback = engine.assets->fallback_url(message.request.url)) {
        // The asset entry is erased before the network request starts. `it` is then invalid, so
        // the key is looked up again to tag the new entry with the original asset URL.
        engine.pending_requests.erase(it);
        // The URL is copied before `message.request` is moved into the new request.
        std::string asset_url = message.request.url;
        ResourceRequest request = std::move(message.request);
        request.url = *fallback;
        start_network_request(engine, message.origin, message.id, std::move(request), std::nullopt);
        auto entry = engine.pending_requests.find(key);
        if (entry != engine.pending_requests.end()) entry->second.asset_url = std::move(asset_url);
        return;
      }
    }
    // Without a fallback, the load's error text becomes the answer.
    answer(engine, message.origin, message.id, message.serial, ResourceError{std::move(message.result).error()});
    return;
  }
  Bytes bytes = std::move(message.result).value();
  ResponseHead head;
  head.status = 200;
  head.status_text = "OK";
  head.url = message.request.url;
  // The length is the file's size even for HEAD, and the type comes from the URL.
  head.headers = {{"content-length", std::to_string(bytes.size())},
                  {"content-type", mime_type(message.request.url)}};
  answer(engine, message.origin, message.id, message.serial, std::move(head));
  // HEAD and empty files get no chunk; the order is always head, then an optional chunk, then the
  // end event.
  if (message.request.method == "GET" && !bytes.empty())
    answer(engine, message.origin, message.id, message.serial, ResourceChunk{std::move(bytes)});
  answer(engine, message.origin, message.id, message.serial, ResourceEnd{});
}

}  // namespace qev_engine
