/*
 * Tests the storage layer: path comparison and root-keyed cache file names, saving and loading the
 * catalogue cache, and the rule that cache writes never land inside the archive. They also check
 * that a failed write leaves the previous file in place and that the subtitle index round-trips.
 * Each test builds its own temporary tree, so the tests share no state.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "archive/src/storage.h"
#include "archive/src/text.h"
#include "archive/tests/fixture.h"
#include "winlayer/src/atomic_file.h"

namespace archive {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Returns whatever read_whole_file put into the output string and discards the error text, so a
// missing file reads as whatever that leaves in out.
std::string slurp(const fs::path& p) {
  std::string out, err;
  read_whole_file(p, out, err);
  return out;
}

// same_path compares path components. Repeated slashes, "." parts and a trailing slash are
// ignored, but letter case, a leading "./" against a bare name, relative against absolute, and
// ".." parts still count. PathKeyHash has to agree with that equality.
TEST(PathEquality, ComparesComponents) {
  EXPECT_TRUE(same_path("/V/a.srt", "//V//a.srt"));
  EXPECT_TRUE(same_path("/V/./a.srt", "/V/a.srt"));
  EXPECT_TRUE(same_path("/V/", "/V"));
  EXPECT_TRUE(same_path("./a", "./a/"));
  EXPECT_FALSE(same_path("./a", "a"));
  EXPECT_FALSE(same_path("/V/a.srt", "/v/a.srt"));
  EXPECT_FALSE(same_path("/V/a.srt", "V/a.srt"));
  EXPECT_FALSE(same_path("/V/../a", "/a"));
  EXPECT_EQ(PathKeyHash{}("/V//a/"), PathKeyHash{}("/V/a"));
  EXPECT_TRUE(same_root("/srv/Videos/", "/srv//Videos"));
  EXPECT_FALSE(same_root("/srv/Videos", "/srv/videos"));
}

// The name is the prefix, a dash, 16 hex digits of a hash of the normalised root, and ".json". For
// "library" that is 8 + 16 + 5 = 29 characters.
TEST(CacheFilePath, NamesOneFilePerRoot) {
  const std::string a = cache_file_name("library", "/srv/Videos");
  EXPECT_EQ(a.substr(0, 8), "library-");
  EXPECT_EQ(a.size(), 8u + 16u + 5u);
  EXPECT_EQ(a.substr(a.size() - 5), ".json");
  // Normalising trims blanks and double quotes from the ends and drops trailing slashes, so every
  // spelling here hashes like "/srv/Videos".
  for (const char* same : {"/srv/Videos/", "  \"/srv/Videos\"  ", "/srv/Videos///", "\" /srv/Videos/ \""}) {
    EXPECT_EQ(cache_file_name("library", same), a) << same;
  }
  // A changed letter case, an extra character or a trailing backslash gives a different root, so
  // the names must differ.
  for (const char* other : {"/srv/Videos2", "/srv/videos", "/srv/Videos\\"}) {
    EXPECT_NE(cache_file_name("library", other), a) << other;
  }
  // FNV-1a of the empty text is its start value.
  EXPECT_EQ(cache_file_name("subtitles", " / "), "subtitles-cbf29ce484222325.json");
  // Pins the hash output for a one-character root, so any change to the hash breaks this test.
  EXPECT_EQ(cache_file_name("subtitles", "a"), "subtitles-af63dc4c8601ec8c.json");
  EXPECT_EQ(cache_file_path("library", "/x", "/c"), fs::path("/c") / cache_file_name("library", "/x"));
  EXPECT_NE(cache_folder().native().find(".cache"), std::string::npos);
}

TEST(CacheStorage, SavesLoadsAndTrustsOnlyItsOwnFiles) {
  TempDir t;
  const auto root = t.mkdir("archive");
  t.write("archive/C/Ch/a.mp4");
  const auto cache = t.path() / "cache/deeper/library-1.json";  // folders made on first save
  auto lib = scan_archive(root);
  ASSERT_TRUE(lib.ok());
  ASSERT_TRUE(save_cache(*lib, cache).ok());
  // A successful save leaves no temporary file beside the target.
  EXPECT_FALSE(fs::exists(winlayer::tmp_path_for(cache)));
  EXPECT_EQ(slurp(cache), *encode_cache_file(*lib));
  EXPECT_EQ(load_cache(cache, root), *lib);
  // Trailing slashes on the expected root still match the root stored in the file.
  EXPECT_EQ(load_cache(cache, root.string() + "//"), *lib);
  // A cache written for one root is never returned for another.
  EXPECT_FALSE(load_cache(cache, t.path() / "other"));
  EXPECT_FALSE(load_cache(t.path() / "missing.json", root));

  // Another version is ignored and left in place.
  std::string v4 = slurp(cache);
  // The 11 characters replaced are exactly "\"version\":5", so the file differs only in its
  // version number.
  v4.replace(v4.find("\"version\":5"), 11, "\"version\":4");
  t.write("cache/deeper/library-1.json", v4);
  EXPECT_FALSE(load_cache(cache, root));
  EXPECT_EQ(slurp(cache), v4);

  // With a cache of the wrong version, open_library scans again and writes a fresh file.
  const auto opened = open_library(root, cache, false);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->scanned);
  EXPECT_EQ(slurp(cache), *encode_cache_file(*lib));  // replaced by a version 5 file

  // A valid cache is used without scanning; rescan ignores it.
  t.write("archive/C/Ch/b.mp4");
  // b.mp4 was added after the cache was written, so a count of 1 proves the cache was used rather
  // than a scan.
  const auto cached = open_library(root, cache, false);
  ASSERT_TRUE(cached.ok());
  EXPECT_FALSE(cached->scanned);
  EXPECT_EQ(library_video_count(cached->library), 1u);
  const auto fresh = open_library(root, cache, true);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->scanned);
  EXPECT_EQ(library_video_count(fresh->library), 2u);
  EXPECT_EQ(load_cache(cache, root)->categories, fresh->library.categories);

  // Opening a root that does not exist fails, and the cache file written by the last rescan is
  // left as it was.
  const auto missing = open_library(t.path() / "gone", cache, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(load_cache(cache, root)->categories, fresh->library.categories);
}

// The check runs before any folder is created, so the refused .cache directory never appears under
// the root.
TEST(CacheStorage, RefusesToWriteInsideTheArchive) {
  TempDir t;
  const auto root = t.mkdir("archive");
  const auto inside = root / ".cache/library-1.json";
  const auto opened = open_library(root, inside, false);
  ASSERT_TRUE(opened.ok());
  // open_library still succeeds here; the refusal shows up only as its last warning.
  ASSERT_FALSE(opened->library.warnings.empty());
  EXPECT_EQ(opened->library.warnings.back(), "refusing to write cache inside the archive: " + inside.string());
  EXPECT_FALSE(fs::exists(root / ".cache"));

  // Through a link into the archive, and the root itself.
  fs::create_directory_symlink(root, t.path() / "link");
  // The link is resolved first, so a path through it that lands under the root is refused with the
  // InsideArchive kind.
  const auto via_link = write_cache_file("{}", t.path() / "link/x/y.json", root);
  ASSERT_FALSE(via_link.ok());
  EXPECT_TRUE(std::holds_alternative<CacheWriteError::InsideArchive>(via_link.error().kind));
  // A target equal to the root counts as inside.
  EXPECT_FALSE(write_cache_file("{}", root, root).ok());
  // A sibling whose name begins with the root's is outside.
  EXPECT_TRUE(write_cache_file("{}", t.path() / "archive2/x.json", root).ok());
  // A root that cannot be made canonical is not compared.
  EXPECT_TRUE(write_cache_file("{}", t.path() / "gone/x.json", t.path() / "gone").ok());
}

// Writes go through a temporary file next to the target. When that file cannot be created, the
// target keeps its old contents.
TEST(CacheStorage, AFailedWriteKeepsTheOldFile) {
  TempDir t;
  const auto target = t.write("c/library-1.json", "old");
  fs::create_directory(winlayer::tmp_path_for(target));  // the temporary file cannot be made
  const auto r = write_cache_file("new", target, t.path() / "archive");
  ASSERT_FALSE(r.ok());
  // The message ends with the operating system's error text and code.
  EXPECT_EQ(r.error().text(), "cannot write cache " + target.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(slurp(target), "old");

  const auto blocked = t.write("file");
  const auto under_file = write_cache_file("x", blocked / "sub/library.json", t.path() / "archive");
  ASSERT_FALSE(under_file.ok());
  // rfind at position 0 only checks the prefix, because the system text after the colon may vary
  // here.
  EXPECT_EQ(under_file.error().text().rfind("cannot write cache " + (blocked / "sub/library.json").string() + ": ", 0), 0u);

  // The root holds an invalid UTF-8 byte, so encoding fails before any file is created.
  Library bad{"/r\xFF", {}, {}};
  const auto enc = save_cache(bad, t.path() / "c/x.json");
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().text(), "cannot encode cache: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(t.path() / "c/x.json"));
}

// The saved index loads back equal when the expected root has a trailing slash. A root differing
// only in letter case is rejected.
TEST(IndexStorage, RoundTripsAndChecksTheRoot) {
  TempDir t;
  SubtitleIndex index{t.path() / "archive", {Doc{t.path() / "archive/a.srt", {Passage{5, "hi"}}}}};
  const auto path = t.path() / "subtitles-1.json";
  ASSERT_TRUE(save_index(index, path).ok());
  EXPECT_EQ(load_index(path, t.path() / "archive/"), index);
  EXPECT_FALSE(load_index(path, t.path() / "Archive"));
  // A file with version 1 is rejected even when its root matches.
  t.write("subtitles-2.json", "{\"version\":1,\"index\":{\"root\":\"x\"}}");
  EXPECT_FALSE(load_index(t.path() / "subtitles-2.json", "x"));
}

}  // namespace
}  // namespace archive
