// A deterministic generator of archive trees for the benchmarks: categories, channels,
// playlists and videos with realistic SRT and text files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace archive_bench {

struct GeneratedArchive {
  std::filesystem::path root;
  std::size_t videos = 0;
  std::size_t srt_bytes = 0;
  std::vector<std::filesystem::path> srt_files;
};

GeneratedArchive generate_archive(const std::filesystem::path& root, std::size_t videos, std::uint64_t seed);

// Mixed queries drawn from the generator's vocabulary: common and rare words, phrases,
// several terms.
std::vector<std::vector<std::string>> generate_queries(std::size_t count, std::uint64_t seed);

}  // namespace archive_bench
