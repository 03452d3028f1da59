// The cache of resolved style rules, keyed by the style entries they are made from. A key
// that carries extra entries is looked up and stored under its reduced form, so equal
// styles share one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qev-core/src/core/bounded_cache.h"

namespace qev_core::core {

inline constexpr std::size_t kResolvedRulesCapacity = 4096;

struct Summary128 {
  std::uint64_t lo = 0, hi = 0;
  bool operator==(const Summary128&) const = default;
};

// The style code supplies the key's entry type and the three operations.
template <class Entry>
struct StyleKey {
  Summary128 summary;
  std::vector<Entry> entries;
  std::vector<Entry> extra;
};

// `Style` provides, as static functions: `summary(key)` (over the whole key),
// `entries_eq(a, b)` and `resolve(key)` giving the record.
template <class Entry, class Record, class Style>
class ResolvedRulesCache {
 public:
  using Key = StyleKey<Entry>;

  ResolvedRulesCache() : cache_(kResolvedRulesCapacity) {}

  std::shared_ptr<const Record> get(const Key& key) {
    if (key.extra.empty()) return lookup(key);
    Key reduced{Style::summary(key), key.entries, {}};
    return lookup(reduced);
  }
  std::size_t size() const { return cache_.size(); }
  bool contains(const Key& key) const { return cache_.contains(key); }

 private:
  struct Hash {
    std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.summary.lo ^ (k.summary.hi * 31)); }
  };
  struct Eq {
    bool operator()(const Key& a, const Key& b) const {
      return a.summary == b.summary && Style::entries_eq(a.entries, b.entries);
    }
  };
  std::shared_ptr<const Record> lookup(const Key& key) {
    return cache_.get_or_insert(key, [](const Key& k) { return Style::resolve(k); });
  }

  WholeFlushCache<Key, Record, Hash, Eq> cache_;
};

}  // namespace qev_core::core
