/*
 * Checks the subtitle reader. parse_srt_time reads H:MM:SS with an optional fraction into
 * milliseconds. parse_srt splits text into cues with start, end and joined lines, stripping
 * markup. read_srt reads a file, replacing bad bytes and reporting open failures as text.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "archive/tests/fixture.h"

#include "archive/src/srt.h"

namespace archive {
namespace {

TEST(ParseSrtTime, ReadsClockTimes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  };
  // Hours take one to three digits, and minutes and seconds take two digits below 60. The fraction
  // takes one to three digits after a comma or dot, scaled so ",5" is 500 and ",05" is 50, and
  // outer spaces are allowed. For example, 1:02:03,5 is 3600000 + 120000 + 3000 + 500 = 3723500.
  const Case cases[] = {
      {"00:01:02,345", 62345},    {"00:01:02.345", 62345}, {"1:02:03,5", 3723500},
      {"0:00:01", 1000},          {"00:00:01,05", 1050},   {" 00:00:01,000 ", 1000},
      {"999:59:59,999", 3599999999}, {"00:60:00,000", {}}, {"00:00:60,000", {}},
      {"1000:00:00,000", {}},     {"00:00:01,0000", {}},   {"00:00:01,", {}},
      {"-0:00:01", {}},           {"00:0 1:00", {}},       {"00:01", {}},
      {"00:00:00:01", {}},        {"0:0:01", {}},          {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_srt_time(c.text), c.ms) << c.text;
}

std::vector<Cue> cues(std::string_view s) { return parse_srt(s); }

TEST(ParseSrt, ReadsCuesWithTimesAndJoinedLines) {
  // Text after the end time on the arrow line is ignored.
  const auto got = cues("1\n00:01:02,345 --> 00:01:04,000\nHello\nthere\n\n2\n00:00:01.000 --> 00:00:02.000 X1:10 X2:20\nSecond\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Cue{62345, 64000, "Hello\nthere"}));
  EXPECT_EQ(got[1], (Cue{1000, 2000, "Second"}));  // file order, not time order
}

TEST(ParseSrt, ByteOrderMarksAndCrLfChangeNothing) {
  const std::string plain = "1\n00:00:01,000 --> 00:00:02,000\nA line\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n";
  // Two leading marks and CRLF line ends must give the same cues as the plain text.
  std::string dressed = "\xEF\xBB\xBF\xEF\xBB\xBF";
  for (char c : plain) {
    if (c == '\n') dressed += "\r\n";
    else dressed += c;
  }
  EXPECT_EQ(cues(dressed), cues(plain));
  EXPECT_EQ(cues(plain).size(), 2u);
}

TEST(ParseSrt, CuesWithoutBlankLinesLoseOnlyTheNextNumber) {
  // Even without blank lines between cues, a cue ends where a number line is followed by a timing
  // line.
  const auto got = cues("1\n00:00:01,000 --> 00:00:02,000\nOne\n2\n00:00:03,000 --> 00:00:04,000\nTwo\n2019\n00:00:05,000 --> 00:00:06,000\nThree\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "One");
  EXPECT_EQ(got[1].text, "Two");  // "2019" was taken as the next cue's number
  EXPECT_EQ(got[2].text, "Three");
}

TEST(ParseSrt, TagsAndOverrideBlocksDisappear) {
  const auto text = [](std::string_view line) {
    const auto got = cues(std::string("00:00:01,000 --> 00:00:02,000\n") + std::string(line) + "\n");
    return got.empty() ? std::string("<dropped>") : got[0].text;
  };
  EXPECT_EQ(text("<i>Hello</i> {\\an8}world"), "Hello world");
  EXPECT_EQ(text("a < b and 3<4"), "a < b and 3<4");
  EXPECT_EQ(text("x <b never closed"), "x <b never closed");
  EXPECT_EQ(text("{\\open"), "{\\open");
  EXPECT_EQ(text("{plain}"), "{plain}");
  EXPECT_EQ(text("<font color=\"red\">Red</font>"), "Red");
  // A line holding only tags is empty after stripping, and a cue with no text is dropped.
  EXPECT_EQ(text("<i></i>"), "<dropped>");
}

TEST(ParseSrt, SkipsWhatItCannotUse) {
  EXPECT_TRUE(cues("").empty());
  // Text without any timing line yields no cues.
  EXPECT_TRUE(cues("1\nJust text\n2\nMore\n").empty());
  // Text after an empty line inside a cue belongs to no cue.
  const auto got = cues("00:00:01,000 --> 00:00:02,000\nKept\n\nStray\n00:00:03,000 --> bad\nAlso stray\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "Kept");
  // A tags-only line is dropped but the cue goes on collecting.
  const auto two = cues("00:00:01,000 --> 00:00:02,000\n<i></i>\nAfter\n");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].text, "After");
  // The number rule is not applied at the end of the text.
  EXPECT_EQ(cues("00:00:01,000 --> 00:00:02,000\n2019")[0].text, "2019");
}

TEST(ReadSrt, DecodesInvalidBytesAndReportsMissingFiles) {
  testing::TempDir tmp;
  const auto dir = tmp.path();
  const auto file = tmp.write("a.srt", "00:00:01,000 --> 00:00:02,000\nbad \xFF byte\n");
  const auto got = read_srt(file);
  ASSERT_TRUE(got.ok());
  // The bad byte is replaced instead of failing the read.
  EXPECT_EQ(got.value()[0].text, "bad \xEF\xBF\xBD byte");
  const auto missing = read_srt(dir / "none.srt");
  ASSERT_FALSE(missing.ok());
  // The message is the OS error text followed by its number.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace archive
