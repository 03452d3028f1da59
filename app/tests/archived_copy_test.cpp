/*
 * Tests how an archived copy of a video is picked from an in-memory library, when two titles count
 * as matching, and which texts are accepted as web addresses. The Video records' file paths need
 * not exist, but the text files that name a video link are written to a temporary folder.
 */
#include "app/src/archived_copy.h"

#include <gtest/gtest.h>

#include "app/src/shell.h"
#include "app/tests/support.h"

namespace app {
namespace {

using testing::TempDir;
using testing::write_file;

// Builds a Video whose mp4 path comes from the stem: stem "a" gives "/r/a.mp4". With mp4 false the
// video has no video file.
archive::Video video(std::string stem, std::string title, bool mp4 = true) {
  archive::Video v;
  v.stem = std::move(stem);
  v.title = std::move(title);
  if (mp4) v.mp4 = "/r/" + v.stem + ".mp4";
  return v;
}

TEST(ArchivedCopyTest, TagTitleAndTextFileDecide) {
  TempDir tmp;
  const std::string id = "dQw4w9WgXcQ";
  auto other_txt = tmp.path / "other.txt";
  write_file(other_txt, "https://www.youtube.com/watch?v=AAAAAAAAAAA\n");
  auto same_txt = tmp.path / "same.txt";
  write_file(same_txt, "https://www.youtube.com/watch?v=" + id + "\n");

  auto tagged_no_file = video("x [" + id + "]", "x", false);
  auto in_channel_other = video("a", "A");
  in_channel_other.txt = other_txt;
  auto similar = video("b", "A Really Long Title, Part One: More");
  similar.txt = same_txt;
  similar.srt = "/r/b.srt";
  auto tagged = video("Anything [" + id + "]", "Entirely different");

  archive::Library lib;
  // Category "K" holds folder "Assoc" (tagged_no_file at 0, in_channel_other at 1) and folder
  // "Other" (similar at 0, tagged at 1). A folder key joins category and folder with '\x1f'.
  lib.categories = {{"K", {{"Assoc", {tagged_no_file, in_channel_other}, {}}, {"Other", {similar, tagged}, {}}}}};
  const std::string assoc = std::string("K") + '\x1f' + "Assoc";

  auto copy = find_archived_copy(lib, id, "a really long title part one", assoc);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->stem, "b");
  EXPECT_EQ(copy->index, 0u);
  EXPECT_TRUE(copy->has_subtitles);
  // With no associated folder and an unrelated title, the tagged video at index 1 is returned,
  // even though the text file of "b" names the same id.
  auto by_tag = find_archived_copy(lib, id, "nothing alike", "");
  ASSERT_TRUE(by_tag);
  EXPECT_EQ(by_tag->stem, "Anything [" + id + "]");
  EXPECT_EQ(by_tag->index, 1u);
  EXPECT_EQ(by_tag->video_path, std::filesystem::path("/r/Anything [" + id + "].mp4"));
  EXPECT_FALSE(find_archived_copy(lib, "BBBBBBBBBBB", "A", assoc));
}

TEST(ArchivedCopyTest, TitlesMatchOnEqualityOrALongPrefix) {
  EXPECT_FALSE(titles_match("", ""));
  EXPECT_TRUE(titles_match("abc", "abc"));
  // A prefix of 20 characters is the shortest accepted. The 19-character prefix fails, the
  // 20-character one passes in either order, and two 21-character titles that differ only at the
  // end fail.
  EXPECT_FALSE(titles_match("abcdefghijklmnopqrs", "abcdefghijklmnopqrsX"));  // 19 characters
  EXPECT_TRUE(titles_match("abcdefghijklmnopqrst", "abcdefghijklmnopqrstXYZ"));
  EXPECT_TRUE(titles_match("abcdefghijklmnopqrstXYZ", "abcdefghijklmnopqrst"));
  EXPECT_FALSE(titles_match("abcdefghijklmnopqrstu", "abcdefghijklmnopqrstv"));
}

TEST(ArchivedCopyTest, WebAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org", true}, {"http://x", true},         {"https://", false},
      {"HTTPS://example.org", false}, {"ftp://x", false},        {"https://a b", false},
      {"https://a\"b", false},       {"https://a\tb", false},    {"https://a\xC2\x85" "b", false},
      {"https://a\xE3\x80\x80" "b", false}, {"https://a?q=1&r=%20", true},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(is_web_address(text), ok) << text;
}

}  // namespace
}  // namespace app
