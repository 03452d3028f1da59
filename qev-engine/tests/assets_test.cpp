/*
 * Tests how `asset:` URLs are checked and answered through the resource request path. An in-memory
 * asset host records every load and can name fallback addresses. The cases cover path checks, the
 * head, chunk and end event sequence, refusals delivered as error events, cancellation and
 * replacement by request id, and fallbacks that are fetched over the network but presented as the
 * asset.
 */
#include <gtest/gtest.h>

#include <map>

#include "qev-engine/src/assets.h"
#include "qev-engine/tests/resource_support.h"

namespace qev_engine {
namespace {

using testing::error_of;
using testing::event_of;
using testing::get;
using testing::Harness;

struct Files : AssetHost {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> fallbacks;
  mutable std::vector<std::string> loaded;
  mutable std::mutex m;
  // Records each requested address under the lock. An address absent from `files` fails with "no
  // such file", the text the refusal test expects.
  winlayer::Result<Bytes, std::string> load(const std::string& url) const override {
    std::lock_guard lk(m);
    loaded.push_back(url);
    auto it = files.find(url);
    if (it == files.end()) return winlayer::err(std::string("no such file"));
    return Bytes(it->second.begin(), it->second.end());
  }
  std::optional<std::string> fallback_url(const std::string& url) const override {
    auto it = fallbacks.find(url);
    if (it == fallbacks.end()) return std::nullopt;
    return it->second;
  }
};

TEST(AssetUrls, PathChecks) {
  struct Case {
    const char* url;
    bool ok;
  };
  // Rejected: no path, no leading slash, a host, empty segments, a trailing slash, dot segments
  // (also percent-encoded in either case), encoded slash, backslash, NUL or colon, and a drive
  // letter. Accepted: ".." inside a name and an upper-case scheme.
  const Case cases[] = {
      {"asset:", false},         {"asset:x", false},         {"asset://host/x", false},
      {"asset:/a//b", false},    {"asset:/a/", false},       {"asset:/", false},
      {"asset:/a/../b", false},  {"asset:/a/%2E%2e/b", false}, {"asset:/%2e", false},
      {"asset:/a/./b", false},   {"asset:/a%2Fb", false},    {"asset:/a%5cb", false},
      {"asset:/a%00b", false},   {"asset:/C:/x", false},     {"asset:/a\\b", false},
      {"asset:/a%3Ab", false},   {"asset:/a/..b", true},     {"asset:/a/b.c", true},
      {"ASSET:/x", true},        {"asset:/fonts/Inter.ttf", true},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_ok(c.url), c.ok) << c.url;
  // The explicit length 10 keeps the embedded NUL in the string.
  EXPECT_FALSE(asset_path_ok(std::string("asset:/a\0b", 10)));
}

struct AssetRequests : ::testing::Test {
  Harness h;
  std::shared_ptr<Files> files = std::make_shared<Files>();
  void SetUp() override {
    // "{\"x\":1}" is 7 bytes, which is the content-length and chunk size checked below.
    files->files = {{"asset:/a.json", "{\"x\":1}"}, {"asset:/empty.txt", ""}, {"ASSET:/up.txt", "up"}};
    h.engine.assets = files;
  }
};

TEST_F(AssetRequests, GetAnswersHeadChunkEnd) {
  EXPECT_FALSE(start_resource_request(h.engine, RequestOrigin::Node, 5, get("asset:/a.json")));
  // The request stays pending until its events are drained.
  EXPECT_EQ(h.engine.pending_requests.size(), 1u);
  auto out = h.drain();
  ASSERT_EQ(out.size(), 3u);
  const auto& head = std::get<ResponseHead>(event_of(out[0].second));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.status_text, "OK");
  EXPECT_EQ(head.url, "asset:/a.json");
  EXPECT_FALSE(head.redirected);
  // The content type follows the ".json" extension.
  EXPECT_EQ(head.headers, (HeaderList{{"content-length", "7"}, {"content-type", "application/json"}}));
  EXPECT_EQ(std::get<ResourceChunk>(event_of(out[1].second)).bytes.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<ResourceEnd>(event_of(out[2].second)));
  EXPECT_TRUE(h.engine.pending_requests.empty());
  // Asset loads never start a network request.
  EXPECT_TRUE(h.net->started.empty());
}

TEST_F(AssetRequests, HeadAndEmptyFilesHaveNoChunk) {
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("asset:/a.json", "HEAD"));
  (void)start_resource_request(h.engine, RequestOrigin::Script, 2, get("asset:/empty.txt"));
  auto out = h.drain();
  ASSERT_EQ(out.size(), 4u);
  // Events 0 and 2 are heads, each followed directly by its end with no chunk. The HEAD request
  // still reports the file's length of 7.
  for (std::size_t i : {0u, 2u}) {
    auto& head = std::get<ResponseHead>(event_of(out[i].second));
    // `first` is the request id, so the check holds whichever request answered first.
    EXPECT_EQ(head.headers[0].second, out[i].first == 1 ? "7" : "0");
    EXPECT_TRUE(std::holds_alternative<ResourceEnd>(event_of(out[i + 1].second)));
  }
}

