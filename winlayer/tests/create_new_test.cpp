/*
 * Covers exclusive file creation, unique temp-style file names and renames that never overwrite.
 * Each test gets a fresh folder from mkdtemp, removed in TearDown.
 */
#include "winlayer/src/create_new.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "winlayer/tests/files.h"

namespace winlayer {
namespace {

namespace fs = std::filesystem;
using winlayer::testing::slurp;


class CreateNew : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/winlayer-create-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the folder.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(CreateNew, OpenNeverTakesAnExistingName) {
  auto fd = open_create_new(dir_ / "a");
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(write_fully(fd->get(), "first").ok());
  EXPECT_EQ(open_create_new(dir_ / "a").error(), EEXIST);
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  // A dangling symlink also counts as existing: the call fails with EEXIST and does not create the
  // link's target.
  EXPECT_EQ(open_create_new(dir_ / "link").error(), EEXIST);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(slurp(dir_ / "a"), "first");
}

TEST_F(CreateNew, UniqueFilesAndNoReplaceRename) {
  fs::path one, two;
  // Both calls use the same prefix and suffix, so the names must differ only in the generated
  // middle part.
  auto a = create_unique_file(dir_, ".v.mp4.", ".part", one);
  auto b = create_unique_file(dir_, ".v.mp4.", ".part", two);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(one, two);
  EXPECT_TRUE(one.filename().string().starts_with(".v.mp4."));
  EXPECT_TRUE(one.filename().string().ends_with(".part"));
  ASSERT_TRUE(write_fully(a->get(), "new").ok());

  ASSERT_TRUE(rename_no_replace(one, dir_ / "v.mp4").ok());
  EXPECT_FALSE(fs::exists(one));
  EXPECT_EQ(slurp(dir_ / "v.mp4"), "new");

  // The destination now exists, so the rename fails with EEXIST and leaves both files as they
  // were.
  EXPECT_EQ(rename_no_replace(two, dir_ / "v.mp4").error(), EEXIST);
  EXPECT_TRUE(fs::exists(two));
  EXPECT_EQ(slurp(dir_ / "v.mp4"), "new");
}

}  // namespace
}  // namespace winlayer
