/*
 * Tests the capability checks that decide what a policy allows: network requests, resources,
 * websockets, webviews, sockets, opening URLs, host functions, flags, redirects and filesystem
 * paths. Most policies come from manifest JSON parsed through policy_of with no restriction;
 * access_policy_default grants everything. Tables pair a policy and an input with the expected
 * answer. The filesystem tests build a real temporary tree with a symlink escaping the granted
 * root and a dangling symlink, so path resolution runs against the disk.
 */
#include "qev-core/src/access/checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qev-core/src/access/paths.h"

namespace qev_core::access {
namespace {

// A parse failure is recorded as a test failure, but an empty-capability policy is still returned.
// The calling test then keeps running and its checks fail, instead of it aborting on value().
AccessPolicy policy_of(const char* manifest) {
  auto c = parse_capability_file(manifest);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return AccessPolicy{c.ok() ? c.value() : Capabilities{}, std::nullopt};
}

TEST(CapabilityChecks, NetworkRequests) {
  AccessPolicy hosts = policy_of(R"({"network": {"hosts": ["api.example.com", "*.cdn.example"]}})");
  // One rule: GET only, port 443, paths from /docs.
  AccessPolicy rule = policy_of(R"({"network": {"http": [
      {"host": "example.com", "methods": "GET", "port": 443, "pathPrefix": "/docs"}]}})");
  // `paths` names exact paths and `pathPrefix` names prefixes. So a.example admits only /a, while
  // b.example admits /a or anything under /b/.
  AccessPolicy paths = policy_of(R"({"network": {"http": [
      {"host": "a.example", "paths": "/a"}, {"host": "b.example", "paths": "/a", "pathPrefix": "/b/"}]}})");
  // Grants everything. It shows that only web schemes pass even so: ftp is refused and wss is
  // allowed.
  AccessPolicy all = access_policy_default();
  struct Case {
    const AccessPolicy* policy;
    const char* method;
    const char* url;
    bool allowed;
  };
  // For hosts, names compare case-insensitively and ignore a trailing dot and the port.
  // `*.cdn.example` matches subdomains at any depth but not cdn.example itself. A backslash ends
  // the authority, the last `@` ends userinfo, an encoded dot stays inside the host name, and
  // `https:` without `//` still parses. asset: URLs pass. For the rule, methods compare
  // case-insensitively, and a prefix must end at a `/` or the query (so /docsx fails). With no
  // schemes given, https and wss pass but http does not, and the port and method must match.
  const Case cases[] = {
      {&hosts, "POST", "https://API.Example.COM./data?x", true},
      {&hosts, "GET", "https://api.example.com:8443/", true},
      {&hosts, "GET", "https://x.cdn.example/", true},
      {&hosts, "GET", "https://a.b.cdn.example/", true},
      {&hosts, "GET", "https://cdn.example/", false},
      {&hosts, "GET", "https://evil.com/api.example.com", false},
      // The checked host is the one the request reaches.
      {&hosts, "GET", "https://api.example.com\\@evil.com/", true},
      {&hosts, "GET", "https://evil.com\\@api.example.com/", false},
      {&hosts, "GET", "https://user:pw@x@api.example.com:1/", true},
      {&hosts, "GET", "https://api.example.com%2eevil.com/", false},
      {&hosts, "GET", "https:api.example.com/x", true},
      {&hosts, "GET", "ftp://api.example.com/", false},
      {&hosts, "GET", "file:///etc/passwd", false},
      {&hosts, "GET", "not a url", false},
      {&all, "GET", "ftp://example.com/", false},
      {&all, "DELETE", "wss://any.where/", true},
      {&hosts, "GET", "asset:/app/logo.png", true},
      {&rule, "GET", "https://example.com/docs", true},
      {&rule, "get", "https://example.com/docs/a", true},
      {&rule, "GET", "https://example.com/docs?q", true},
      {&rule, "GET", "https://example.com/docsx", false},
      {&rule, "GET", "http://example.com/docs", false},
      {&rule, "GET", "wss://example.com/docs", true},
      {&rule, "POST", "https://example.com/docs", false},
      {&rule, "GET", "https://example.com:444/docs", false},
      // Dot segments are resolved before the path is compared.
      {&rule, "GET", "https://example.com/docs/../admin", false},
      {&rule, "GET", "https://example.com/docs/%2e%2e/admin", false},
      {&paths, "GET", "https://a.example/a", true},
      {&paths, "GET", "https://a.example/a/b", false},
      {&paths, "GET", "https://b.example/a", true},
      {&paths, "GET", "https://b.example/b/x", true},
      {&paths, "GET", "https://b.example/bx", false},
  };
  // The method and URL are streamed into the failure message so the failing row can be found.
  for (const auto& c : cases)
    EXPECT_EQ(access_allows_request(*c.policy, c.method, c.url), c.allowed) << c.method << " " << c.url;
}

