/*
 * Tests group_passages, which joins subtitle cues into searchable passages, and subtitle_files,
 * which lists a catalogue's subtitle paths. The group helper turns (start ms, text) pairs into
 * cues lasting one second each. The cases pin the time and length limits that close a passage and
 * the repeated-line and white-space rules.
 */
#include <gtest/gtest.h>

#include "archive/src/subtitles.h"

namespace archive {
namespace {

std::vector<Passage> group(const std::vector<std::pair<std::uint64_t, std::string>>& cues) {
  std::vector<Cue> in;
  for (const auto& [ms, text] : cues) in.push_back(Cue{ms, ms + 1000, text});
  return group_passages(in);
}

// A cue starting more than 45000 ms after the open passage's start begins a new passage. At
// exactly 45000 it joins: 0, 20000 and 45000 share one passage, and 45001 opens the next.
TEST(GroupPassages, ClosesPassagesByTimeFromTheirStart) {
  EXPECT_EQ(group({{0, "a"}, {20000, "b"}, {45000, "c"}, {45001, "d"}}),
            (std::vector<Passage>{{0, "a b c"}, {45001, "d"}}));
  // 60000 is more than 45000 after 0, so it opens a passage; 90000 is only 30000 after 60000, so
  // it joins that one.
  EXPECT_EQ(group({{0, "a"}, {30000, "b"}, {60000, "c"}, {90000, "d"}}),
            (std::vector<Passage>{{0, "a b"}, {60000, "c d"}}));
  // Out of time order: a cue before the start never closes by time.
  EXPECT_EQ(group({{50000, "a"}, {0, "b"}, {95000, "c"}}),
            (std::vector<Passage>{{50000, "a b c"}}));
  // A cue whose lines are all dropped still closes the open passage; it opens none.
  EXPECT_EQ(group({{0, "a"}, {50000, " \t "}, {51000, "b"}}),
            (std::vector<Passage>{{0, "a"}, {51000, "b"}}));
  // No cues give no passages.
  EXPECT_TRUE(group({}).empty());
}

TEST(GroupPassages, DropsRepeatedLinesAndNormalisesBlanks) {
  // A line equal to the line kept just before it is dropped, so the overlapping captions join
  // without repeats.
  EXPECT_EQ(group({{0, "A\nB"}, {1000, "B\nC"}, {2000, "C\nD"}}), (std::vector<Passage>{{0, "A B C D"}}));
  EXPECT_EQ(group({{0, "x"}, {1, "x"}, {2, "x"}}), (std::vector<Passage>{{0, "x"}}));
  // Only a repeat of the directly preceding line is dropped; "x" after "y" stays.
  EXPECT_EQ(group({{0, "x"}, {1, "y"}, {2, "x"}}), (std::vector<Passage>{{0, "x y x"}}));
  EXPECT_EQ(group({{0, "  a \t  b  "}}), (std::vector<Passage>{{0, "a b"}}));
  // The repeat rule holds across passages.
  EXPECT_EQ(group({{0, "same"}, {60000, "same\nnew"}}),
            (std::vector<Passage>{{0, "same"}, {60000, "new"}}));
}

// Length is counted in characters once a cue has been added. When the passage reaches 400
// characters it closes, so a 500-character cue stands alone.
TEST(GroupPassages, ClosesPassagesByLength) {
  const std::string long_cue(500, 'a');
  EXPECT_EQ(group({{0, long_cue}, {1000, "next"}}),
            (std::vector<Passage>{{0, long_cue}, {1000, "next"}}));
  std::string han;
  for (int i = 0; i < 399; ++i) han += "\xE4\xB8\xAD";
  // 399 characters plus " b" makes 401, still one passage, because the check happens after a cue
  // joins. One more character reaches 400 and closes it first.
  EXPECT_EQ(group({{0, han}, {1000, "b"}}).size(), 1u);  // 399 characters stay open
  EXPECT_EQ(group({{0, han + "\xE6\x96\x87"}, {1000, "b"}}).size(), 2u);
  // The joining blanks count towards the length.
  const std::string a398(398, 'a');
  // 398 + " b" = 400 characters, which closes the passage, so "c" starts a new one.
  EXPECT_EQ(group({{0, a398}, {1, "b"}, {2, "c"}}), (std::vector<Passage>{{0, a398 + " b"}, {2, "c"}}));
}

TEST(GroupPassages, TrimsAndCollapsesUnicodeWhiteSpace) {
  EXPECT_EQ(group({{0, "\xC2\xA0 a\xE3\x80\x80\xE3\x80\x80" "b \xE2\x80\xA8"}}), (std::vector<Passage>{{0, "a b"}}));
  // U+200B is not white space and stays.
  EXPECT_EQ(group({{0, "\xE2\x80\x8B"}}), (std::vector<Passage>{{0, "\xE2\x80\x8B"}}));
}

// Files come in catalogue order: each channel's own videos, then its playlists, then the next
// channel. Videos without a subtitle path are skipped, and a repeated path is listed again.
TEST(SubtitleFiles, FollowsCatalogueOrder) {
  auto video = [](const char* srt) {
    Video v;
    if (*srt) v.srt = srt;
    return v;
  };
  Library lib;
  lib.categories.push_back(Category{"C", {Channel{"one", {video("/a.srt"), video("")},
                                                  {Playlist{"p", {video("/p1.srt"), video("/p2.srt")}}}},
                                          Channel{"two", {video("/b.srt"), video("/a.srt")}, {}}}});
  std::vector<std::string> got;
  for (const auto* p : subtitle_files(lib)) got.push_back(p->string());
  EXPECT_EQ(got, (std::vector<std::string>{"/a.srt", "/p1.srt", "/p2.srt", "/b.srt", "/a.srt"}));
}

}  // namespace
}  // namespace archive
