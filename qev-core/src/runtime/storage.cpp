/*
 * Implements the lazily read key/value storage and a process-wide hook that hands out storage
 * handles. Each Storage operation takes the handle's mutex and then calls storage_map_load_once,
 * so the loader runs at most once, on the first operation, and every later operation works on the
 * in-memory map. bytes_in_use is kept in step with the map as the summed key and value sizes.
 * storage_service_handle copies the installed service under its own lock, then calls it after
 * releasing that lock.
 */
#include "qev-core/src/runtime/storage.h"

#include "winlayer/src/log.h"

namespace qev_core::runtime::storage {

namespace {

// Sizes in bytes; for example key "ab" with value "xyz" counts 5.
std::size_t entry_bytes(const std::string& key, const std::string& value) { return key.size() + value.size(); }

std::mutex g_service_lock;
StorageService g_service;

}  // namespace

StorageMap& storage_map_load_once(StorageMapState& state) {
  if (state.loaded) return state.map;
  // With no loader, or an empty function, the map is left as it is and only counted.
  if (state.loader && *state.loader) {
    LoadResult result = (*state.loader)();
    if (auto* map = std::get_if<StorageMap>(&result)) {
      state.map = std::move(*map);
    } else if (auto* failure = std::get_if<LoadFailure>(&result)) {
      state.map.clear();
      QEV_LOG_IN(winlayer::log::Level::Error, "js", "qev_core::storage", "{}{}", kUnreadableStore, failure->message);
    } else {
      // NoStore is the remaining alternative: it gives an empty map without logging.
      state.map.clear();
    }
  }
  // Recounted from scratch so the total matches whatever map the load left.
  state.bytes_in_use = 0;
  for (const auto& [k, v] : state.map) state.bytes_in_use += entry_bytes(k, v);
  state.loaded = true;
  return state.map;
}

std::vector<std::string> storage_map_keys(const StorageMap& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

Storage::Storage(std::shared_ptr<StorageLoader> loader) { state_.loader = std::move(loader); }

std::optional<std::string> Storage::get_item(const std::string& key) {
  std::lock_guard guard(lock_);
  StorageMap& map = storage_map_load_once(state_);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

void Storage::set_item(const std::string& key, std::string value) {
  std::lock_guard guard(lock_);
  StorageMap& map = storage_map_load_once(state_);
  // A new key gets an empty value, which counts 0. For an existing key the old size is taken off
  // first. For example, "k" set to "abc" counts 4; setting it to "z" gives 4 - 4 + 2 = 2.
  auto [it, inserted] = map.try_emplace(key);
  if (!inserted) state_.bytes_in_use -= entry_bytes(it->first, it->second);
  it->second = std::move(value);
  state_.bytes_in_use += entry_bytes(it->first, it->second);
}

void Storage::remove_item(const std::string& key) {
  std::lock_guard guard(lock_);
  StorageMap& map = storage_map_load_once(state_);
  auto it = map.find(key);
  if (it == map.end()) return;
  state_.bytes_in_use -= entry_bytes(it->first, it->second);
  map.erase(it);
}

std::vector<std::string> Storage::keys() {
  std::lock_guard guard(lock_);
  return storage_map_keys(storage_map_load_once(state_));
}

void Storage::clear() {
  std::lock_guard guard(lock_);
  // Loading before clearing sets the loaded flag, so a later operation cannot read the store again
  // and bring the cleared entries back.
  storage_map_load_once(state_).clear();
  state_.bytes_in_use = 0;
}

std::size_t Storage::bytes_in_use() {
  std::lock_guard guard(lock_);
  // The load runs first so that the count covers the stored entries even before any other
  // operation.
  storage_map_load_once(state_);
  return state_.bytes_in_use;
}

void set_storage_service(StorageService service) {
  std::lock_guard guard(g_service_lock);
  g_service = std::move(service);
}

std::shared_ptr<Storage> storage_service_handle() {
  StorageService service;
  {
    std::lock_guard guard(g_service_lock);
    // The service is copied under the lock and called outside it, so a service that calls
    // set_storage_service does not block on this mutex.
    service = g_service;
  }
  if (service) return service();
  // With no service installed, each call gets its own separate Storage with no loader, which
  // starts empty.
  return std::make_shared<Storage>();
}

}  // namespace qev_core::runtime::storage