// The manifest grants every host, every host function and the clipboard, while the restriction
// grants only a.example. Each check needs both to allow, so the host function and the clipboard
// are refused and the policy is no longer unrestricted.
TEST(CapabilityChecks, RestrictionMustAllowToo) {
  AccessPolicy p = policy_of(R"({"network": {"hosts": ["*"]}, "host": ["*"], "clipboard": true})");
  p.restriction = parse_capability_file(R"({"network": {"hosts": ["a.example"]}})").value();
  EXPECT_TRUE(access_allows_request(p, "GET", "https://a.example/"));
  EXPECT_FALSE(access_allows_request(p, "GET", "https://b.example/"));
  EXPECT_FALSE(access_allows_host_function(p, "app.save"));
  EXPECT_FALSE(access_allows_clipboard(p));
  EXPECT_FALSE(access_is_unrestricted(p));
}

// A policy with no grants still admits relative paths, asset:, data: and blob: URLs.
TEST(CapabilityChecks, ResourcesWebSocketsAndWebViews) {
  AccessPolicy none = policy_of("{}");
  for (const char* u : {"images/logo.png", "/images/logo.png", "../logo.png?v=1", "asset:logo.png", "data:image/png;base64,AAAA", "blob:x"})
    EXPECT_TRUE(access_allows_resource(none, u)) << u;
  // These are refused: absolute web URLs (with or without `//`), file: URLs, and anything starting
  // with two slashes in any mix of `/` and `\\`, since these would name another host.
  for (const char* u : {"https://example.com/x.png", "https:example.com/x.png", "file:/etc/passwd",
                        "//evil.example/x.png", "\\\\evil.example\\x.png", "/\\evil.example/x"})
    EXPECT_FALSE(access_allows_resource(none, u)) << u;

  // WebSocket URLs are checked against the network grants. The hosts list admits ws on h.example,
  // the rule admits only wss on w.example, and an https URL is not a websocket URL.
  AccessPolicy http = policy_of(R"({"network": {"hosts": ["h.example"], "http": [
      {"host": "w.example", "schemes": "wss"}]}, "webview": {"hosts": ["*.site.example"]}})");
  EXPECT_TRUE(access_allows_websocket_url(http, "ws://h.example/socket"));
  EXPECT_TRUE(access_allows_websocket_url(http, "wss://w.example/"));
  EXPECT_FALSE(access_allows_websocket_url(http, "ws://w.example/"));
  EXPECT_FALSE(access_allows_websocket_url(http, "https://h.example/"));

  // A webview section grants webviews but not input unless it is set.
  EXPECT_TRUE(access_allows_webview(http));
  EXPECT_FALSE(access_allows_webview_input(http));
  // about:blank still needs the webview grant. Webview hosts accept any port, do not match the
  // bare parent domain, and refuse the ws scheme.
  EXPECT_TRUE(access_allows_webview_url(http, "about:blank"));
  EXPECT_TRUE(access_allows_webview_url(http, "https://a.site.example:9/p"));
  EXPECT_FALSE(access_allows_webview_url(http, "https://site.example/"));
  EXPECT_FALSE(access_allows_webview_url(http, "ws://a.site.example/"));
  EXPECT_FALSE(access_allows_webview_url(none, "about:blank"));
  EXPECT_FALSE(access_allows_webview(none));
}

