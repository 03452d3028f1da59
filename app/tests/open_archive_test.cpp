/*
 * Tests the helpers that open an archive: a typed root is trimmed and turned into a cache file
 * name, roots are checked, a loaded library is summed up, and a replacement is refused when it was
 * built from a library that is no longer the current one.
 */
#include "app/src/open_archive.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/tests/support.h"

namespace app {
namespace {

TEST(OpenArchiveTest, RootTextsAndTheirCacheFiles) {
  EXPECT_EQ(normalize_root_text("  \" /srv/v \" "), "/srv/v");
  EXPECT_EQ(normalize_root_text(" \"\" "), "");
  auto a = root_cache_file("library", "/srv/Videos");
  // Surrounding spaces, quotes and a trailing slash are dropped before the name is made, so these
  // two texts give the same file.
  EXPECT_EQ(a, root_cache_file("library", " \"/srv/Videos/\" "));
  // Linux paths: case and backslashes name other folders.
  EXPECT_NE(a, root_cache_file("library", "/srv/videos"));
  auto name = a.filename().string();
  // The name is the prefix, 16 more characters and ".json": 8 + 16 + 5 = 29 characters.
  EXPECT_EQ(name.size(), std::string("library-").size() + 16 + 5);
  EXPECT_TRUE(name.starts_with("library-") && name.ends_with(".json"));
  auto s = root_cache_file("subtitles", "/srv/Videos").filename().string();
  // The part from the first '-' on depends only on the root, so two kinds of cache for one root
  // share it.
  EXPECT_EQ(s.substr(s.find('-')), name.substr(name.find('-')));

  ::setenv("ARCHIVE_ROOT", "  /x  ", 1);
  // The environment value comes back untrimmed; spaces are dealt with later by the check.
  EXPECT_EQ(default_archive_root(), "  /x  ");
  ::unsetenv("ARCHIVE_ROOT");
  EXPECT_EQ(default_archive_root(), kBuiltInArchiveRoot);
}

TEST(OpenArchiveTest, RootChecks) {
  testing::TempDir tmp;
  testing::write_file(tmp.path / "file", "x");
  struct Case {
    std::string text, error;
  };
  // The last case names a path that exists but is a file, and it still gets the "not found" text.
  const Case cases[] = {
      {" \" \" ", "Type the archive folder, like /srv/videos"},
      {"Videos", "Type a full path, like /srv/videos (got: Videos)"},
      {(tmp.path / "file").string(), "Archive folder not found: " + (tmp.path / "file").string() + ". Is the NAS online?"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_archive_root(c.text).error(), c.error) << c.text;
  EXPECT_EQ(check_archive_root("\"" + tmp.path.string() + "\"").value(), tmp.path);
}

TEST(OpenArchiveTest, VideoCountsIncludePlaylists) {
  archive::Library lib;
  lib.root = "/r";
  lib.warnings = {"w"};
  archive::Video v;
  // The nested lists hold two videos directly and one inside a playlist, so the count is 2 + 1 =
  // 3.
  lib.categories = {{"K", {{"C", {v, v}, {{"P", {v}}}}}}};
  auto r = build_archive_opened(lib, false, {"extra"});
  EXPECT_EQ(r.videos, 3u);
  // With false as the second argument the source reads "cache"; the extra warnings follow the
  // library's own.
  EXPECT_EQ(r.source, "cache");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"w", "extra"}));
}

TEST(OpenArchiveTest, AReplacementOfAnotherSnapshotIsDropped) {
  auto stale = std::make_shared<const archive::Library>();
  ASSERT_NE(current_library(), stale);
  // The snapshot passed in is not the installed one, so nothing is installed and the current
  // library stays as it was.
  auto outcome = install_if_current(stale, archive::Library{});
  EXPECT_FALSE(outcome.library);
  EXPECT_NE(current_library(), stale);
}

}  // namespace
}  // namespace app
