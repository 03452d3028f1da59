/*
 * Tests the parsing of a video's text file: the link on the first line, the description, and
 * chapter lines made of a time and a title. It also covers trimming separators at the start of
 * titles, removing chapter lines from descriptions, and reading the text from disk, where invalid
 * bytes are replaced.
 */
#include <gtest/gtest.h>

#include "archive/src/video_text.h"
#include "archive/tests/fixture.h"

namespace archive {
namespace {

// Only a leading run of dashes, colons, bars and white space is removed. Brackets, dots,
// underscores, digits and other dash-like characters stop the run, and separators later in the
// title stay.
TEST(TrimTitleSeparators, RemovesTheLeadingRunOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"- \xE2\x80\x93 Intro", "Intro"},
      {":\xC2\xA0| Intro", "Intro"},
      {"\xE2\x80\x94 Part 2: Intro", "Part 2: Intro"},
      {"- Intro-", "Intro-"},
      {"(x", "(x"}, {".x", ".x"}, {"_x", "_x"}, {"1x", "1x"}, {"\xE2\x80\x90x", "\xE2\x80\x90x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"-\xE2\x80\x93\xE2\x80\x94:| \t\xE3\x80\x80", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_title_separators(c.in), c.out) << c.in;
}

TEST(ParseChapterTime, ReadsMinutesAndHours) {
  struct Case {
    const char* word;
    std::optional<std::uint64_t> ms;
  };
  // Seconds and, in the hour form, minutes need two digits below 60, and the first field may have
  // at most two digits. So 1:02:03 gives 3600000 + 120000 + 3000 = 3723000 ms, while "100:00",
  // "1:5" and "1:60" are rejected.
  const Case cases[] = {{"1:30", 90000}, {"1:02:03", 3723000}, {"01:00:00", 3600000}, {"99:59", 5999000},
                        {"0:00", 0},     {"100:00", {}},       {"1:5", {}},          {"1:60", {}},
                        {"1:00:00:00", {}}, {"1.30", {}},      {":30", {}},          {"5", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_chapter_time(c.word), c.ms) << c.word;
}

TEST(ParseChapterLine, ReadsTimesAndTitles) {
  EXPECT_EQ(parse_chapter_line("0:00 Intro"), (Chapter{"Intro", 0}));
  EXPECT_EQ(parse_chapter_line("1:02:03 - Part two"), (Chapter{"Part two", 3723000}));
  EXPECT_EQ(parse_chapter_line("12:34 | Q and A"), (Chapter{"Q and A", 754000}));
  EXPECT_EQ(parse_chapter_line("5:00\tOutro"), (Chapter{"Outro", 300000}));
  // A leading parenthesised link is dropped only when its closing bracket is present; otherwise it
  // stays in the title.
  EXPECT_EQ(parse_chapter_line("0:00 (https://x.example/a) Intro"), (Chapter{"Intro", 0}));
  EXPECT_EQ(parse_chapter_line("0:00 (https://x.example/a Intro"), (Chapter{"(https://x.example/a Intro", 0}));
  // A line without a title, with only a separator after the time, with a bad time, or with the
  // time not first gives no chapter.
  for (const char* no : {"0:00", "0:00 -", "1:60 End", "Intro 0:00", "0.00 Intro", ""}) {
    EXPECT_FALSE(parse_chapter_line(no)) << no;
  }
}

TEST(ParseVideoText, ReadsLinkDescriptionAndChapters) {
  // Leading marker bytes and blanks are stripped from the link line, CRLF becomes LF, and the
  // blank line after the link is not part of the description. Chapter lines stay in the
  // description.
  const auto v = parse_video_text("\xEF\xBB\xBF\xEF\xBB\xBF  https://v.example/watch?v=1  \r\n\r\nAbout this\r\n0:00 Start\r\n1:00 End\r\n");
  EXPECT_EQ(v.url, "https://v.example/watch?v=1");
  EXPECT_EQ(v.description, "About this\n0:00 Start\n1:00 End");
  EXPECT_EQ(v.chapters, (std::vector<Chapter>{{"Start", 0}, {"End", 60000}}));

  // An upper-case scheme is not taken as a link, so the whole text becomes the description.
  const auto upper = parse_video_text("HTTPS://X\nmore");
  EXPECT_FALSE(upper.url);
  EXPECT_EQ(upper.description, "HTTPS://X\nmore");

  // Empty or blank-only text gives no link, an empty description and no chapters.
  for (const char* empty : {"", "\n \n\t\n"}) {
    const auto e = parse_video_text(empty);
    EXPECT_FALSE(e.url);
    EXPECT_EQ(e.description, "");
    EXPECT_TRUE(e.chapters.empty());
  }
}

// Chapter lines are removed, runs of blank lines shrink to one blank line, and blank lines at
// either end go.
TEST(DescriptionWithoutChapters, DropsChapterLinesAndSqueezesBlanks) {
  EXPECT_EQ(description_without_chapters("Intro text\n\n0:00 Start\n1:00 End\n\n\nMore"), "Intro text\n\nMore");
  EXPECT_EQ(description_without_chapters("0:00 A\n1:00 B"), "");
  EXPECT_EQ(description_without_chapters("\n\n  kept as is\n"), "kept as is");
}

TEST(ReadVideoText, ReadsFilesAndReportsErrors) {
  testing::TempDir t;
  // The invalid byte is replaced with a replacement sequence instead of failing the read. A
  // missing file is an error.
  const auto p = t.write("v.txt", "https://a\n\nbad \xFF here");
  const auto v = read_video_text(p);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->description, "bad \xEF\xBF\xBD here");
  EXPECT_FALSE(read_video_text(t.path() / "none.txt").ok());
}

}  // namespace
}  // namespace archive