TEST(CapabilityChecks, SocketsSchemesHostFunctionsAndFlags) {
  AccessPolicy p = policy_of(R"({"network": {"sockets": ["[::1]:22", "localhost:8080"]},
                    "openUrl": {"schemes": ["mailto"]}, "host": ["app.*", "exact"],
                    "statusBar": true, "speech": true})");
  // The socket host matches with or without IPv6 brackets, case-insensitively and ignoring a
  // trailing dot. The port must be exact, and empty hosts or hosts containing `@` are refused.
  EXPECT_TRUE(access_allows_socket(p, "[::1]", 22));
  EXPECT_TRUE(access_allows_socket(p, "::1", 22));
  EXPECT_FALSE(access_allows_socket(p, "::1", 23));
  EXPECT_TRUE(access_allows_socket(p, "LOCALHOST.", 8080));
  EXPECT_FALSE(access_allows_socket(p, "localhost@x", 8080));
  EXPECT_FALSE(access_allows_socket(p, "", 8080));

  // Schemes compare case-insensitively and text with no scheme is refused. `openUrl: true` admits
  // any scheme, and with no openUrl grant nothing opens.
  EXPECT_TRUE(access_allows_open_url(p, "MAILTO:someone"));
  EXPECT_FALSE(access_allows_open_url(p, "https://example.com"));
  EXPECT_FALSE(access_allows_open_url(p, "no scheme"));
  AccessPolicy any = policy_of(R"({"openUrl": true})");
  EXPECT_TRUE(access_allows_open_url(any, "x-custom:thing"));
  EXPECT_FALSE(access_allows_open_url(policy_of("{}"), "https://example.com"));

  // `app.*` matches any name starting with `app.`, including `app.` itself, while exact names
  // compare case-sensitively.
  EXPECT_TRUE(access_allows_host_function(p, "app.save"));
  EXPECT_TRUE(access_allows_host_function(p, "app."));
  EXPECT_FALSE(access_allows_host_function(p, "ap"));
  EXPECT_TRUE(access_allows_host_function(p, "exact"));
  EXPECT_FALSE(access_allows_host_function(p, "Exact"));
  // Valid names use letters, digits and `_ . : -`. They may not contain `..`, be empty, or be
  // longer than 128 characters (129 is refused).
  EXPECT_TRUE(is_valid_host_function_name("ns:fn_1.a-b"));
  EXPECT_FALSE(is_valid_host_function_name("a..b"));
  EXPECT_FALSE(is_valid_host_function_name(""));
  EXPECT_FALSE(is_valid_host_function_name(std::string(129, 'a')));

  // Flags follow the manifest booleans. access_is_unrestricted holds for the default policy but
  // not for this partial grant.
  EXPECT_TRUE(access_allows_status_bar(p));
  EXPECT_TRUE(access_allows_speech(p));
  EXPECT_FALSE(access_allows_clipboard(p));
  EXPECT_FALSE(access_allows_picker(p));
  EXPECT_TRUE(access_is_unrestricted(access_policy_default()));
  EXPECT_FALSE(access_is_unrestricted(p));
}

