/*
 * Tests the listing helpers on channels built by hand. The helpers cover the letters-and-digits
 * key used to compare names, the flat list of dated videos with channel and playlist labels, and
 * the newest added time over a channel or over one playlist group. Text of paths with bad bytes
 * and lower-case hex are tested too. video() sets stem and title to the same text, so entries
 * differ only in title and added time.
 */
#include "app/src/listing.h"

#include <gtest/gtest.h>

namespace app::listing {
namespace {

archive::Video video(std::string title, std::optional<std::uint64_t> added) {
  archive::Video v;
  v.stem = title;
  v.title = std::move(title);
  v.added = added;
  return v;
}

TEST(NameKey, KeepsLowerCasedLettersAndDigitsOnly) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {"Mr. Smith's Lab", "mrsmithslab"},
      {"mr smiths lab", "mrsmithslab"},
      {"Top 10 — Tips!", "top10tips"},
      {"...  ---  !!!", ""},
      {"", ""},
      {"Привет Мир", "приветмир"},
      {"東京 Talks", "東京talks"},
      // Each letter is lowered on its own: a capital sigma at the end is not a final sigma.
      {"ΟΔΟΣ", "οδοσ"},
      // Marks are not letters: the accent of a decomposed é is dropped.
      {"Cafe\xCC\x81", "cafe"},
      // Invalid bytes are not letters either.
      {"a\xFF" "b", "ab"},
  };
  // Lowering and filtering work per code point, so letters outside Latin are kept. A text with no
  // letter or digit gives an empty key.
  for (const auto& c : cases) EXPECT_EQ(name_key(c.in), c.key) << c.in;
}

TEST(DatedChannelVideos, OwnVideosFirstThenPlaylistsSkippingUndated) {
  archive::Channel ch;
  ch.name = "Chan";
  ch.videos = {video("a", 5), video("b", std::nullopt), video("c", 7)};
  ch.playlists = {{"Talks", {video("d", 1), video("e", std::nullopt)}},
                  {"Talks/2023", {video("f", 9)}}};
  // Undated videos b and e are left out, leaving 4 of 6. The channel's own videos come before
  // every playlist, and each list keeps its order.
  auto list = dated_channel_videos(ch);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].label, "Chan");
  // Entries point into ch itself, so ch must outlive list and must not be resized while list is
  // used.
  EXPECT_EQ(list[0].video, &ch.videos[0]);
  EXPECT_EQ(list[1].video, &ch.videos[2]);
  EXPECT_EQ(list[1].added, 7u);
  // A playlist label is the channel name, " / ", then the playlist name as written, slash
  // included.
  EXPECT_EQ(list[2].label, "Chan / Talks");
  EXPECT_EQ(list[2].video, &ch.playlists[0].videos[0]);
  EXPECT_EQ(list[3].label, "Chan / Talks/2023");
  EXPECT_EQ(list[3].added, 9u);
}

TEST(NewestAdded, TakesLargestOfFloorAndEveryDatedVideo) {
  archive::Channel undated;
  undated.videos = {video("a", std::nullopt)};
  undated.playlists = {{"P", {video("b", std::nullopt)}}};
  EXPECT_EQ(newest_added(undated, std::nullopt), std::nullopt);
  // With no dated video the floor comes back as it is, nullopt included.
  EXPECT_EQ(newest_added(undated, 3u), 3u);

  archive::Channel ch;
  ch.videos = {video("a", 4)};
  ch.playlists = {{"P", {video("b", 0xFFFF'FFFF'FFFF'FFF0ull)}}};
  // Compared as unsigned 64-bit values, not as signed ones.
  EXPECT_EQ(newest_added(ch, std::nullopt), 0xFFFF'FFFF'FFFF'FFF0ull);
  // A floor above every dated video wins.
  EXPECT_EQ(newest_added(ch, 0xFFFF'FFFF'FFFF'FFFFull), 0xFFFF'FFFF'FFFF'FFFFull);

  // Over a category: each channel's result is the next channel's floor.
  archive::Channel older;
  older.videos = {video("x", 2)};
  // ch yields 0xFFFF'FFFF'FFFF'FFF0, which as the floor beats older's own 2.
  EXPECT_EQ(newest_added(older, newest_added(ch, std::nullopt)), 0xFFFF'FFFF'FFFF'FFF0ull);
}

TEST(NewestAddedUnder, CoversTheGroupAndItsSubPlaylistsOnly) {
  archive::Channel ch;
  ch.videos = {video("own", 100)};
  ch.playlists = {{"Talks", {video("a", 10)}},
                  {"Talks/2023", {video("b", 20)}},
                  {"Talks2", {video("c", 50)}},
                  {"talks/2024", {video("d", 60)}},
                  {"Tal", {video("e", 70)}}};
  // "Talks" covers Talks (10) and Talks/2023 (20), giving 20. Talks2 (50), lower-case talks/2024
  // (60), Tal (70) and the channel's own 100 are all outside it. So the match is case-sensitive
  // and needs a slash right after the group name.
  EXPECT_EQ(newest_added_under(ch, "Talks", std::nullopt), 20u);
  EXPECT_EQ(newest_added_under(ch, "Talks", 30u), 30u);
  EXPECT_EQ(newest_added_under(ch, "Talks/2023", std::nullopt), 20u);
  // No playlist in the group and no floor give nullopt.
  EXPECT_EQ(newest_added_under(ch, "Nothing", std::nullopt), std::nullopt);
}

TEST(PathTexts, ReplacesInvalidBytesAndKeepsLength) {
  std::vector<std::filesystem::path> paths = {"/a/b.mp4", "/x/\xFF" "y", ""};
  auto texts = path_texts(paths);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "/a/b.mp4");
  // The bad byte 0xFF becomes U+FFFD, three bytes in UTF-8. There is still one text per path, the
  // empty path included.
  EXPECT_EQ(texts[1], "/x/\xEF\xBF\xBDy");
  EXPECT_EQ(texts[2], "");
}

TEST(HexLower, TwoDigitsPerByte) {
  std::vector<std::uint8_t> bytes = {0x0A, 0xFF, 0x00, 0x9c};
  // Every byte gives exactly two digits, leading zero kept: 0x0A gives "0a".
  EXPECT_EQ(hex_lower(bytes), "0aff009c");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace app::listing
