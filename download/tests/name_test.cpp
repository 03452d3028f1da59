/*
 * Tests how titles become file stems: cleaning the text, reading a leading number, numbering a new
 * file after a folder's numbered files, and the byte budget for the name. It also checks that a
 * video's .mp4, .srt and .txt names stay grouped under archive::classify_archive_name.
 */
#include "download/src/name.h"

#include <gtest/gtest.h>

#include "archive/src/names.h"

namespace download {
namespace {

TEST(CleanNameText, Table) {
  struct Case {
    std::string title;
    std::string cleaned;
  } cases[] = {
      {"\U0001F525\u2192 + Big news \U0001F525 today", "Big news \U0001F525 today"},
      {"Q&A: what's new?", "Q&A what's new"},
      {"100% real", "100\uFF05 real"},
      {"\x01\x1f\"*/:<>?\\|", ""},
      {"The end...", "The end"},
      {"...And more", "...And more"},
      {"a\tb\n\nc   d", "a b c d"},
      {"  $=^`~\u00a9\u00ae\u00b0\u200b\ufeff\ufe0fTitle", "Title"},
      {"\u0301accent first", "accent first"},
      {"keep \x7f and \u0085 inside", "keep \x7f and inside"},  // U+0085 is white space
      {"dots and spaces . . .", "dots and spaces"},
      {"CON", "CON"},
      {std::string("bad \xff byte"), "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name_text(c.title), c.cleaned) << c.title;
}

// A number counts only when followed by white space (ASCII or wide) and then more text. A hyphen,
// a dot, nothing after it, or a value past the uint64 maximum gives none.
TEST(LeadingNumber, Table) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"01 First.mp4", 1},
      {"007 Bond.txt", 7},
      {"2024 recap.mp4", 2024},
      {"12\tTabbed.mp4", 12},
      {"3\u3000Wide space.mp4", 3},
      {"2024-recap.mp4", std::nullopt},
      {"12", std::nullopt},
      {"12.mp4", std::nullopt},
      {"Intro 1.mp4", std::nullopt},
      {"18446744073709551615 max.mp4", 18446744073709551615u},
      {"18446744073709551616 over.mp4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_number(c.name), c.number) << c.name;
}

// The new stem takes the largest number plus one: 01 and 02 give 03, 2024 and 7 give 2025, and 8
// and 99 give 100. One video's files sharing a single number start no numbering. At the uint64
// maximum, the number is reused rather than wrapped.
TEST(MakeFileStem, NumberingOfTheFolder) {
  struct Case {
    std::vector<std::string> files;
    std::string stem;
  } cases[] = {
      {{}, "Title"},
      {{"01 First.mp4", "01 First.txt", "02 Second.mp4"}, "03 Title"},
      {{"05 A.mp4", "05 A.srt"}, "Title"},
      {{"2024 recap.mp4", "7 x.mp4"}, "2025 Title"},
      {{"8 a.mp4", "99 b.mp4"}, "100 Title"},
      {{"2024-recap.mp4", "12", "12.mp4"}, "Title"},
      {{"18446744073709551615 a.mp4", "1 b.mp4"}, "18446744073709551615 Title"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_file_stem("/archive/c/ch", c.files, "Title", "abcdefghijk"), c.stem);
}

// A title that cleans to nothing falls back to the id, and leading dots are stripped so the stem
// never starts hidden.
TEST(MakeFileStem, NameFallbacks) {
  EXPECT_EQ(make_file_stem("/f", {}, "???", "abc-DEF_123"), "abc-DEF_123");
  EXPECT_EQ(make_file_stem("/f", {}, "...And more", "id"), "And more") << "a stem never starts hidden";
  EXPECT_EQ(make_file_stem("/f", {}, ". . .", "id"), "id");
  EXPECT_EQ(make_file_stem("/f", {}, "\u2192 Title?", "id"), "Title");
}

TEST(MakeFileStem, LengthBudget) {
  // Wide text is cut whole characters at a time, so the stem plus a 4-byte extension stays within
  // 240 bytes. Under a 250-byte folder, 20 characters still survive. A cut that ends in " ." is
  // trimmed further.
  const std::string folder = "/archive/cat/channel";  // 20 bytes: budget 250 - 26 = 224
  std::string ascii(300, 'a');
  std::string stem = make_file_stem(folder, {}, ascii, "id");
  EXPECT_EQ(stem, std::string(224, 'a'));

  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u4e2d";  // three bytes each
  stem = make_file_stem(folder, {}, wide, "id");
  EXPECT_LE(stem.size() + 4, 240u);
  EXPECT_GT(stem.size() + 4 + 3, 240u) << "cut one character at a time";
  EXPECT_EQ(stem.size() % 3, 0u);

  std::string deep_folder(250, 'f');
  stem = make_file_stem(deep_folder, {}, wide, "id");
  EXPECT_EQ(stem.size(), 60u) << "20 characters even though the file name is then long";

  std::string dotted = std::string(222, 'a') + " .b";  // cut to 224 chars ends in " ."
  EXPECT_EQ(make_file_stem(folder, {}, dotted, "id"), std::string(222, 'a'));
}

// A dot before a language-like suffix becomes a full-width full stop, while other dots stay. The
// .srt and .txt names of every stem must keep the .mp4's match key.
TEST(MakeFileStem, FilesOfOneVideoStayOneVideo) {
  struct Case {
    const char* title;
    const char* stem;
  } cases[] = {
      {"Lecture.en", "Lecture\uFF0Een"},
      {"Talk.zh-Hans", "Talk\uFF0Ezh-Hans"},
      {"Version 2.0", "Version 2.0"},
      {"Lecture.old", "Lecture.old"},
  };
  for (const auto& c : cases) {
    std::string stem = make_file_stem("/f", {}, c.title, "id");
    EXPECT_EQ(stem, c.stem);
    auto video = archive::classify_archive_name(stem + ".mp4");
    for (const char* ext : {".srt", ".txt"}) {
      auto other = archive::classify_archive_name(stem + ext);
      ASSERT_TRUE(video && other);
      EXPECT_EQ(other->match_key, video->match_key) << stem << ext;
    }
  }
}

}  // namespace
}  // namespace download
