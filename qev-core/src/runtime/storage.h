// The key/value map behind the script service "Storage": read from the app's store the
// first time any operation needs it, then kept in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qev_core::runtime::storage {

using StorageMap = std::map<std::string, std::string>;  // ordered by key bytes

// What reading the store gives: the map, no store at all, or a failure's text.
struct NoStore {};
struct LoadFailure {
  std::string message;
};
using LoadResult = std::variant<StorageMap, NoStore, LoadFailure>;
using StorageLoader = std::function<LoadResult()>;

struct StorageMapState {
  bool loaded = false;
  std::shared_ptr<StorageLoader> loader;
  StorageMap map;
  std::size_t bytes_in_use = 0;
};

inline constexpr std::string_view kUnreadableStore = "the app's storage could not be read: ";

// The map, read through the loader on the first call only. A failure is logged and leaves
// an empty map; it never reaches the caller.
StorageMap& storage_map_load_once(StorageMapState& state);
std::vector<std::string> storage_map_keys(const StorageMap& map);

// The shared, thread-safe storage handle: every operation holds the lock for its work.
class Storage {
 public:
  explicit Storage(std::shared_ptr<StorageLoader> loader = nullptr);
  std::optional<std::string> get_item(const std::string& key);
  void set_item(const std::string& key, std::string value);
  void remove_item(const std::string& key);
  std::vector<std::string> keys();
  void clear();
  std::size_t bytes_in_use();

 private:
  std::mutex lock_;
  StorageMapState state_;
};

// The storage service: hands out a handle for a runtime whose core set none.
using StorageService = std::function<std::shared_ptr<Storage>()>;
void set_storage_service(StorageService service);
std::shared_ptr<Storage> storage_service_handle();

}  // namespace qev_core::runtime::storage
