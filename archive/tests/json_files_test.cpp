/*
 * Checks the JSON encoders and decoders for the cache file and the index file. The cache file
 * wraps a scanned Library under version 5, and the index file wraps a SubtitleIndex under version
 * 1. The byte-exact tests fix the key order, the escaping, and null for unset optionals, then
 * decode the bytes and compare them with the source value. The reader tests list documents that
 * must be accepted or rejected, covering number ranges, duplicate and missing keys, unknown
 * members, string escapes, whitespace, trailing data and nesting depth.
 */
#include <gtest/gtest.h>

#include "archive/src/json_files.h"

namespace archive {
namespace {

// Builds a library with one fully filled video and one video holding only a stem and title, so
// both present and null members appear in the output. A channel with no videos or playlists and a
// single warning complete the shape.
Library sample_library() {
  Library lib;
  lib.root = "/srv/Videos";
  Video full;
  full.stem = "01 - Intro";
  full.order = 1;
  // Mixes a tab, quotes, a control byte and a multi-byte sequence, so the expected output shows
  // which characters get escaped and which pass through unchanged.
  full.title = "Tab\there \"q\" \x1b \xC3\xA9/";
  full.mp4 = "/srv/Videos/Talks/Chan/01 - Intro.mp4";
  full.txt = "/srv/Videos/Talks/Chan/01 - Intro.txt";
  full.srt = "/srv/Videos/Talks/Chan/01 - Intro.en.srt";
  // Milliseconds since the epoch, written in the output as a plain integer.
  full.added = 1700000000123;
  Video bare;
  bare.stem = "x";
  bare.title = "x";
  lib.categories.push_back(
      Category{"Talks", {Channel{"Chan", {full}, {Playlist{"P/Q", {bare}}}}, Channel{"Empty", {}, {}}}});
  lib.warnings.push_back("cannot read /srv/Videos/x: Permission denied (os error 13)");
  return lib;
}

TEST(CacheFileJson, WritesTheExactBytes) {
  const auto bytes = encode_cache_file(sample_library());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            "{\"version\":5,\"library\":{\"root\":\"/srv/Videos\",\"categories\":[{\"name\":\"Talks\",\"channels\":["
            "{\"name\":\"Chan\",\"videos\":[{\"stem\":\"01 - Intro\",\"order\":1,"
            "\"title\":\"Tab\\there \\\"q\\\" \\u001b \xC3\xA9/\","
            "\"mp4\":\"/srv/Videos/Talks/Chan/01 - Intro.mp4\",\"txt\":\"/srv/Videos/Talks/Chan/01 - Intro.txt\","
            "\"srt\":\"/srv/Videos/Talks/Chan/01 - Intro.en.srt\",\"added\":1700000000123}],"
            "\"playlists\":[{\"name\":\"P/Q\",\"videos\":[{\"stem\":\"x\",\"order\":null,\"title\":\"x\","
            "\"mp4\":null,\"txt\":null,\"srt\":null,\"added\":null}]}]},"
            "{\"name\":\"Empty\",\"videos\":[],\"playlists\":[]}]}],"
            "\"warnings\":[\"cannot read /srv/Videos/x: Permission denied (os error 13)\"]}}");
  const auto back = decode_cache_file(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->version, 5u);
  // Decoding the encoded bytes must give back a library equal to a freshly built one.
  EXPECT_EQ(back->library, sample_library());
  // An empty library still writes empty categories and warnings arrays.
  EXPECT_EQ(*encode_cache_file(Library{"/r", {}, {}}),
            "{\"version\":5,\"library\":{\"root\":\"/r\",\"categories\":[],\"warnings\":[]}}");
}

TEST(IndexFileJson, WritesTheExactBytes) {
  // Backslashes in Windows-style paths must come out doubled.
  SubtitleIndex index{"D:\\Videos", {Doc{"D:\\Videos\\Talks\\Channel A\\Intro.en.srt",
                                         {Passage{0, "Hello and welcome"}, Passage{61000, "Next part"}}}}};
  const auto bytes = encode_index_file(index);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            "{\"version\":1,\"index\":{\"root\":\"D:\\\\Videos\",\"docs\":[{\"srt\":"
            "\"D:\\\\Videos\\\\Talks\\\\Channel A\\\\Intro.en.srt\",\"passages\":[{\"start_ms\":0,\"text\":"
            "\"Hello and welcome\"},{\"start_ms\":61000,\"text\":\"Next part\"}]}]}}");
  const auto back = decode_index_file(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->index, index);
}

// A path byte that is not valid UTF-8 makes encoding fail with a fixed message instead of writing
// altered text. The index encoder fails the same way.
TEST(ArchiveJson, PathsThatAreNotUnicodeStopTheEncoding) {
  Library lib{"/r\xFF", {}, {}};
  const auto e = encode_cache_file(lib);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "path contains invalid UTF-8 characters");
  SubtitleIndex index{"/r", {Doc{"/r/\xFF.srt", {}}}};
  EXPECT_FALSE(encode_index_file(index).ok());
}

// Wraps the given members as the single video of an otherwise valid cache file, so each case below
// varies only that record.
std::string video_file(std::string_view video_members) {
  return "{\"version\":5,\"library\":{\"root\":\"/r\",\"categories\":[{\"name\":\"C\",\"channels\":[{\"name\":\"H\","
         "\"videos\":[{" + std::string(video_members) + "}],\"playlists\":[]}]}],\"warnings\":[]}}";
}

