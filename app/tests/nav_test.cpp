/*
 * Tests the navigation layer over a small library built by hand. It covers building and splitting
 * keys, and the tree of categories, channels and playlists with counts and newest times. It also
 * covers the video list behind each key, the recent list among them, and clock labels for cue
 * times. sample() holds one channel, Lab, with an own video and playlists Live and Live/2023, plus
 * an empty category, so counts and nesting can be checked by hand.
 */
#include "app/src/nav.h"

#include <gtest/gtest.h>

#include "app/src/results.h"

namespace app {
namespace {

// Every video gets an .mp4 path under /a; added stays empty unless it is given.
archive::Video video(std::string stem, std::optional<std::uint64_t> added = std::nullopt) {
  archive::Video v;
  v.stem = stem;
  v.title = stem;
  v.mp4 = "/a/" + stem + ".mp4";
  v.added = added;
  return v;
}

archive::Library sample() {
  archive::Library lib;
  lib.root = "/a";
  archive::Channel lab{"Lab", {video("own", 5)}, {{"Live", {video("live", 9)}}, {"Live/2023", {video("y2023", 7)}}}};
  lib.categories = {{"Talks", {lab}}, {"Empty", {}}};
  return lib;
}

const std::string kLab = std::string("Talks") + kKeySeparator + "Lab";

TEST(NavTest, KeysSplitIntoTwoOrThreePieces) {
  EXPECT_EQ(channel_key("a", "b"), "a\x1f" "b");
  EXPECT_FALSE(split_nav_key("ab"));
  // Only two or three pieces are accepted, so one piece or four are refused. A slash inside the
  // third piece stays part of the playlist.
  EXPECT_FALSE(split_nav_key("a\x1f" "b\x1f" "c\x1f" "d"));
  auto k = split_nav_key("a\x1f" "b\x1f" "c/d");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->playlist, "c/d");
  EXPECT_FALSE(split_nav_key("a\x1f" "b")->playlist);
}

TEST(NavTest, NavigationTreeCountsNestedPlaylists) {
  auto entries = navigation_entries(sample());
  // Fields are key, label, depth, count, newest. Live counts 2 because Live/2023 is nested under
  // it. The category has an empty key, and the empty category has no newest time.
  std::vector<NavEntry> want = {
      {"", "Talks", 0, 3, 9},
      {kLab, "Lab", 1, 3, 9},
      {kLab + kKeySeparator + "Live", "Live", 2, 2, 9},
      {kLab + kKeySeparator + "Live/2023", "2023", 3, 1, 7},
      {"", "Empty", 0, 0, std::nullopt},
  };
  EXPECT_EQ(entries, want);
}

TEST(NavTest, ListsOfChannelsPlaylistsAndRecent) {
  auto lib = sample();
  auto labels = [&](std::string_view key) {
    std::vector<std::string> out;
    for (const auto& item : list_items(lib, key)) out.push_back(item.video->stem + ":" + item.label.value_or("-"));
    return out;
  };
  // Under a channel, each playlist video is labelled with its playlist path. Under Live, the
  // nested playlist is labelled relative to it, as 2023. The prefix Liv matches nothing, and a
  // bare category name lists nothing.
  EXPECT_EQ(labels(kLab), (std::vector<std::string>{"own:-", "live:Live", "y2023:Live/2023"}));
  EXPECT_EQ(labels(kLab + kKeySeparator + "Live"), (std::vector<std::string>{"live:-", "y2023:2023"}));
  EXPECT_TRUE(labels(kLab + kKeySeparator + "Liv").empty());
  EXPECT_TRUE(labels("Talks").empty());
  // recent sorts by added time, newest first (9, 7, 5), labelling each with channel / playlist.
  EXPECT_EQ(labels("recent"), (std::vector<std::string>{"live:Lab / Live", "y2023:Lab / Live/2023", "own:Lab"}));
  EXPECT_EQ(find_video(lib, kLab, 2)->stem, "y2023");
  // Index 3 is past the three channel videos, so there is no video.
  EXPECT_EQ(find_video(lib, kLab, 3), nullptr);
  EXPECT_EQ(find_folder(lib, kLab + kKeySeparator + "Live/2023", ""), std::filesystem::path("/a/Talks/Lab/Live/2023"));
  EXPECT_EQ(find_folder(lib, "", "Empty"), std::filesystem::path("/a/Empty"));
  EXPECT_FALSE(find_folder(lib, "", "Nope"));
  auto refs = all_channel_videos(lib);
  ASSERT_EQ(refs.size(), 3u);
  // The flat list has own videos first, then playlists, so y2023 is index 2.
  EXPECT_EQ(refs[2].index, 2u);
  EXPECT_EQ(refs[2].label, "Live/2023");
}

TEST(NavTest, RecentKeepsTheHundredNewestInAStableOrder) {
  archive::Library lib;
  archive::Channel ch{"C", {}, {}};
  // i / 2 pairs videos on equal times, from v0 and v1 at 0 up to v148 and v149 at 74. The undated
  // video never enters the recent list.
  for (std::uint64_t i = 0; i < 150; ++i) ch.videos.push_back(video("v" + std::to_string(i), i / 2));
  ch.videos.push_back(video("undated"));
  lib.categories = {{"K", {ch}}};
  auto items = list_items(lib, kRecentKey);
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(items[0].video->stem, "v148");  // equal times keep their order
  EXPECT_EQ(items[1].video->stem, "v149");
  // The 100 newest are v50 through v149. Newest first with pairs kept in order, the list ends with
  // v50 then v51, both at time 25.
  EXPECT_EQ(items[99].video->stem, "v51");
}

TEST(NavTest, ClockLabels) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00:00"},       {999, "00:00"},         {59'999, "00:59"},        {61'000, "01:01"},
      {3'599'999, "59:59"}, {3'600'000, "1:00:00"}, {36'061'000, "10:01:01"}, {360'000'000, "100:00:00"},
  };
  // Below one hour the label is mm:ss; from one hour on it is h:mm:ss, with hours neither padded
  // nor capped. Milliseconds are dropped, not rounded, so 999 reads 00:00.
  for (auto [ms, label] : cases) EXPECT_EQ(format_clock_label(ms), label) << ms;
}

}  // namespace
}  // namespace app
