/*
 * Finds subtitle passages that contain search terms at a word start and ranks them. Each document
 * is lowered into one text with passage offsets, either once for the whole index by lower_index or
 * on the fly per chunk. search_subtitles splits the documents into contiguous runs, one thread
 * each. For every passage, search_chunk records which terms it holds, and a title match counts for
 * every passage. The per-term passage counts are summed into weights and each candidate scores the
 * sum of its terms' weights. The best candidates then come off a heap until the overall and
 * per-document limits are met.
 */
#include "archive/src/search.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <exception>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
  // Non-ASCII text goes through the full to_lower, whose length may differ from the input's. ASCII
  // text adds 32 to 'A' to 'Z' into the reused buffer.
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

// The leftmost occurrence of `term` in [at, end), or null. Sixteen positions at a time are
// tested on the term's first and last byte, and only those that pass are compared whole.
const char* find_term(const char* at, const char* end, std::string_view term) {
  const std::size_t n = static_cast<std::size_t>(end - at), k = term.size();
  // term must not be empty, since its first and last bytes are read.
  if (k > n) return nullptr;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(term.front());
  const __m128i last = _mm_set1_epi8(term.back());
  std::size_t i = 0;
  // The bound keeps both 16-byte loads, at i and at i + k - 1, inside the range; the rest from i
  // on is scanned byte by byte below.
  for (; i + k - 1 + 16 <= n; i += 16) {
    const __m128i bf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
    const __m128i bl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i + k - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(bf, first), _mm_cmpeq_epi8(bl, last))));
    while (mask) {
      // The lowest set bit is the leftmost candidate in the block, and blocks go left to right, so
      // the first full match found is the leftmost.
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      // For one- or two-byte terms, the first- and last-byte tests already cover the whole term;
      // otherwise only the k - 2 middle bytes remain to compare.
      if (k <= 2 || std::memcmp(at + i + bit + 1, term.data() + 1, k - 2) == 0) return at + i + bit;
      mask &= mask - 1;
    }
  }
  for (; i + k <= n; ++i) {
    if (at[i] == term.front() && std::memcmp(at + i, term.data(), k) == 0) return at + i;
  }
  return nullptr;
#else
  return static_cast<const char*>(::memmem(at, n, term.data(), k));
#endif
}

// Where the search goes on after an occurrence inside a word: behind the occurrence, and
// behind the rest of that word, since no position inside a word starts one.
const char* skip_rejected(const char* at, std::size_t term_size, const char* end) {
  const char* word_end = at;
  while (word_end < end && is_ascii_alnum(static_cast<unsigned char>(*word_end))) ++word_end;
  // Example: in "subtitle" the term "title" is found at 3 after 'b'; the word runs to 8, so the
  // search resumes at 8. The max covers terms that reach past the word, such as "title:".
  return std::max(at + term_size, word_end);
}

}  // namespace

std::vector<std::string> prepare_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    // Terms that are equal after collapsing white space and lowering are kept once, in first-seen
    // order, and empty ones are dropped.
    std::string p = to_lower(collapse_white(t));
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

bool matches_at_word_start(std::string_view text, std::string_view term) {
  if (term.empty()) return false;
  // Only the start of an occurrence is tested, so "cat" matches in "catalog" but not in "concat".
  // A term starting with a non-alphanumeric byte matches anywhere.
  const bool first_is_word = is_ascii_alnum(static_cast<unsigned char>(term[0]));
  const char* base = text.data();
  const char* end = base + text.size();
  const char* at = base;
  while (static_cast<std::size_t>(end - at) >= term.size()) {
    const char* h = find_term(at, end, term);
    if (!h) return false;
    if (!first_is_word || h == base || !is_ascii_alnum(static_cast<unsigned char>(h[-1]))) return true;
    at = skip_rejected(h, term.size(), end);
  }
  return false;
}

std::string title_text(const std::filesystem::path& srt) {
  const std::string stem = srt.stem().native();
  // An empty or invalid stem gives an empty title, which no term matches.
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
  // The last start lies one past where a further "\n" would be, so passage p always ends at
  // starts[p + 1] - 1. Example: "ab" and "c" give "ab\nc" with starts 0, 3, 5.
  out.starts.push_back(out.text.size() + 1);
  return out;
}

