#include "archive/src/search.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <exception>
#include <thread>

#include "archive/src/stem.h"
#include "archive/src/text.h"

namespace archive {

namespace {

bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// Lower-cases into a buffer the worker reuses for every passage.
void lower_into(std::string_view s, std::string& out) {
  if (!is_ascii(s)) {
    out = to_lower(s);
    return;
  }
  out.resize(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    out[i] = static_cast<char>(c + ((c >= 'A' && c <= 'Z') ? 32 : 0));
  }
}

}  // namespace

std::vector<std::string> prepare_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    std::string p = to_lower(collapse_white(t));
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

bool matches_at_word_start(std::string_view text, std::string_view term) {
  if (term.empty()) return false;
  const bool first_is_word = is_ascii_alnum(static_cast<unsigned char>(term[0]));
  const char* base = text.data();
  const char* end = base + text.size();
  const char* at = base;
  // memmem skips far faster than a first-byte scan when the term's first letter is common.
  while (static_cast<std::size_t>(end - at) >= term.size()) {
    const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), term.data(), term.size());
    if (!hit) return false;
    const char* h = static_cast<const char*>(hit);
    if (!first_is_word || h == base || !is_ascii_alnum(static_cast<unsigned char>(h[-1]))) return true;
    at = h + term.size();
  }
  return false;
}

std::string title_text(const std::filesystem::path& srt) {
  const std::string stem = srt.stem().native();
  if (stem.empty() || !is_valid_utf8(stem)) return {};
  if (auto prefix = parse_number_prefix(stem); prefix && prefix->strong) return std::move(prefix->rest);
  return stem;
}

LoweredDoc lower_doc(const Doc& doc) {
  LoweredDoc out;
  std::size_t size = 0;
  for (const auto& p : doc.passages) size += p.text.size() + 1;
  out.text.reserve(size);
  out.starts.reserve(doc.passages.size() + 1);
  std::string buf;
  for (const auto& p : doc.passages) {
    if (!out.starts.empty()) out.text.push_back('\n');
    out.starts.push_back(out.text.size());
    lower_into(p.text, buf);
    out.text += buf;
  }
  out.starts.push_back(out.text.size() + 1);
  return out;
}

LoweredIndex lower_index(const SubtitleIndex& index) {
  LoweredIndex out;
  out.docs.reserve(index.docs.size());
  for (const auto& d : index.docs) out.docs.push_back(lower_doc(d));
  return out;
}

namespace {

// Marks, for one term, the passages in which it occurs at a word start. The search goes over
// the joined text: an occurrence never spans the "\n" between passages, and once a passage
// has matched the search moves on to the next one.
void mark_passages(const LoweredDoc& doc, std::string_view term, std::vector<char>& matched) {
  const std::size_t n = doc.starts.size() - 1;
  const char* base = doc.text.data();
  const std::size_t size = doc.text.size();
  const bool first_is_word = is_ascii_alnum(static_cast<unsigned char>(term[0]));
  std::size_t at = 0, p = 0;
  while (at + term.size() <= size) {
    const void* hit = ::memmem(base + at, size - at, term.data(), term.size());
    if (!hit) return;
    const auto pos = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    while (p + 1 < n && doc.starts[p + 1] <= pos) ++p;
    if (!first_is_word || pos == 0 || !is_ascii_alnum(static_cast<unsigned char>(base[pos - 1]))) {
      matched[p] = 1;
      at = doc.starts[p + 1];
    } else {
      at = pos + term.size();
    }
  }
}

}  // namespace

ChunkResult search_chunk(std::span<const Doc> docs, std::size_t first_doc, const std::vector<std::string>& terms,
                         const LoweredDoc* lowered) {
  ChunkResult out;
  out.df.assign(terms.size(), 0);
  std::vector<char> title_flag(terms.size());
  std::vector<std::vector<char>> matched(terms.size());
  LoweredDoc own;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const Doc& doc = docs[d];
    const std::string title = to_lower(title_text(doc.srt));
    const LoweredDoc* ld = lowered ? &lowered[d] : nullptr;
    if (!ld) {
      own = lower_doc(doc);
      ld = &own;
    }
    const std::size_t n = doc.passages.size();
    for (std::size_t t = 0; t < terms.size(); ++t) {
      title_flag[t] = matches_at_word_start(title, terms[t]);
      matched[t].assign(n, 0);
      if (!title_flag[t] && !terms[t].empty()) mark_passages(*ld, terms[t], matched[t]);
    }
    for (std::size_t p = 0; p < n; ++p) {
      const auto first = static_cast<std::uint32_t>(out.terms.size());
      for (std::size_t t = 0; t < terms.size(); ++t) {
        if (title_flag[t] || matched[t][p]) {
          out.terms.push_back(static_cast<std::uint32_t>(t));
          ++out.df[t];
        }
      }
      ++out.examined;
      const auto count = static_cast<std::uint32_t>(out.terms.size() - first);
      if (count > 0) out.candidates.push_back(SearchCandidate{first_doc + d, p, first, count});
    }
  }
  return out;
}

