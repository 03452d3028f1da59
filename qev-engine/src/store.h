// The key/value store over "storage.json" in a folder: one per folder in the process, its
// file work done on one `qev-storage` thread that lives as long as the store.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev-core/src/runtime/storage.h"
#include "qev-engine/src/workers.h"
#include "winlayer/src/channel.h"

namespace qev_engine {

// The store's file as its thread holds it.
struct StoreFile {
  std::filesystem::path path;
  nlohmann::json data = nlohmann::json::object();
  // Writes `data` atomically; the file on disk is untouched on failure.
  winlayer::Result<void, std::string> save() const;
};

// One job on the store's file, run on its thread in the order sent.
using StoreJob = std::function<void(StoreFile&)>;

struct StoreFileSettings {
  std::filesystem::path path;
  bool create_missing = true;
};

// The loop of `qev-storage`: loads the file, then runs each job until the channel closes.
void storage_loop(winlayer::Receiver<StoreJob> requests, StoreFileSettings file);

winlayer::Result<WorkerJoin, std::string> spawn_storage_thread(winlayer::Receiver<StoreJob> requests,
                                                               StoreFileSettings file,
                                                               const std::function<winlayer::Result<WorkerJoin, std::string>(
                                                                   std::string, std::function<void()>)>& spawn =
                                                                   spawn_worker_thread);

class Store {
 public:
  // Starts the storage thread; a thread that cannot be made is a fatal failure.
  explicit Store(StoreFileSettings file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Queues a job; false when the thread has gone.
  bool submit(StoreJob job) const;

 private:
  std::filesystem::path path_;
  winlayer::Sender<StoreJob> requests_;
  WorkerJoin thread_;
};

template <class T>
struct StoreRegistryEntry {
  std::string path;
  std::weak_ptr<T> store;
};

// Removes the entries whose store no longer lives; the others keep their order. Called with
// the registry's lock held.
template <class T>
void prune_store_registry(std::vector<StoreRegistryEntry<T>>& entries) {
  std::erase_if(entries, [](const StoreRegistryEntry<T>& e) { return e.store.expired(); });
}

// The store of `folder`: the live one opened earlier, else a new one.
std::shared_ptr<Store> open_store(const std::filesystem::path& folder);

// The app's storage service over its store: the scripts' storage map is read from the
// store's file, on its thread, the first time it is needed.
class StorageService {
 public:
  explicit StorageService(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  const std::shared_ptr<Store>& store() const { return store_; }
  // A storage handle for a reactive runtime.
  std::shared_ptr<qev_core::runtime::storage::Storage> storage() const;

 private:
  std::shared_ptr<Store> store_;
};

// The given service; else one in the app's own folder under `data_folder` (the app id made
// a plain folder name); else none.
std::shared_ptr<StorageService> app_storage(std::shared_ptr<StorageService> given,
                                            const std::optional<std::filesystem::path>& data_folder,
                                            const std::optional<std::string>& app_id);

}  // namespace qev_engine