LoweredIndex lower_index(const SubtitleIndex& index) {
  LoweredIndex out;
  const std::size_t n = index.docs.size();
  out.docs.resize(n);
  // Interleaved over the processors; whatever a thread that cannot start would have done
  // is done here.
  const std::size_t workers = std::min<std::size_t>(search_worker_count(), std::max<std::size_t>(n / 64, 1));
  auto lower_every = [&](std::size_t from) {
    for (std::size_t d = from; d < n; d += workers) out.docs[d] = lower_doc(index.docs[d]);
  };
  std::vector<std::thread> threads;
  // Each worker writes only its own out.docs entries and its own failed slot, both sized before
  // any thread starts.
  std::vector<std::exception_ptr> failed(workers);
  std::size_t w = 1;
  for (; w < workers; ++w) {
    try {
      threads.emplace_back([&, w] {
        try {
          lower_every(w);
        } catch (...) {
          failed[w] = std::current_exception();
        }
      });
    } catch (const std::exception&) {
      // Once a thread cannot be made no more are started; workers from w on then run on this
      // thread.
      break;
    }
  }
  try {
    for (std::size_t rest = w; rest < workers; ++rest) lower_every(rest);
    lower_every(0);
  } catch (...) {
    failed[0] = std::current_exception();
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failed) {
    if (f) std::rethrow_exception(f);
  }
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
    const char* hit = find_term(base + at, base + size, term);
    if (!hit) return;
    const auto pos = static_cast<std::size_t>(hit - base);
    while (p + 1 < n && doc.starts[p + 1] <= pos) ++p;
    if (!first_is_word || pos == 0 || !is_ascii_alnum(static_cast<unsigned char>(base[pos - 1]))) {
      matched[p] = 1;
      // Jumping to the next passage's start lets each passage match once; for the last passage
      // this lies past the end, which ends the loop.
      at = doc.starts[p + 1];
    } else {
      at = static_cast<std::size_t>(skip_rejected(base + pos, term.size(), base + size) - base);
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
    // When given, lowered runs parallel to docs; otherwise each document is lowered into own,
    // which is reused across documents.
    const LoweredDoc* ld = lowered ? &lowered[d] : nullptr;
    if (!ld) {
      own = lower_doc(doc);
      ld = &own;
    }
    const std::size_t n = doc.passages.size();
    for (std::size_t t = 0; t < terms.size(); ++t) {
      title_flag[t] = matches_at_word_start(title, terms[t]);
      matched[t].assign(n, 0);
      // A title match marks the term for every passage of the document, so the passages are not
      // searched for it.
      if (!title_flag[t] && !terms[t].empty()) mark_passages(*ld, terms[t], matched[t]);
    }
    for (std::size_t p = 0; p < n; ++p) {
      const auto first = static_cast<std::uint32_t>(out.terms.size());
      for (std::size_t t = 0; t < terms.size(); ++t) {
        if (title_flag[t] || matched[t][p]) {
          // out.terms is one flat list and each candidate names its slice by first and count. df
          // counts passages, not documents.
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
  // Example: 10 documents and 4 workers give runs of 3, so 4 runs of 3, 3, 3 and 1 documents. No
  // documents give no runs and no hits.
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
      // A lowered index is used only when it has one entry per document; otherwise every run
      // lowers its own documents.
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
  // If a thread could not start, the started ones are still joined and the whole search fails.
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
    // Rarer terms weigh more. Example: 1000 examined passages and a df of 10 give log(101), about
    // 4.6, and a df of 0 counts as 1. A failed run adds neither passages nor df.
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
  // Best first: higher score (IEEE total order), then lower document, then lower passage.
  const auto better = [](const Scored& a, const Scored& b) {
    const auto o = std::strong_order(a.score, b.score);
    if (o != 0) return o > 0;
    if (a.doc != b.doc) return a.doc < b.doc;
    return a.passage < b.passage;
  };
  // The walk usually stops long before the end, so the candidates come off a heap in order
  // instead of being sorted whole; the order is total, so the walk sees the same sequence.
  const auto worse = [&](const Scored& a, const Scored& b) { return better(b, a); };
  // With worse as the order, the heap's top is the best candidate, and pop_heap moves it to just
  // before end.
  std::make_heap(scored.begin(), scored.end(), worse);

  std::vector<SearchHit> hits;
  std::vector<std::uint64_t> per_doc(n_docs, 0);
  auto end = scored.end();
  while (end != scored.begin() && hits.size() < limit) {
    std::pop_heap(scored.begin(), end, worse);
    --end;
    const Scored& s = *end;
    // A candidate over its document's cap is still consumed, so a per_doc_limit of 0 yields no
    // hits.
    if (per_doc[s.doc] >= per_doc_limit) continue;
    ++per_doc[s.doc];
    const Doc& doc = index.docs[s.doc];
    const Passage& p = doc.passages[s.passage];
    hits.push_back(SearchHit{doc.srt, p.text, p.start_ms, s.score});
  }
  return hits;
}

}  // namespace archive
