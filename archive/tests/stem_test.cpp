/*
 * Checks number prefixes on names and how a folder decides whether to use them. A prefix is strong
 * when a dash or dot follows it, when # leads it, or when it has a leading zero. It is weak when
 * it is just digits and a space. finish_video removes a weak prefix only in a folder that
 * folder_is_numbered accepts.
 */
#include <gtest/gtest.h>

#include "archive/src/stem.h"

namespace archive {
namespace {

TEST(ParseNumberPrefix, ReadsListNumbers) {
  struct Case {
    const char* name;
    std::uint32_t number;
    const char* rest;
    bool strong;
  };
  // "7 - - x" consumes only the first dash, and "12 .Intro" keeps its dot because a space comes
  // first.
  const Case cases[] = {
      {"001 - Intro", 1, "Intro", true},   {"12. Setup", 12, "Setup", true},
      {"#7 Clip", 7, "Clip", true},        {"05 Notes", 5, "Notes", true},
      {"3 Little Pigs", 3, "Little Pigs", false}, {"0 Intro", 0, "Intro", false},
      {"4 -   Final", 4, "Final", true},   {"12 .Intro", 12, ".Intro", false},
      {"999 x", 999, "x", false},          {"7 - - x", 7, "- x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_number_prefix(c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->number, c.number);
    EXPECT_EQ(got->rest, c.rest);
    EXPECT_EQ(got->strong, c.strong);
  }
}

TEST(ParseNumberPrefix, RejectsNamesWithoutAPrefix) {
  // Rejected: four digits, a dash with no space, a bare number, nothing after the separator, a
  // doubled #, and digits that are not first. A dot followed directly by text and an empty name
  // are rejected too.
  for (const char* name : {"2024 Recap", "10-Things", "7", "#12", "5  ", "1 - ", "##1 Intro",
                           "Intro 1", "12.Intro", "\xD9\xA1 Intro", "", "#", "1\xC2\xA0x"}) {
    EXPECT_FALSE(parse_number_prefix(name).has_value()) << name;
  }
}

// Builds pending videos that have only a name, decides numbering once for the whole folder, then
// finishes each video.
std::vector<Video> finish_folder(const std::vector<const char*>& names) {
  std::vector<PendingVideo> pending;
  for (const char* n : names) pending.push_back(make_pending_video(n, n, std::nullopt, std::nullopt, std::nullopt));
  const bool numbered = folder_is_numbered(pending);
  std::vector<Video> out;
  for (auto& p : pending) out.push_back(finish_video(std::move(p), numbered));
  return out;
}

TEST(FolderNumbering, WeakNumbersCountOnlyInAMostlyNumberedFolder) {
  // Two weak numbers out of three names are enough to number the folder.
  auto v = finish_folder({"1 Intro", "2 Setup", "Outro"});
  EXPECT_EQ(v[0].title, "Intro");
  EXPECT_EQ(v[0].order, 1u);
  EXPECT_EQ(v[1].title, "Setup");
  EXPECT_EQ(v[1].order, 2u);
  EXPECT_EQ(v[2].title, "Outro");
  EXPECT_FALSE(v[2].order);

  // One weak number out of two is not, so "3 Little Pigs" keeps its number in the title.
  v = finish_folder({"3 Little Pigs", "Cinderella"});
  EXPECT_EQ(v[0].title, "3 Little Pigs");
  EXPECT_FALSE(v[0].order);
  EXPECT_EQ(v[1].title, "Cinderella");

  // A strong prefix numbers the folder, which lets the weak "3 Bears" count as well.
  v = finish_folder({"01 - Start", "3 Bears", "Snow"});
  EXPECT_EQ(v[0].title, "Start");
  EXPECT_EQ(v[0].order, 1u);
  EXPECT_EQ(v[1].title, "Bears");
  EXPECT_EQ(v[1].order, 3u);
  EXPECT_EQ(v[2].title, "Snow");
  EXPECT_FALSE(v[2].order);

  // An empty folder is not numbered.
  EXPECT_FALSE(folder_is_numbered({}));
}

TEST(FolderNumbering, StrongNumbersStandEvenInAnUnnumberedFolder) {
  // A strong prefix always makes the folder numbered, so check a strong title alone.
  auto v = finish_folder({"#2 Two"});
  EXPECT_EQ(v[0].title, "Two");
  EXPECT_EQ(v[0].order, 2u);
  // The stem keeps the prefix; only the title loses it.
  EXPECT_EQ(v[0].stem, "#2 Two");
}

}  // namespace
}  // namespace archive
