/*
 * Checks subtitle search. Terms are trimmed, lowercased and deduplicated, and each must match
 * where a word begins. A passage scores the sum of log(N / df + 1) over its terms, where N counts
 * passages and df counts those containing the term. A term in a document's title marks that
 * document's passages too. Results are capped overall and per document, and must not change with
 * the worker count or with a prebuilt lowercased index. search_chunk is the per-run step that
 * reports candidates, df and examined passages.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "archive/src/search.h"

namespace archive {
namespace {

TEST(PrepareTerms, CollapsesLowerCasesAndDropsRepeats) {
  // Runs of spaces collapse to one, outer spaces go, and duplicates left after lowering are
  // dropped.
  EXPECT_EQ(prepare_terms({"  Hello   World ", "hello world"}), (std::vector<std::string>{"hello world"}));
  // Terms left empty after trimming vanish.
  EXPECT_EQ(prepare_terms({"Cat", "cat", " CAT ", "", " \t\xE3\x80\x80"}), (std::vector<std::string>{"cat"}));
  EXPECT_EQ(prepare_terms({"\xCE\x9F\xCE\xA3", "\xC3\x89t\xC3\xA9"}),  // "ΟΣ": final sigma
            (std::vector<std::string>{"\xCE\xBF\xCF\x82", "\xC3\xA9t\xC3\xA9"}));
}

TEST(MatchesAtWordStart, MatchesOnlyWhereAWordBegins) {
  struct Case {
    const char* text;
    const char* term;
    bool match;
  };
  // An ASCII letter or digit just before an occurrence rejects it; any other byte, including part
  // of a multi-byte character, counts as a boundary. After a rejection the scan resumes past the
  // occurrence's end. So "xa-a-a" misses the overlapping "a-a" after the dash, while "xab-ab"
  // finds its second "ab".
  const Case cases[] = {
      {"the art", "art", true},     {"artist", "art", true},     {"l'art", "art", true},
      {"start", "art", false},      {"3art", "art", false},      {"caf\xC3\xA9", "\xC3\xA9", true},
      {"3d", "3d", true},           {"a3d", "3d", false},        {"xa-a-a", "a-a", false},
      {"xa-a a-a", "a-a", true},    {"\xC3\xA9" "art", "art", true}, {"", "a", false},
      {"oh, hello world again", "hello world", true},
      {"banana band", "a", false},  {"banana a", "a", true},     {"xab-ab", "ab", true},
      {"xaaa aab", "aa", true},     {"aab", "ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_at_word_start(c.text, c.term), c.match) << c.text << " / " << c.term;
}

TEST(MatchesAtWordStart, FindsTermsAtEveryOffsetOfLongTexts) {
  // For several term lengths and every offset up to 69, a term after dashes is found with or
  // without trailing text. A letter just before it rejects it, and a term missing its last
  // character is not found.
  for (std::size_t len : {1u, 2u, 3u, 7u, 16u, 17u, 33u}) {
    std::string term;
    for (std::size_t k = 0; k < len; ++k) term.push_back(static_cast<char>('a' + k % 26));
    for (std::size_t at = 0; at < 70; ++at) {
      std::string text(at, '-');
      EXPECT_TRUE(matches_at_word_start(text + term, term)) << len << "@" << at;
      EXPECT_TRUE(matches_at_word_start(text + term + std::string(40, '-'), term)) << len << "@" << at;
      if (at > 0) {
        text.back() = 'x';
        EXPECT_FALSE(matches_at_word_start(text + term, term)) << len << "@" << at;
      }
      // Only a cut-off piece of the term at the end.
      EXPECT_FALSE(matches_at_word_start(std::string(at, '-') + term.substr(0, len - 1), term)) << len << "@" << at;
    }
  }
}

TEST(TitleText, StripsOnlyStrongNumbers) {
  // A strong number prefix and the last extension are removed, while a weak prefix stays. A dot
  // name is kept whole, and a name that is not valid UTF-8 gives empty text.
  EXPECT_EQ(title_text("/a/012 - Trip.en.srt"), "Trip.en");
  EXPECT_EQ(title_text("/a/3 Little Pigs.srt"), "3 Little Pigs");
  EXPECT_EQ(title_text("/a/.hidden"), ".hidden");
  EXPECT_EQ(title_text("/a/bad\xFF.srt"), "");
}

// Eight passages in all. Cooking's title word appears in no passage, which the title test relies
// on, and the last document has none.
SubtitleIndex tiny_index() {
  return SubtitleIndex{"/r",
                       {Doc{"/r/Cooking.srt", {{0, "We bake bread"}, {1000, "Then soup"}, {2000, "More soup"},
                                               {3000, "Bread again"}, {4000, "Fin"}}},
                        Doc{"/r/Other.srt", {{0, "Bread and soup"}, {5000, "soup"}, {6000, "nothing"}}},
                        Doc{"/r/Empty.srt", {}}}};
}

TEST(SearchSubtitles, RanksByRareTermsThenDocumentAndPassage) {
  const auto index = tiny_index();
  // At most 100 results overall and 3 per document.
  const auto hits = search_subtitles(index, {"bread", "Soup"}, 100, 3);
  ASSERT_TRUE(hits.ok());
  // N = 8 passages; bread in 3, soup in 4.
  const float wb = std::log(8.0f / 3.0f + 1.0f), ws = std::log(8.0f / 4.0f + 1.0f);
  // Higher scores come first, and equal scores keep document then passage order. Rare bread weighs
  // log(8/3 + 1) ≈ 1.30, soup weighs log(3) ≈ 1.10, and the passage with both scores about 2.40.
  ASSERT_EQ(hits->size(), 5u);
  EXPECT_EQ((*hits)[0].text, "Bread and soup");
  // A float comparison is used for the sum, whose rounding may differ from the sum computed here,
  // while single weights are compared exactly.
  EXPECT_FLOAT_EQ((*hits)[0].score, wb + ws);
  EXPECT_EQ((*hits)[1].text, "We bake bread");
  EXPECT_EQ((*hits)[1].score, wb);
  EXPECT_EQ((*hits)[2].text, "Bread again");
  EXPECT_EQ((*hits)[3].text, "Then soup");
  EXPECT_EQ((*hits)[3].start_ms, 1000u);
  EXPECT_EQ((*hits)[3].srt, "/r/Cooking.srt");
  // "More soup" is the fourth of its document: the per-document limit skips it.
  EXPECT_EQ((*hits)[4].text, "soup");
  EXPECT_EQ((*hits)[4].score, ws);
}

TEST(SearchSubtitles, TitlesMarkEveryPassageWithinTheLimits) {
  const auto index = tiny_index();
  // A title word marks passages in order up to the per-document limit of 3, so start times run 0,
  // 1000 and 2000.
  const auto hits = search_subtitles(index, {"cooking"}, 100, 3);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].start_ms, 0u);
  EXPECT_EQ((*hits)[2].start_ms, 2000u);
  // The overall limit of 2 cuts soup's matches to two.
  EXPECT_EQ(search_subtitles(index, {"soup"}, 2, 3)->size(), 2u);
}

TEST(SearchSubtitles, EmptyCases) {
  const auto index = tiny_index();
  // A zero limit, blank-only terms, an empty index or a term found nowhere each give an empty list
  // rather than an error.
  EXPECT_TRUE(search_subtitles(index, {"bread"}, 0, 3)->empty());
  EXPECT_TRUE(search_subtitles(index, {"  ", ""}, 10, 3)->empty());
  EXPECT_TRUE(search_subtitles(SubtitleIndex{}, {"x"}, 10, 3)->empty());
  EXPECT_TRUE(search_subtitles(index, {"zebra"}, 10, 3)->empty());
}

TEST(SearchSubtitles, SameResultsOnOneAndManyWorkers) {
  SubtitleIndex index{"/r", {}};
  const char* words[] = {"alpha", "beta", "Gamma", "delta", "caf\xC3\xA9", "\xC3\x89toile", "art", "start"};
  // 37 documents of 20 passages each, every fifth with alpha in its title. 37 does not split
  // evenly across the worker counts below.
  for (int d = 0; d < 37; ++d) {
    Doc doc{"/r/doc" + std::to_string(d) + (d % 5 == 0 ? " alpha.srt" : ".srt"), {}};
    for (int p = 0; p < 20; ++p) {
      std::string text;
      for (int w = 0; w < 6; ++w) text += std::string(words[(d * 7 + p * 3 + w * w) % 8]) + " ";
      doc.passages.push_back(Passage{static_cast<std::uint64_t>(p) * 1000, text});
    }
    index.docs.push_back(std::move(doc));
  }
  const std::vector<std::string> terms{"alpha", "\xC3\xA9toile", "art", "gamma delta"};
  const auto one = search_subtitles(index, terms, 200, 3, nullptr, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one->empty());
  const LoweredIndex lowered = lower_index(index);
  for (unsigned workers : {2u, 3u, 4u, 8u, 64u}) {
    // Odd worker counts search the plain index and even ones the prebuilt lowercased copy. Both
    // must match the single-worker run in order, path, start and exact score.
    const auto many = search_subtitles(index, terms, 200, 3, workers % 2 ? nullptr : &lowered, workers);
    ASSERT_TRUE(many.ok());
    ASSERT_EQ(many->size(), one->size()) << workers;
    for (std::size_t k = 0; k < one->size(); ++k) {
      EXPECT_EQ((*many)[k].srt, (*one)[k].srt);
      EXPECT_EQ((*many)[k].start_ms, (*one)[k].start_ms);
      EXPECT_EQ((*many)[k].score, (*one)[k].score);
    }
  }
}

TEST(SearchSubtitles, LowerCasedCopiesGiveTheSameHits) {
  // Non-ASCII text, a final sigma, a term that spans words, a rejected occurrence before an
  // accepted one in the same passage, and a match at the start of a later passage.
  SubtitleIndex index{"/r", {Doc{"/r/a.srt", {{0, "OΣ ΟΣΟΣ end"}, {1, "xart art"}, {2, "Art Déco CAFÉ"}}},
                             Doc{"/r/b.srt", {{0, "İstanbul and ǅemal"}, {1, "start"}}}}};
  const LoweredIndex lowered = lower_index(index);
  for (const std::vector<std::string>& terms :
       std::vector<std::vector<std::string>>{{"ος"}, {"art"}, {"déco café"}, {"i̇stanbul", "ǆemal"}, {"end", "art"}}) {
    const auto plain = search_subtitles(index, terms, 10, 3);
    const auto fast = search_subtitles(index, terms, 10, 3, &lowered);
    ASSERT_TRUE(plain.ok() && fast.ok());
    ASSERT_EQ(plain->size(), fast->size()) << terms[0];
    EXPECT_FALSE(plain->empty()) << terms[0];
    for (std::size_t k = 0; k < plain->size(); ++k) {
      EXPECT_EQ((*plain)[k].text, (*fast)[k].text);
      EXPECT_EQ((*plain)[k].score, (*fast)[k].score);
    }
  }
  // "xart art" counts despite the rejected "xart", and "Art" matches after lowering, while "start"
  // does not.
  const auto art = search_subtitles(index, {"art"}, 10, 3);
  ASSERT_EQ(art->size(), 2u);
  EXPECT_EQ((*art)[0].text, "xart art");
  EXPECT_EQ((*art)[1].text, "Art Déco CAFÉ");
}

TEST(SearchChunk, NumbersDocumentsFromTheRunStart) {
  const auto index = tiny_index();
  // Searches Other and Empty as a run whose first document is number 1, so hits carry index-wide
  // numbers. df counts soup in Other's two passages, and examined counts Other's three passages
  // plus none from Empty.
  const auto res = search_chunk(std::span<const Doc>(index.docs).subspan(1), 1, {"soup"});
  ASSERT_EQ(res.candidates.size(), 2u);
  EXPECT_EQ(res.candidates[0].doc, 1u);
  EXPECT_EQ(res.candidates[1].passage, 1u);
  EXPECT_EQ(res.df, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(res.examined, 3u);
}

}  // namespace
}  // namespace archive