TEST_F(AssetRequests, UpperCaseSchemeReachesTheHostUnchanged) {
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("ASSET:/up.txt"));
  auto out = h.drain();
  ASSERT_EQ(out.size(), 3u);
  // The host receives the URL with its scheme case unchanged.
  EXPECT_EQ(files->loaded, std::vector<std::string>{"ASSET:/up.txt"});
}

TEST_F(AssetRequests, RefusalsAnswerAsErrorEvents) {
  struct Case {
    const char* method;
    const char* url;
    const char* text;
  };
  // Path refusals, a method other than exactly "GET" (lower case included), and the host's own
  // error text passed through as it is.
  const Case cases[] = {
      {"GET", "asset:/a/../b", "asset:/a/../b: bundled files are named by a path inside the app's files"},
      {"GET", "asset:x", "asset:x: bundled files are named by a path inside the app's files"},
      {"POST", "asset:/a.json", "POST asset:/a.json: bundled files are read with GET"},
      {"get", "asset:/a.json", "get asset:/a.json: bundled files are read with GET"},
      {"GET", "asset:/missing", "no such file"},
  };
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    (void)start_resource_request(h.engine, RequestOrigin::Script, ++id, get(c.url, c.method));
    auto out = h.drain();
    ASSERT_EQ(out.size(), 1u) << c.url;
    EXPECT_EQ(error_of(out[0].second), c.text);
  }
  EXPECT_TRUE(h.engine.pending_requests.empty());
  // Refused requests still count in `request_serial`: five requests, five serial numbers.
  EXPECT_EQ(h.engine.request_serial, id);
}

TEST_F(AssetRequests, NoAssetHost) {
  h.engine.assets.reset();
  (void)start_resource_request(h.engine, RequestOrigin::Node, 3, get("asset:/a.json"));
  auto out = h.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(error_of(out[0].second), "this host cannot load assets");
  EXPECT_TRUE(h.engine.pending_requests.empty());
}

TEST_F(AssetRequests, CancelledOrReplacedLoadDeliversNothing) {
  h.engine.net.reset();  // also without a network stack the table decides
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("asset:/a.json"));
  // A cancel before draining means the load's events are never delivered.
  cancel_resource_request(h.engine, RequestOrigin::Script, 1);
  EXPECT_TRUE(h.drain().empty());

  (void)start_resource_request(h.engine, RequestOrigin::Script, 2, get("asset:/a.json"));
  (void)start_resource_request(h.engine, RequestOrigin::Script, 2, get("asset:/empty.txt"));
  auto out = h.drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<ResponseHead>(event_of(out[0].second)).url, "asset:/empty.txt");
}

TEST_F(AssetRequests, FallbackAddressIsPresentedAsTheAsset) {
  files->fallbacks["asset:/remote.png"] = "https://cdn.test/remote.png";
  files->fallbacks["asset:/gone.png"] = "https://cdn.test/gone.png";
  // Grants are limited to an unrelated host, yet both fallback loads still start.
  h.restrict_to({"nothing.test"});  // the fallback is not checked against the grants
  (void)start_resource_request(h.engine, RequestOrigin::Node, 1, get("asset:/remote.png"));
  (void)start_resource_request(h.engine, RequestOrigin::Node, 2, get("asset:/gone.png"));
  h.drain();
  ASSERT_EQ(h.net->started.size(), 2u);
  // The loads finish in either order.
  std::size_t remote = h.net->started[0].request.url == "https://cdn.test/remote.png" ? 0 : 1;
  EXPECT_EQ(h.net->started[1 - remote].request.url, "https://cdn.test/gone.png");

  ResponseHead ok;
  ok.status = 200;
  ok.url = "https://cdn.test/remote.png";
  ok.redirected = true;
  h.net->started[remote].sink->send(ok);
  ResponseHead missing;
  missing.status = 404;
  h.net->started[1 - remote].sink->send(missing);
  auto out = h.drain();
  ASSERT_EQ(out.size(), 2u);
  const auto& head = std::get<ResponseHead>(event_of(out[0].second));
  // The head names the asset, not the fallback, and is not marked redirected even though the
  // network answer was. Its headers carry only the type taken from ".png".
  EXPECT_EQ(head.url, "asset:/remote.png");
  EXPECT_FALSE(head.redirected);
  EXPECT_EQ(head.headers, (HeaderList{{"content-type", "image/png"}}));
  // A 404 from the fallback becomes an error event that names the asset.
  EXPECT_EQ(error_of(out[1].second), "asset:/gone.png: HTTP 404");
  // The failed network load is cancelled exactly once.
  EXPECT_EQ(h.net->started[1 - remote].log->calls, std::vector<std::string>{"cancel"});
}

}  // namespace
}  // namespace qev_engine
