/*
 * Keeps a JSON key/value file in memory on a dedicated storage thread. `storage_loop` loads the
 * file once, then runs the queued jobs in order against the document. `Store` owns the channel and
 * the thread, and `open_store` shares one `Store` per folder through a registry of weak
 * references. `StorageService` gives out runtime storage handles whose loader blocks until the
 * thread answers.
 */
#include "qev-engine/src/store.h"

#include <fstream>
#include <future>
#include <sstream>

#include "qev-engine/src/lib.h"
#include "winlayer/src/atomic_file.h"
#include "winlayer/src/fatal.h"
#include "winlayer/src/log.h"

namespace qev_engine {

winlayer::Result<void, std::string> StoreFile::save() const { return winlayer::write_atomic(path, data.dump()); }

void storage_loop(winlayer::Receiver<StoreJob> requests, StoreFileSettings settings) {
  StoreFile file{settings.path};
  // A missing or unreadable file leaves `data` as the empty object.
  std::ifstream in(settings.path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_object()) {
      file.data = std::move(parsed);
    } else {
      // Kept aside rather than overwritten by the next save.
      auto aside = winlayer::move_aside_corrupt(settings.path);
      QEV_WARN("qev_engine::store", "{} is not a JSON object; moved aside ({})", settings.path.string(),
               aside ? aside->string() : aside.error());
    }
  }
  while (auto job = requests.recv()) (*job)(file);
}

winlayer::Result<WorkerJoin, std::string> spawn_storage_thread(
    winlayer::Receiver<StoreJob> requests, StoreFileSettings file,
    const std::function<winlayer::Result<WorkerJoin, std::string>(std::string, std::function<void()>)>& spawn) {
  // The receiver and settings travel in a shared pair because the thread body is a
  // `std::function`, which must be copyable; the thread moves them out once.
  auto hand_over = std::make_shared<std::pair<winlayer::Receiver<StoreJob>, StoreFileSettings>>(std::move(requests),
                                                                                               std::move(file));
  return spawn("qev-storage", [hand_over] { storage_loop(std::move(hand_over->first), std::move(hand_over->second)); });
}

Store::Store(StoreFileSettings file) : path_(file.path) {
  auto [tx, rx] = winlayer::channel<StoreJob>();
  auto thread = spawn_storage_thread(std::move(rx), std::move(file));
  if (!thread) winlayer::fatal("the storage thread starts: " + thread.error());
  requests_ = std::move(tx);
  thread_ = std::move(thread).value();
}

Store::~Store() {
  // The channel must close before the join; otherwise the loop would keep waiting in `recv` and
  // the join would never return.
  requests_ = winlayer::Sender<StoreJob>();  // closes the channel; the loop ends
  (void)thread_.join();                       // a fault it left is of no further use
}

// `send` gives back a value only when it fails, so no value means the job was queued.
bool Store::submit(StoreJob job) const { return !requests_.send(std::move(job)).has_value(); }

std::shared_ptr<Store> open_store(const std::filesystem::path& folder) {
  // Function statics: one lock and one registry for the whole process.
  static std::mutex lock;
  static std::vector<StoreRegistryEntry<Store>> registry;
  std::filesystem::path path = folder / "storage.json";
  std::lock_guard lk(lock);
  // Dropping expired entries first keeps the registry from growing with stores that are gone.
  prune_store_registry(registry);
  for (const auto& e : registry)
    if (e.path == path.string())
      if (auto live = e.store.lock()) return live;
  auto store = std::make_shared<Store>(StoreFileSettings{path});
  registry.push_back({path.string(), store});
  return store;
}

std::shared_ptr<qev_core::runtime::storage::Storage> StorageService::storage() const {
  using namespace qev_core::runtime::storage;
  // The loader holds a share of the store, so the storage thread lives as long as any loader does.
  auto loader = std::make_shared<StorageLoader>([store = store_]() -> LoadResult {
    auto done = std::make_shared<std::promise<LoadResult>>();
    auto answer = done->get_future();
    bool queued = store->submit([done](StoreFile& file) {
      StorageMap map;
      for (const auto& [key, value] : file.data.items())
        if (value.is_string()) map.emplace(key, value.get<std::string>());
      done->set_value(std::move(map));
    });
    if (!queued) return LoadFailure{"the storage thread has ended"};
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return LoadFailure{"the storage thread has ended"};
    }
  });
  return std::make_shared<Storage>(std::move(loader));
}

std::shared_ptr<StorageService> app_storage(std::shared_ptr<StorageService> given,
                                            const std::optional<std::filesystem::path>& data_folder,
                                            const std::optional<std::string>& app_id) {
  if (given) return given;
  // Without a data folder there is no storage service.
  if (!data_folder) return nullptr;
  auto folder = *data_folder / app_folder_name(app_id);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // If the folder cannot be created, a warning is logged and no service is made.
  if (ec) {
    QEV_WARN("qev_engine::store", "no storage in {}: {}", folder.string(), ec.message());
    return nullptr;
  }
  return std::make_shared<StorageService>(open_store(folder));
}

}  // namespace qev_engine
