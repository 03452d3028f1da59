// Stack texts rewritten through the bundle's source maps.
#include <gtest/gtest.h>

#include "qev-engine/src/source_map.h"

namespace {

using namespace qev_engine;

// Line 1 from src/app.ts 1:1; line 2 unmapped; line 3 from 3:1 at column 1 and from 3:5 at
// column 5 onwards.
constexpr const char* kMap = R"({"version":3,"sources":["app.ts"],"sourceRoot":"src","mappings":"AAAA;;AAEA,IAAI"})";

std::shared_ptr<const std::string> text(const char* s) { return std::make_shared<const std::string>(s); }

TEST(SourceMap, PositionsOfMappedFilesAreRewritten) {
  Symbolicator s;
  s.add("bundle.js", text(kMap));
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Error: boom\n    at f (bundle.js:1)\n", "Error: boom\n    at f (src/app.ts:1)\n"},
      {"at bundle.js:3:5", "at src/app.ts:3:5"},
      {"at bundle.js:3:7", "at src/app.ts:3:5"},
      {"at bundle.js:3:2", "at src/app.ts:3:1"},
      {"at bundle.js:3:0", "at src/app.ts:3:1"},
      {"two: bundle.js:1 and bundle.js:3:9.", "two: src/app.ts:1 and src/app.ts:3:5."},
      {"at bundle.js:2", "at bundle.js:2"},          // a line without mappings
      {"at bundle.js:99", "at bundle.js:99"},        // past the map's lines
      {"at bundle.js:0", "at bundle.js:0"},          // lines count from 1
      {"at bundle.js:", "at bundle.js:"},            // no position
      {"at mybundle.js:1", "at mybundle.js:1"},      // another file's name ending the same way
      {"at other.js:1", "at other.js:1"},
      {"at bundle.js#2:3:5", "at src/app.ts:3:5"},   // a copy swapped in by a hot update
      {"at bundle.js#:1", "at bundle.js#:1"},
      {"at bundle.js:99999999999", "at bundle.js:99999999999"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(s.symbolicate(c.in), c.out) << c.in;
}

TEST(SourceMap, UnusableMapsAndMissingProvidersLeaveTheText) {
  Symbolicator none;
  EXPECT_EQ(none.symbolicate("at bundle.js:1"), "at bundle.js:1");
  for (const char* broken : {"not json", R"({"version":2,"sources":[],"mappings":""})",
                             R"({"version":3,"sources":["a"],"mappings":"A!AA"})",
                             R"({"version":3,"sources":["a"],"mappings":"ACAA"})",  // source 1 of 1
                             R"({"version":3,"sources":["a"],"mappings":"AAAD"})",  // column -1
                             R"({"version":3,"sources":["a"],"mappings":"AA"})",
                             R"({"version":3,"sources":["a"],"mappings":"g////////H"})"}) {
    Symbolicator s;
    s.add("bundle.js", text(broken));
    EXPECT_EQ(s.symbolicate("at bundle.js:1"), "at bundle.js:1") << broken;
  }
}

TEST(SourceMap, TheLatestMapOfAFileWins) {
  Symbolicator s;
  s.add("bundle.js", text(kMap));
  s.add("page.js", text(R"({"version":3,"sources":["page.ts"],"mappings":"AAIA"})"));
  s.add("bundle.js", text(R"({"version":3,"sources":["new.ts"],"mappings":"AAQA"})"));
  EXPECT_EQ(s.symbolicate("bundle.js:1 page.js:1"), "new.ts:9 page.ts:5");
}

TEST(SourceMap, SegmentsWithoutASourceEndTheMappedText) {
  // Column 1 from a.ts 1:1, columns 4 on generated code without a source.
  auto map = parse_source_map(R"({"version":3,"sources":["a.ts"],"mappings":"AAAA,G"})");
  ASSERT_TRUE(map);
  auto at = original_position(*map, 1, 2);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->source, "a.ts");
  EXPECT_FALSE(original_position(*map, 1, 5));
  EXPECT_TRUE(original_position(*map, 1, std::nullopt));
}

}  // namespace