TEST(ArchiveJson, ReaderAcceptsAndRejects) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string base = "\"stem\":\"s\",\"title\":\"t\"";
  // order fits in 32 bits and added in 64 bits, and one past either fails. Numbers must be plain
  // non-negative integers with no leading zero and no quotes. Unknown members of any JSON shape
  // are skipped but must still parse. stem must appear exactly once and not as null, though key
  // order is free. A surrogate pair escape passes but a lone half does not, and neither does a raw
  // tab. version must be an integer, and 4 is read too. Outer whitespace is allowed; trailing
  // text, leading bytes, missing warnings and empty input are not.
  const Case cases[] = {
      {video_file(base), true},
      {video_file(base + ",\"order\":null"), true},
      {video_file(base + ",\"order\":4294967295,\"added\":18446744073709551615"), true},
      {video_file(base + ",\"order\":4294967296"), false},
      {video_file(base + ",\"added\":18446744073709551616"), false},
      {video_file(base + ",\"order\":1.0"), false},
      {video_file(base + ",\"order\":-1"), false},
      {video_file(base + ",\"order\":01"), false},
      {video_file(base + ",\"order\":\"1\""), false},
      {video_file(base + ",\"new\":{\"a\":[1,2.5e3,true,null,\"x\"]}"), true},
      {video_file(base + ",\"new\":{\"a\":[1,}"), false},
      {video_file(base + ",\"title\":\"again\""), false},
      {video_file("\"title\":\"t\""), false},
      {video_file("\"stem\":null,\"title\":\"t\""), false},
      {video_file("\"title\":\"t\",\"stem\":\"s\""), true},
      {video_file(base + ",\"mp4\":5"), false},
      {video_file(base + ",\"srt\":\"\\ud83d\\ude00\""), true},
      {video_file(base + ",\"srt\":\"\\ud83d\""), false},
      {video_file(base + ",\"srt\":\"a\tb\""), false},
      {"{\"version\":5.0,\"library\":{\"root\":\"/r\",\"categories\":[],\"warnings\":[]}}", false},
      {"{\"version\":5e0,\"library\":{\"root\":\"/r\",\"categories\":[],\"warnings\":[]}}", false},
      {"{\"version\":-5,\"library\":{\"root\":\"/r\",\"categories\":[],\"warnings\":[]}}", false},
      {"{\"version\":4,\"library\":{\"root\":\"/r\",\"categories\":[],\"warnings\":[]}}", true},
      {" \r\n{ \"version\" : 5 ,\n  \"library\" : {\"root\":\"/r\", \"categories\": [ ], \"warnings\":[]} }\n\t", true},
      {"{\"version\":5,\"library\":{\"root\":\"/r\",\"categories\":[],\"warnings\":[]}}x", false},
      {"\xEF\xBB\xBF{\"version\":5,\"library\":{\"root\":\"/r\",\"categories\":[],\"warnings\":[]}}", false},
      {"{\"version\":5,\"library\":{\"root\":\"/r\",\"categories\":[]}}", false},
      {"{\"version\":5,\"library\":[\"/r\",[],[]]}", false},
      {"{\"version\":5,\"library\":{\"root\":\"/r\xFF\",\"categories\":[],\"warnings\":[]}}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = decode_cache_file(c.text);
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message);
  }
  // An order given as null decodes to an empty optional.
  const auto read = decode_cache_file(video_file("\"title\":\"t\",\"stem\":\"s\",\"order\":null"));
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->library.categories[0].channels[0].videos[0].order);
}

TEST(ArchiveJson, NestingIsBounded) {
  // Builds depth opening brackets followed by as many closing ones inside an unknown member, so
  // only the depth limit is being tested.
  auto nested = [](int depth) {
    std::string v = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    return "{\"version\":1,\"extra\":" + v + ",\"index\":{\"root\":\"/r\",\"docs\":[]}}";
  };
  // 126 nested arrays under the top-level object pass and 127 fail, which pins the limit at this
  // boundary.
  EXPECT_TRUE(decode_index_file(nested(126)).ok());
  EXPECT_FALSE(decode_index_file(nested(127)).ok());
  // A long run of unclosed brackets must be rejected.
  EXPECT_FALSE(decode_index_file(std::string(100000, '[')).ok());
}

TEST(ArchiveJson, IndexReaderChecksItsRecords) {
  // Members may come in any order, start_ms takes the full 64-bit range, and a version other than
  // 1 is still read.
  EXPECT_TRUE(decode_index_file("{\"index\":{\"docs\":[{\"passages\":[{\"text\":\"a\",\"start_ms\":18446744073709551615}],"
                                "\"srt\":\"/a.srt\"}],\"root\":\"/r\"},\"version\":7}").ok());
  // A passage without text is rejected, and so is a file without an index object.
  EXPECT_FALSE(decode_index_file("{\"version\":1,\"index\":{\"root\":\"/r\",\"docs\":[{\"srt\":\"/a\",\"passages\":"
                                 "[{\"start_ms\":1}]}]}}").ok());
  EXPECT_FALSE(decode_index_file("{\"version\":1}").ok());
}

}  // namespace
}  // namespace archive
