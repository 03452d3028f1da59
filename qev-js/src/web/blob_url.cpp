/*
 * Keeps a process-wide table from blob URLs to Blob contents, guarded by one mutex. Registering
 * makes a new URL for the data, revoking erases it, and lookup returns a copy that shares the
 * bytes.
 */
#include "qev-js/src/web/blob_url.h"

#include <map>
#include <mutex>

#include "qev-js/src/standard/random.h"

namespace qev_js::web {

namespace {

struct Registry {
  std::mutex mu;
  // std::less<> lets string_view URLs be found without building a string.
  std::map<std::string, BlobData, std::less<>> blobs;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::optional<std::string> blob_url_register(BlobData data, std::string_view origin) {
  std::string id = standard::random_uuid();
  if (id.empty()) return std::nullopt;
  // An empty origin is written as null, so the URL reads blob:null/ followed by the id.
  std::string url = "blob:" + std::string(origin.empty() ? "null" : origin) + "/" + id;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.blobs.insert_or_assign(url, std::move(data));
  return url;
}

bool blob_url_revoke(std::string_view url) {
  Registry& r = registry();
  BlobData gone;  // released outside the lock
  std::lock_guard lock(r.mu);
  auto it = r.blobs.find(url);
  if (it == r.blobs.end()) return false;
  gone = std::move(it->second);
  r.blobs.erase(it);
  return true;
}

std::optional<BlobData> blob_url_lookup(std::string_view url) {
  // A URL without the blob: prefix and at least one more character is refused before the lock is
  // taken.
  if (url.size() <= 5 || url.substr(0, 5) != "blob:") return std::nullopt;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.blobs.find(url);
  if (it == r.blobs.end()) return std::nullopt;
  return it->second;
}

}  // namespace qev_js::web
