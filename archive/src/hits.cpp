/*
 * Builds a table from each subtitle path to its video's key, position, title, channel and
 * playlist, then turns search hits into results through it. A hit whose path is absent from the
 * table yields no result. Each result gets a clock-style time text.
 */
#include "archive/src/hits.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace archive {

std::string channel_key(std::string_view category, std::string_view channel) {
  std::string key(category);
  key.push_back('\x1F');
  key.append(channel);
  return key;
}

SearchEntries search_entries(const Library& library) {
  SearchEntries out;
  for (const auto& cat : library.categories) {
    for (const auto& ch : cat.channels) {
      const std::string key = channel_key(cat.name, ch.name);
      std::uint64_t position = 0;
      // position advances for every video, with or without a subtitle, so index counts the
      // channel's whole list; it saturates at the 32-bit maximum.
      auto add = [&](const Video& v, const std::string* playlist) {
        const auto index = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(position++, std::numeric_limits<std::uint32_t>::max()));
        if (!v.srt) return;
        out.insert_or_assign(*v.srt, SearchEntry{key, index, v.title, ch.name,
                                                 playlist ? std::optional<std::string>(*playlist) : std::nullopt});
      };
      for (const auto& v : ch.videos) add(v, nullptr);
      for (const auto& p : ch.playlists) {
        for (const auto& v : p.videos) add(v, &p.name);
      }
    }
  }
  return out;
}

std::string clock_text(std::uint64_t t) {
  const std::uint64_t h = t / 3600000, m = (t / 60000) % 60, s = (t / 1000) % 60;
  char buf[48];
  // 3599999 ms is 59:59.999, the last instant shown as mm:ss. For example, 65000 gives "01:05" and
  // 3725000 gives "1:02:05".
  if (t <= 3599999) {
    std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  }
  return buf;
}

std::optional<SearchResult> make_search_result(const SearchEntries& entries, SearchHit hit) {
  const auto it = entries.find(hit.srt);
  if (it == entries.end()) return std::nullopt;
  const SearchEntry& e = it->second;
  return SearchResult{e.key,        e.index,      e.title, e.channel, e.playlist,
                      hit.start_ms, clock_text(hit.start_ms), std::move(hit.text)};
}

}  // namespace archive
