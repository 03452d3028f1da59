/*
 * Tests the process-wide blob: address registry: the address format, lookup until revocation,
 * rejection of near-miss addresses, and the value host forwarding to the registry. Each test
 * revokes what it registered, because entries outlive the test.
 */
#include "qev-js/src/web/blob_url.h"

#include <gtest/gtest.h>

#include <regex>

#include "qev-js/tests/support.h"

namespace qev_js::web {
namespace {

// The data covers all of `text`, from byte 0 to its byte count.
BlobData blob_of(const std::string& text, std::string type = "text/plain") {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
  return BlobData{std::move(type), bytes, 0, bytes->size()};
}

TEST(BlobUrls, RegisteredAddressesAnswerUntilRevoked) {
  auto url = blob_url_register(blob_of("hello"), "app://main");
  ASSERT_TRUE(url);
  // The address ends in a lowercase version-4 UUID: a 4 opens the third group, and 8, 9, a or b
  // opens the fourth.
  EXPECT_TRUE(std::regex_match(
      *url, std::regex("blob:app://main/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *url;
  auto found = blob_url_lookup(*url);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->type, "text/plain");
  EXPECT_EQ(std::string(found->bytes->begin(), found->bytes->end()), "hello");

  auto other = blob_url_register(blob_of("x"), "");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->rfind("blob:null/", 0), 0u) << *other;
  EXPECT_NE(*other, *url);

  EXPECT_TRUE(blob_url_revoke(*url));
  EXPECT_FALSE(blob_url_revoke(*url));
  EXPECT_FALSE(blob_url_lookup(*url));
  EXPECT_TRUE(blob_url_lookup(*other));
  blob_url_revoke(*other);
}

TEST(BlobUrls, OnlyRegisteredBlobAddressesAnswer) {
  auto url = blob_url_register(blob_of("data"), "o");
  ASSERT_TRUE(url);
  // Each near miss fails: the scheme in a different case, a missing last character, and an added
  // fragment.
  std::string cases[] = {"", "blob", "blob:", "Blob:" + url->substr(5), "http://x/y", url->substr(0, url->size() - 1),
                         *url + "#frag"};
  for (const auto& text : cases) EXPECT_FALSE(blob_url_lookup(text)) << text;
  blob_url_revoke(*url);
}

TEST(BlobUrls, TheValueHostForwardsToTheRegistryAndSharesTheBytes) {
  BlobData data = blob_of("0123456789");
  data.start = 2;
  data.end = 5;
  auto url = blob_url_register(data, "o");
  ASSERT_TRUE(url);
  auto host = testing::make_host();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    QuickJsValueHost values{ctx};
    auto found = values.blob_url_data(*url);
    ASSERT_TRUE(found);
    // The pointer itself matches, so the lookup hands out the registered byte buffer. The size is
    // end minus start, 5 - 2 = 3.
    EXPECT_EQ(found->bytes, data.bytes);
    EXPECT_EQ(found->size(), 3u);
    EXPECT_FALSE(values.blob_url_data("blob:o/unknown"));
    EXPECT_FALSE(values.exception_pending);
  });
  blob_url_revoke(*url);
}

}  // namespace
}  // namespace qev_js::web