unsigned search_worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

winlayer::Result<std::vector<SearchHit>, std::string> search_subtitles(const SubtitleIndex& index,
                                                                     const std::vector<std::string>& raw_terms,
                                                                     std::uint64_t limit,
                                                                     std::uint64_t per_doc_limit,
                                                                     const LoweredIndex* lowered,
                                                                     unsigned workers) {
  const std::vector<std::string> terms = prepare_terms(raw_terms);
  if (limit == 0 || terms.empty()) return std::vector<SearchHit>{};

  if (workers == 0) workers = search_worker_count();
  const std::size_t n_docs = index.docs.size();
  std::size_t run = n_docs / workers + (n_docs % workers ? 1 : 0);
  run = std::max<std::size_t>(run, 1);
  const std::size_t runs = n_docs == 0 ? 0 : (n_docs + run - 1) / run;

  std::vector<ChunkResult> results(runs);
  std::vector<std::thread> threads;
  threads.reserve(runs);
  std::string start_error;
  const std::span<const Doc> all(index.docs);
  for (std::size_t r = 0; r < runs; ++r) {
    const std::size_t first = r * run;
    const std::span<const Doc> docs = all.subspan(first, std::min(run, n_docs - first));
    try {
      const LoweredDoc* low = lowered && lowered->docs.size() == n_docs ? lowered->docs.data() + first : nullptr;
      threads.emplace_back([&results, &terms, docs, first, r, low] {
        try {
          results[r] = search_chunk(docs, first, terms, low);
        } catch (...) {
          // A failed run contributes nothing; the other runs stand.
          results[r] = ChunkResult{};
        }
      });
    } catch (const std::exception& e) {
      start_error = e.what();
      break;
    }
  }
  for (auto& t : threads) t.join();
  if (!start_error.empty()) return winlayer::err(std::move(start_error));

  std::vector<std::uint64_t> df(terms.size(), 0);
  std::uint64_t total = 0;
  std::size_t n_candidates = 0;
  for (const auto& res : results) {
    for (std::size_t t = 0; t < res.df.size(); ++t) df[t] += res.df[t];
    total += res.examined;
    n_candidates += res.candidates.size();
  }
  std::vector<float> weight(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    weight[t] = std::log(static_cast<float>(total) / static_cast<float>(std::max<std::uint64_t>(df[t], 1)) + 1.0f);
  }

  struct Scored {
    float score;
    std::size_t doc, passage;
  };
  std::vector<Scored> scored;
  scored.reserve(n_candidates);
  for (const auto& res : results) {
    for (const auto& c : res.candidates) {
      float s = 0.0f;
      for (std::uint32_t k = 0; k < c.count; ++k) s += weight[res.terms[c.first + k]];
      scored.push_back(Scored{s, c.doc, c.passage});
    }
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    const auto o = std::strong_order(a.score, b.score);
    if (o != 0) return o > 0;
    if (a.doc != b.doc) return a.doc < b.doc;
    return a.passage < b.passage;
  });

  std::vector<SearchHit> hits;
  std::vector<std::uint64_t> per_doc(n_docs, 0);
  for (const auto& s : scored) {
    if (hits.size() >= limit) break;
    if (per_doc[s.doc] >= per_doc_limit) continue;
    ++per_doc[s.doc];
    const Doc& doc = index.docs[s.doc];
    const Passage& p = doc.passages[s.passage];
    hits.push_back(SearchHit{doc.srt, p.text, p.start_ms, s.score});
  }
  return hits;
}

}  // namespace archive
