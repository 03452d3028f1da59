/*
 * Tests clock_text and how search hits are matched back to catalogue videos through
 * search_entries.
 */
#include <gtest/gtest.h>

#include "archive/src/hits.h"

namespace archive {
namespace {

// Below an hour the form is mm:ss, from an hour on h:mm:ss with unpadded, unbounded hours;
// leftover milliseconds are dropped.
TEST(ClockText, ShowsMinutesBelowAnHour) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00:00"},          {59999, "00:59"},         {60000, "01:00"},        {65000, "01:05"},
      {3599999, "59:59"},    {3600000, "1:00:00"},     {45296000, "12:34:56"},  {360000000, "100:00:00"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(clock_text(ms), text) << ms;
}

// An empty srt argument leaves the video without a subtitle file.
Video video(const char* title, const char* srt) {
  Video v;
  v.title = title;
  if (*srt) v.srt = srt;
  return v;
}

TEST(SearchResults, FindTheVideoOfEachHit) {
  Library lib;
  lib.categories.push_back(Category{
      "Talks", {Channel{"Chan", {video("Own", "/r/Talks/Chan/own.srt"), video("NoSubs", "")},
                        {Playlist{"Live/2023", {video("Gig", "/r/Talks/Chan/Live/2023/gig.srt")}}}}}});
  const auto entries = search_entries(lib);
  ASSERT_EQ(entries.size(), 2u);

  // The hit path has a doubled separator and a "." component yet still matches; the first field
  // joins category and channel with a 0x1F byte.
  const auto own = make_search_result(entries, SearchHit{"/r//Talks/Chan/./own.srt", "Hello", 65000, 1.5f});
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (SearchResult{"Talks\x1F" "Chan", 0, "Own", "Chan", std::nullopt, 65000, "01:05", "Hello"}));

  const auto gig = make_search_result(entries, SearchHit{"/r/Talks/Chan/Live/2023/gig.srt", "Song", 3600000, 1});
  ASSERT_TRUE(gig);
  EXPECT_EQ(gig->index, 2u);  // after the channel's two own videos
  EXPECT_EQ(gig->playlist, "Live/2023");
  EXPECT_EQ(gig->time, "1:00:00");

  // Paths compare case-sensitively, and an unlisted path finds no video.
  EXPECT_FALSE(make_search_result(entries, SearchHit{"/r/talks/Chan/own.srt", "x", 0, 1}));
  EXPECT_FALSE(make_search_result(entries, SearchHit{"/r/Talks/Chan/gone.srt", "x", 0, 1}));
}

// Entries are keyed by path, so the later video in catalogue order replaces the earlier one.
TEST(SearchResults, ALaterVideoWithTheSamePathWins) {
  Library lib;
  lib.categories.push_back(Category{"C", {Channel{"A", {video("First", "/s.srt")}, {}},
                                          Channel{"B", {video("Second", "/s.srt")}, {}}}});
  EXPECT_EQ(search_entries(lib).at("/s.srt").title, "Second");
}

}  // namespace
}  // namespace archive
