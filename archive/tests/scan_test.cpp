/*
 * Checks scan_archive, which turns a root folder into categories, channels, playlists and videos,
 * and group_videos, which pairs one folder's files into videos. Top folders become categories and
 * their subfolders become channels. Deeper folders become playlists named by their path under the
 * channel. Failures at the root are errors, while unreadable folders and names that are not valid
 * Unicode below it become warnings. rescan_channel must return a new library with one channel
 * replaced or inserted and leave its input unchanged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "archive/src/group.h"
#include "archive/src/scan.h"
#include "archive/tests/fixture.h"

namespace archive {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> names_of(const std::vector<Channel>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.name);
  return out;
}

std::vector<std::string> titles_of(const std::vector<Video>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.title);
  return out;
}

// Writes each name as an empty file in folder f of the temporary directory, then groups those
// paths.
std::vector<Video> group_files(const TempDir& t, std::vector<std::string> names) {
  std::vector<fs::path> paths;
  for (const auto& n : names) paths.push_back(t.write("f/" + n));
  return group_videos(paths);
}

TEST(ScanArchive, RootErrors) {
  TempDir t;
  // A missing root is an error whose text names the path and asks whether the NAS is online.
  const auto missing = scan_archive(t.path() / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(scan_error_text(missing.error()),
            "archive folder not found: " + (t.path() / "none").string() + " (is the NAS online?)");
  const auto file = t.write("file.txt");
  // A regular file given as the root yields the same not-found error kind.
  EXPECT_TRUE(std::holds_alternative<RootNotFound>(scan_archive(file).error()));
  // Root ignores permission bits, so the unreadable-folder check runs only for other users.
  if (::geteuid() != 0) {
    const auto locked = t.mkdir("locked");
    ::chmod(locked.c_str(), 0);
    const auto r = scan_archive(locked);
    ASSERT_FALSE(r.ok());
    // The OS error text and number are carried into the message.
    EXPECT_EQ(scan_error_text(r.error()), "cannot read " + locked.string() + ": Permission denied (os error 13)");
    ::chmod(locked.c_str(), 0700);
  }
}

// Builds a tree with loose files at the root and in a category, hidden and housekeeping folders,
// empty folders, deep nesting, and symlinks to a folder and to a file.
TEST(ScanArchive, ReadsTheFolderLayout) {
  TempDir t;
  t.write("root-file.mp4");
  t.write("Talks/cat-file.mp4");
  t.write("Talks/beta/B.mp4");
  t.mkdir("Talks/Alpha");
  t.write("Talks/alpha2/Intro.mp4");
  t.write("Talks/alpha2/Intro.txt");
  t.write("Talks/alpha2/Intro.en.srt");
  t.write("Talks/alpha2/Intro.srt");
  t.write("Talks/alpha2/Z/A/B/C/clip.mp4");
  t.mkdir("Talks/alpha2/Empty");
  t.write("Talks/alpha2/.hidden/x.mp4");
  t.write("Talks/alpha2/@eaDir/x.mp4");
  t.mkdir("Talks/#Recycle");
  t.mkdir("Empty");
  t.mkdir("@Recently-Snapshot");
  // Neither symlink shows up in the result: the channel has one video, and the linked folder is
  // not a playlist.
  fs::create_directory_symlink(t.path() / "Talks/beta", t.path() / "Talks/alpha2/link");
  fs::create_symlink(t.path() / "Talks/beta/B.mp4", t.path() / "Talks/alpha2/linked.mp4");

  const auto lib = scan_archive(t.path());
  ASSERT_TRUE(lib.ok());
  EXPECT_EQ(lib->root, t.path());
  EXPECT_TRUE(lib->warnings.empty());
  ASSERT_EQ(lib->categories.size(), 2u);
  // An empty category is kept. The @Recently-Snapshot folder and the loose root file are left out.
  EXPECT_EQ(lib->categories[0].name, "Empty");
  EXPECT_TRUE(lib->categories[0].channels.empty());
  const auto& talks = lib->categories[1];
  // A folder with no files still counts as a channel, while cat-file.mp4 lying directly in the
  // category is not listed.
  EXPECT_EQ(names_of(talks.channels), (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
  EXPECT_TRUE(talks.channels[0].videos.empty());
  EXPECT_TRUE(talks.channels[0].playlists.empty());

  const auto& ch = talks.channels[1];
  ASSERT_EQ(ch.videos.size(), 1u);
  const auto& v = ch.videos[0];
  EXPECT_EQ(v.stem, "Intro");
  EXPECT_EQ(v.mp4, t.path() / "Talks/alpha2/Intro.mp4");
  EXPECT_EQ(v.txt, t.path() / "Talks/alpha2/Intro.txt");
  EXPECT_EQ(v.srt, t.path() / "Talks/alpha2/Intro.srt");  // rank 0 beats the tagged rank 1
  EXPECT_TRUE(v.added.has_value());

  std::vector<std::string> playlists;
  for (const auto& p : ch.playlists) playlists.push_back(p.name);
  // Playlists are named by their path under the channel. Z, holding only a folder, and the empty
  // Empty are listed. Z/A and Z/A/B, holding only folders, are not, while Z/A/B/C with its clip
  // is.
  EXPECT_EQ(playlists, (std::vector<std::string>{"Empty", "Z", "Z/A/B/C"}));
  // Counts include playlist videos: Intro plus clip makes 2, and beta's B.mp4 brings the library
  // to 3.
  EXPECT_EQ(channel_video_count(ch), 2u);
  EXPECT_EQ(library_video_count(*lib), 3u);
}

TEST(ScanArchive, WarnsAboutUnreadableFoldersAndBadNames) {
  TempDir t;
  t.write("Cat/Chan/ok.mp4");
  // This file name has a byte that is not valid UTF-8. The warning shows it replaced, and the file
  // is left out of the videos.
  t.write("Cat/Chan/bad\xFFname.mp4");
  const auto locked = t.mkdir("Cat/Chan/Locked");
  ::chmod(locked.c_str(), 0);
  const auto lib = scan_archive(t.path());
  ::chmod(locked.c_str(), 0700);
  ASSERT_TRUE(lib.ok());
  // The bad-name warning comes before the unreadable-folder warning.
  std::vector<std::string> expected{"skipped a name that is not valid Unicode: " + t.path().string() +
                                    "/Cat/Chan/bad\xEF\xBF\xBDname.mp4"};
  if (::geteuid() != 0) {
    expected.push_back("cannot read " + locked.string() + ": Permission denied (os error 13)");
  }
  EXPECT_EQ(lib->warnings, expected);
  const auto& ch = lib->categories[0].channels[0];
  EXPECT_EQ(ch.videos.size(), 1u);
  ASSERT_EQ(ch.playlists.size(), 1u);  // an unreadable playlist folder is still listed
  EXPECT_TRUE(ch.playlists[0].videos.empty());
}

TEST(ScanArchive, AddedComesFromTheFirstKnownFileTime) {
  TempDir t;
  const auto mp4 = t.write("C/Ch/Talk.mp4");
  const auto txt = t.write("C/Ch/Talk.txt");
  // The mp4 time lies before the epoch and is passed over. The text file's 1700000000 s and
  // 123456789 ns give 1700000000123 ms, with the remaining nanoseconds dropped.
  testing::set_mtime(mp4, -100);
  testing::set_mtime(txt, 1700000000, 123456789);
  const auto lib = scan_archive(t.path());
  ASSERT_TRUE(lib.ok());
  EXPECT_EQ(lib->categories[0].channels[0].videos[0].added, 1700000000123u);
}

TEST(GroupVideos, GroupsFilesByKeyAndTitle) {
  TempDir t;
  // Two titles with one key, each with its own video: two videos.
  auto v = group_files(t, {"My Talk.mp4", "my talk.mp4", "My Talk.txt"});
  ASSERT_EQ(v.size(), 2u);
  // The title that matches the text file exactly gets it: "My Talk" takes the text, and "my talk"
  // stays without one.
  EXPECT_EQ(v[0].txt, t.path() / "f/My Talk.txt");
  EXPECT_FALSE(v[1].txt);
  // Only one of them has a video: all files form one video.
  TempDir t2;
  // Case and punctuation differences leave one key, so all three files join one video.
  v = group_files(t2, {"Deep Dive.mp4", "deep-dive.txt", "DEEP DIVE.en.srt"});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].mp4 && v[0].txt && v[0].srt);
}

TEST(GroupVideos, ChecksTransportStreams) {
  TempDir t;
  // Only Intro.ts holds real stream data; the other two are source text and a short repeated-byte
  // file.
  t.write("f/Intro.ts", testing::transport_stream());
  t.write("f/util.ts", "int main() { return 0; }");
  t.write("f/short.ts", std::string(188, 0x47));
  auto v = group_files(t, {"Intro.mp4"});
  // group_files lists only the names given; add the .ts files by hand.
  v = group_videos({t.path() / "f/Intro.ts", t.path() / "f/Intro.mp4", t.path() / "f/util.ts", t.path() / "f/short.ts"});
  // Neither failing .ts file becomes a video, and the mp4 takes the video slot over Intro.ts.
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].mp4, t.path() / "f/Intro.mp4");
}

TEST(GroupVideos, MergesOrphansIntoTheOneVideoTheyPrefix) {
  const std::string key20 = "abcdefghijklmnopqrst";  // 20 letters
  TempDir t;
  // A text file with no video whose key begins exactly one video's key is merged into it when that
  // shared key has at least 20 characters.
  auto v = group_files(t, {key20 + " part one.mp4", key20 + ".txt"});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].txt, t.path() / ("f/" + key20 + ".txt"));

  TempDir t2;
  v = group_files(t2, {key20.substr(1) + " part one.mp4", key20.substr(1) + ".txt"});
  EXPECT_EQ(v.size(), 2u);  // 19 characters are not enough

  TempDir t3;
  v = group_files(t3, {key20 + " one.mp4", key20 + " two.mp4", key20 + ".txt"});
  ASSERT_EQ(v.size(), 3u);  // two candidates: stays on its own (its shorter title sorts first)
  EXPECT_FALSE(v[0].mp4);
  EXPECT_TRUE(v[0].txt);

  // A merge fills the text slot, so a second text orphan no longer fits.
  TempDir t4;
  v = group_files(t4, {key20 + " part one.mp4", key20 + ".txt", key20 + " part.txt"});
  ASSERT_EQ(v.size(), 2u);
}

TEST(GroupVideos, SortsNumbersFirstThenTitles) {
  TempDir t;
  // Numbered names come first in numeric order, so 2 sorts before 10. Unnumbered names follow,
  // sorted by title.
  auto v = group_files(t, {"2 B.mp4", "10 J.mp4", "1 A.mp4", "beta.mp4", "Alpha.mp4"});
  EXPECT_EQ(titles_of(v), (std::vector<std::string>{"A", "B", "J", "Alpha", "beta"}));
  // The number is kept as order and removed from the title.
  EXPECT_EQ(v[2].order, 10u);
  EXPECT_FALSE(v[3].order);
}

TEST(GroupVideos, SubtitleOnlyVideoTakesItsTitleFromTheSubtitle) {
  TempDir t;
  // With no mp4 or txt, the title comes from the subtitle minus its language tag, while the stem
  // keeps the tag.
  auto v = group_files(t, {"Lonely.zh.srt"});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].title, "Lonely");
  EXPECT_EQ(v[0].stem, "Lonely.zh");
}

TEST(RescanChannel, ReplacesOrInsertsOneChannel) {
  TempDir t;
  t.write("C/alpha/a.mp4");
  t.write("C/gamma/g.mp4");
  auto lib = scan_archive(t.path());
  ASSERT_TRUE(lib.ok());
  lib->warnings.push_back("old warning");

  t.write("C/Beta/b.mp4");
  t.write("C/Beta/bad\xFFname.mp4");
  t.write("C/alpha/a2.mp4");
  // A rescan fails for an unknown category or a missing channel, and for an empty channel name or
  // one that climbs out of the category.
  EXPECT_FALSE(rescan_channel(*lib, "Nope", "Beta"));
  EXPECT_FALSE(rescan_channel(*lib, "C", "Missing"));
  EXPECT_FALSE(rescan_channel(*lib, "C", "../C/Beta"));
  EXPECT_FALSE(rescan_channel(*lib, "C", ".."));
  EXPECT_FALSE(rescan_channel(*lib, "C", ""));

  auto once = rescan_channel(*lib, "C", "Beta");
  ASSERT_TRUE(once);
  // The new channel is inserted in name order regardless of case, between alpha and gamma.
  EXPECT_EQ(names_of(once->categories[0].channels), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  // Beta's bad-name warning is added to the existing one.
  EXPECT_EQ(once->warnings.size(), 2u);
  auto twice = rescan_channel(*once, "C", "Beta");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->warnings, once->warnings);  // not added again
  EXPECT_EQ(twice->categories[0].channels.size(), 3u);

  auto replaced = rescan_channel(*twice, "C", "alpha");
  ASSERT_TRUE(replaced);
  // Rescanning alpha picks up a2.mp4.
  EXPECT_EQ(replaced->categories[0].channels[0].videos.size(), 2u);
  EXPECT_EQ(lib->categories[0].channels[0].videos.size(), 1u);  // the original is unchanged
}

}  // namespace
}  // namespace archive