// check_redirect resolves the Location against the base URL, requires http(s) and a granted host,
// and returns the resolved URL.
TEST(CapabilityChecks, Redirects) {
  AccessPolicy p = policy_of(R"({"network": {"hosts": ["a.example", "cdn.example"]}})");
  struct Case {
    const char* base;
    const char* location;
    const char* target;  // null: the error below
    const char* error;
  };
  // Covers resolving `..` segments, a scheme-relative host and a new absolute path and query.
  // Errors quote the resolved URL, so a backslash shows up as `/` and the reached host
  // evil.example is the one refused.
  const Case cases[] = {
      {"https://a.example/x/y?q", "../z", "https://a.example/z", nullptr},
      {"https://a.example/x/y?q", "//cdn.example/p", "https://cdn.example/p", nullptr},
      {"https://a.example/x/y?q", "/p?r", "https://a.example/p?r", nullptr},
      {"https://a.example/x/y?q", "ftp://h/", nullptr, "redirect to `ftp://h/` is not an http(s) URL"},
      {"https://a.example/", "https://evil.example/",
       nullptr, "redirect to `https://evil.example/` is not granted by capabilities.network"},
      {"https://a.example/", "//evil.example\\@a.example/", nullptr,
       "redirect to `https://evil.example/@a.example/` is not granted by capabilities.network"},
  };
  for (const auto& c : cases) {
    auto r = check_redirect(p, c.base, c.location);
    if (c.target) {
      ASSERT_TRUE(r.ok()) << c.location << ": " << r.error();
      EXPECT_EQ(r.value(), c.target);
    } else {
      ASSERT_FALSE(r.ok()) << c.location;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Under the default policy any http(s) redirect passes unchanged.
  EXPECT_EQ(check_redirect(access_policy_default(), "https://a/", "https://anywhere/").value(),
            "https://anywhere/");
  EXPECT_EQ(resolve_redirect_location("not a url", "https://x/"), "https://x/");
}

// Each test gets a fresh root holding data/docs, admin and home. docs/out is a directory symlink
// leading into admin, and docs/dangling points at a file that does not exist.
class FsGrants : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qev-fs-XXXXXX";
    // canonical resolves any symlink in the temporary path, so expected paths built from root
    // equal the resolved results.
    root = std::filesystem::canonical(mkdtemp(tmpl));
    std::filesystem::create_directories(root / "data" / "docs");
    std::filesystem::create_directories(root / "admin");
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directory_symlink(root / "admin", root / "data" / "docs" / "out");
    std::filesystem::create_symlink(root / "admin" / "missing", root / "data" / "docs" / "dangling");
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

// Read roots are ${homeDir}/notes and docs, and the write root is docs. The anchors give plugin
// and home directories, and data is what ${dataDir} expands to.
TEST_F(FsGrants, PathsAreResolvedBeforeTheyAreCompared) {
  std::string docs = (root / "data" / "docs").string();
  auto caps = parse_capability_file(
      "{\"fs\": {\"read\": [\"${homeDir}/notes\", \"" + docs + "\"], \"write\": [\"" + docs + "\"]}}");
  ASSERT_TRUE(caps.ok()) << caps.error();
  AccessPolicy p{caps.value(), std::nullopt};
  FsAnchors anchors{root / "plugin", root / "home"};
  std::filesystem::path data = root / "data";
  using K = FsAuthError::Kind;
  struct Case {
    std::string path;
    FsOperation op;
    std::optional<std::filesystem::path> granted;
    K kind;
    const char* message;
  };
  // A file that does not exist yet under a write root is granted. A `.` segment is dropped and
  // ${dataDir} expands to data. `..` is refused as invalid before resolution. The out symlink
  // resolves into admin and so is not granted, and a dangling symlink is an invalid path. Relative
  // paths and unknown placeholders are invalid. In granted rows, kind and message go unused.
  const Case cases[] = {
      {docs + "/new/file.txt", FsOperation::Write, root / "data/docs/new/file.txt", K::NotGranted, ""},
      {docs + "/./a", FsOperation::Read, root / "data/docs/a", K::NotGranted, ""},
      {"${dataDir}/docs/x", FsOperation::Read, root / "data/docs/x", K::NotGranted, ""},
      {docs + "/../../admin", FsOperation::Read, std::nullopt, K::InvalidPath,
       "filesystem paths must be absolute and contain no parent traversal"},
      {docs + "/out/secret", FsOperation::Read, std::nullopt, K::NotGranted,
       "filesystem read is not granted by capabilities.fs"},
      {docs + "/dangling", FsOperation::Write, std::nullopt, K::InvalidPath, "invalid filesystem path"},
      {(root / "admin").string(), FsOperation::Write, std::nullopt, K::NotGranted,
       "filesystem write is not granted by capabilities.fs"},
      {"relative/file", FsOperation::Read, std::nullopt, K::InvalidPath,
       "filesystem paths must be absolute and contain no parent traversal"},
      {"${tmpDir}/x", FsOperation::Read, std::nullopt, K::InvalidPath,
       "filesystem roots must use valid host placeholders and contain no traversal"},
  };
  for (const auto& c : cases) {
    // On success this yields the resolved path. On failure it yields a kind and a message.
    auto r = authorize_fs_path(p, c.path, data, anchors, c.op);
    if (c.granted) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message;
      EXPECT_EQ(r.value(), *c.granted);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().kind, c.kind) << c.path;
      EXPECT_EQ(r.error().message, c.message) << c.path;
    }
  }
  // Write roots do not grant reading: reading under docs works only through the read root.
  AccessPolicy write_only{parse_capability_file("{\"fs\": {\"write\": [\"" + docs + "\"]}}").value(),
                          std::nullopt};
  EXPECT_FALSE(authorize_fs_path(write_only, docs + "/a", data, anchors, FsOperation::Read).ok());
}

// resolve_fs_root collapses repeated slashes and `.`. ${homeDir} needs the home anchor, a relative
// root needs the first anchor (the application directory named in the error), and absolute roots
// need neither.
TEST_F(FsGrants, RootsUnderTheirAnchors) {
  FsAnchors none;
  std::filesystem::path data = root / "data";
  EXPECT_EQ(resolve_fs_root("${dataDir}/a//b/./c", none, data).value(), data / "a" / "b" / "c");
  EXPECT_EQ(resolve_fs_root("${homeDir}", none, data).error(), "host anchor ${homeDir} unavailable");
  EXPECT_EQ(resolve_fs_root("rel", none, data).error(),
            "host application directory unavailable for relative filesystem root");
  EXPECT_EQ(resolve_fs_root("rel/x", FsAnchors{root, std::nullopt}, data).value(), root / "rel" / "x");
  EXPECT_EQ(resolve_fs_root("/abs", none, data).value(), std::filesystem::path("/abs"));

  // A home root with no home folder known grants nothing; a request under it is an error.
  AccessPolicy p{parse_capability_file(R"({"fs": {"read": ["${homeDir}"]}})").value(), std::nullopt};
  // A literal path under home is just not granted, while the placeholder form reports the missing
  // anchor.
  auto r = authorize_fs_path(p, (root / "home").string(), data, none, FsOperation::Read);
  EXPECT_EQ(r.error().kind, FsAuthError::Kind::NotGranted);
  r = authorize_fs_path(p, "${homeDir}/x", data, none, FsOperation::Read);
  EXPECT_EQ(r.error().message, "host anchor ${homeDir} unavailable");
}

}  // namespace
}  // namespace qev_core::access
