// The core's bounded caches: a hash map that is emptied whole when it is full, instead of
// evicting single entries, so a lookup stays one hash probe and memory stays bounded.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

namespace qev_core::core {

template <class Key, class Record, class Hash = std::hash<Key>, class Eq = std::equal_to<Key>>
class WholeFlushCache {
 public:
  explicit WholeFlushCache(std::size_t capacity) : capacity_(capacity) {}

  // The cached record for `key`, or the one `make` builds on a miss (the cache emptied
  // first when it holds `capacity` entries).
  template <class Make>
  std::shared_ptr<const Record> get_or_insert(const Key& key, Make&& make) {
    if (!map_.empty()) {
      auto it = map_.find(key);
      if (it != map_.end()) return it->second;
    }
    if (map_.size() >= capacity_) map_.clear();
    std::shared_ptr<const Record> record = std::make_shared<const Record>(make(key));
    map_.emplace(key, record);
    return record;
  }

  std::size_t size() const { return map_.size(); }
  bool contains(const Key& key) const { return map_.find(key) != map_.end(); }

 private:
  std::size_t capacity_;
  std::unordered_map<Key, std::shared_ptr<const Record>, Hash, Eq> map_;
};

}  // namespace qev_core::core
