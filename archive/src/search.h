// Ranked full-text search over the subtitle index, spread over worker threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/src/subtitles.h"
#include "winlayer/src/result.h"

namespace archive {

struct SearchHit {
  std::filesystem::path srt;
  std::string text;
  std::uint64_t start_ms = 0;
  float score = 0;
};

struct SearchCandidate {
  std::size_t doc = 0;
  std::size_t passage = 0;
  // The matched term numbers, ascending: `count` entries of the chunk's `terms` from `first`.
  std::uint32_t first = 0, count = 0;
};

struct ChunkResult {
  std::vector<SearchCandidate> candidates;
  std::vector<std::uint32_t> terms;  // storage of the candidates' term lists
  std::vector<std::uint64_t> df;
  std::uint64_t examined = 0;
};

// The lower-case text of one document's passages, joined by "\n" (which no passage holds),
// and where each passage starts; `starts` ends with the text's size plus one.
struct LoweredDoc {
  std::string text;
  std::vector<std::size_t> starts;
};
// Lower-case copies made once when the index is prepared, so that a search need not
// lower-case every passage again. A search gives the same results with or without them.
struct LoweredIndex {
  std::vector<LoweredDoc> docs;
};
LoweredDoc lower_doc(const Doc& doc);
LoweredIndex lower_index(const SubtitleIndex& index);

// Collapsed, lower-cased, distinct, non-empty terms in their first order.
std::vector<std::string> prepare_terms(const std::vector<std::string>& terms);

bool matches_at_word_start(std::string_view text, std::string_view term);

// The title text that a document's terms are also matched against.
std::string title_text(const std::filesystem::path& srt);

// `lowered`, when given, holds the lower-cased documents parallel to `docs`.
ChunkResult search_chunk(std::span<const Doc> docs, std::size_t first_doc, const std::vector<std::string>& terms,
                         const LoweredDoc* lowered = nullptr);

// The worker count: the logical processors, or 4 when unknown.
unsigned search_worker_count();

// Best hits first, at most `limit` in all and `per_doc_limit` from one document. Fails only
// when a worker thread cannot be started. `workers` 0 means `search_worker_count()`.
winlayer::Result<std::vector<SearchHit>, std::string> search_subtitles(const SubtitleIndex& index,
                                                                     const std::vector<std::string>& terms,
                                                                     std::uint64_t limit,
                                                                     std::uint64_t per_doc_limit,
                                                                     const LoweredIndex* lowered = nullptr,
                                                                     unsigned workers = 0);

}  // namespace archive
