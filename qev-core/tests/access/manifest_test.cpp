/*
 * Tests parse_capability_file: which manifests are refused and with which exact message, how
 * accepted values are normalized when stored, and what the allow-all policy grants. parse_ok and
 * parse_err record a test failure when the result is the wrong kind, and still return an empty
 * value so table loops continue. The refusal table fixes both the checks and their wording, so a
 * changed message must be changed here too.
 */
#include "qev-core/src/access/manifest.h"

#include <gtest/gtest.h>

namespace qev_core::access {
namespace {

Capabilities parse_ok(const char* text) {
  auto r = parse_capability_file(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Capabilities{};
}

std::string parse_err(const char* text) {
  auto r = parse_capability_file(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error();
}

TEST(CapabilityManifest, RefusalMessages) {
  struct Case {
    const char* doc;
    const char* message;
  };
  // Each row is a manifest and its full refusal message. Of two unknown top-level keys, `beta` is
  // named, ahead of the bad network value. A host pattern may start with `*.` only when a name
  // follows, and may not contain `/` or spaces. Socket grants need an exact host, a port of 1 or
  // more, and no wildcard. An http rule needs a string host, and a method with a space or an empty
  // method is refused. A scheme is lowercased before the error names it (`FTP` becomes `ftp`). The
  // port must be an integer, so 443.0 and "80" fail.
  const Case cases[] = {
      {"[]", "capabilities must be an object"},
      {R"({"zeta": 1, "beta": 2, "network": 5})",
       "capabilities: unknown key `beta` (known: network, webview, statusBar, clipboard, picker, "
       "speech, openUrl, process, fs, host)"},
      {R"({"network": {"host": ["a"]}})",
       "capabilities.network: unknown key `host` (known: hosts, http, sockets)"},
      {R"({"network": 1})", "capabilities.network must be an object"},
      {R"({"network": {"hosts": "a.com"}})", "capabilities.network.hosts must be an array of strings"},
      {R"({"network": {"hosts": ["a.com", 3]}})",
       "capabilities.network.hosts must be an array of strings"},
      {R"({"network": {"hosts": ["*example.com"]}})", "invalid host pattern `*example.com`"},
      {R"({"network": {"hosts": ["*."]}})", "invalid host pattern `*.`"},
      {R"({"network": {"hosts": ["a/b"]}})", "invalid host pattern `a/b`"},
      {R"({"network": {"sockets": ["*.example.com:80"]}})",
       "invalid socket grant `*.example.com:80`: expected an exact `host:port` (`[::1]:port` for "
       "IPv6), without wildcards"},
      {R"({"network": {"sockets": ["example.com"]}})",
       "invalid socket grant `example.com`: expected an exact `host:port` (`[::1]:port` for IPv6), "
       "without wildcards"},
      {R"({"network": {"sockets": ["example.com:0"]}})",
       "invalid socket grant `example.com:0`: expected an exact `host:port` (`[::1]:port` for "
       "IPv6), without wildcards"},
      {R"({"network": {"sockets": ["h:+"]}})",
       "invalid socket grant `h:+`: expected an exact `host:port` (`[::1]:port` for IPv6), without "
       "wildcards"},
      {R"({"network": {"http": {}}})", "capabilities.network.http must be an array"},
      {R"({"network": {"http": [3]}})", "capabilities.network.http[] must be an object"},
      {R"({"network": {"http": [{"hots": "a"}]}})",
       "capabilities.network.http[]: unknown key `hots` (known: host, methods, scheme, schemes, "
       "port, paths, pathPrefix, pathPrefixes, path_prefixes)"},
      {R"({"network": {"http": [{"methods": "GET"}]}})", "capabilities.network.http[] needs a `host`"},
      {R"({"network": {"http": [{"host": 1}]}})", "capabilities.network.http[] needs a `host`"},
      {R"({"network": {"http": [{"host": "a", "methods": "GET /"}]}})",
       "capabilities.network.http[].methods: `GET /` is not an HTTP method"},
      {R"({"network": {"http": [{"host": "a", "methods": [""]}]}})",
       "capabilities.network.http[].methods: `` is not an HTTP method"},
      {R"({"network": {"http": [{"host": "a", "methods": 5}]}})",
       "capabilities.network.http[].methods must be an array of strings"},
      {R"({"network": {"http": [{"host": "a", "scheme": "FTP"}]}})",
       "capabilities.network.http[].schemes: `ftp` is not http, https, ws or wss"},
      {R"({"network": {"http": [{"host": "a", "port": 443.0}]}})",
       "capabilities.network.http[].port must be a port from 1 to 65535"},
      {R"({"network": {"http": [{"host": "a", "port": 0}]}})",
       "capabilities.network.http[].port must be a port from 1 to 65535"},
      {R"({"network": {"http": [{"host": "a", "port": -1}]}})",
       "capabilities.network.http[].port must be a port from 1 to 65535"},
      {R"({"network": {"http": [{"host": "a", "port": 65536}]}})",
       "capabilities.network.http[].port must be a port from 1 to 65535"},
      {R"({"network": {"http": [{"host": "a", "port": "80"}]}})",
       "capabilities.network.http[].port must be a port from 1 to 65535"},
      {R"({"network": {"http": [{"host": "a", "paths": "docs"}]}})",
       "capabilities.network.http[]: path `docs` must start with / and has no `*`, `?` or `#` "
       "(paths match as written)"},
      {R"({"network": {"http": [{"host": "a", "pathPrefix": "/d*"}]}})",
       "capabilities.network.http[]: path `/d*` must start with / and has no `*`, `?` or `#` "
       "(paths match as written)"},
      {R"({"network": {"http": [{"host": "bad host"}]}})", "invalid host pattern `bad host`"},
      {R"({"webview": []})", "capabilities.webview must be an object"},
      {R"({"webview": {"input": "yes"}})", "capabilities.webview.input must be a boolean"},
      {R"({"webview": {"hosts": ["*x"]}})", "invalid host pattern `*x`"},
      {R"({"statusBar": null})", "capabilities.statusBar must be a boolean"},
      {R"({"clipboard": 1})", "capabilities.clipboard must be a boolean"},
      {R"({"picker": "true"})", "capabilities.picker must be a boolean"},
      {R"({"speech": []})", "capabilities.speech must be a boolean"},
      {R"({"openUrl": "https"})", "capabilities.openUrl must be a boolean or an object of `schemes`"},
      {R"({"openUrl": {"scheme": []}})", "capabilities.openUrl: unknown key `scheme` (known: schemes)"},
      {R"({"openUrl": {"schemes": ["https:"]}})",
       "capabilities.openUrl.schemes needs URL schemes (`https`, `mailto`)"},
      {R"({"openUrl": {"schemes": ["1ab"]}})",
       "capabilities.openUrl.schemes needs URL schemes (`https`, `mailto`)"},
      {R"({"openUrl": {"schemes": "https"}})", "capabilities.openUrl.schemes must be an array of strings"},
      {R"({"process": {"execute": ["bin/tool"]}})",
       "capabilities.process.execute needs exact executable names or absolute paths"},
      {R"({"process": {"execute": ["yt-*"]}})",
       "capabilities.process.execute needs exact executable names or absolute paths"},
      {R"({"process": {"execute": [".."]}})",
       "capabilities.process.execute needs exact executable names or absolute paths"},
      {R"({"process": {"execute": ["c:tool"]}})",
       "capabilities.process.execute needs exact executable names or absolute paths"},
      {R"({"process": {"exit": 1}})", "capabilities.process.exit must be a boolean"},
      {R"({"process": {"env": ["A=B"]}})",
       "capabilities.process.env needs nonempty environment variable names"},
      {R"({"process": {"env": [""]}})", "capabilities.process.env needs nonempty environment variable names"},
      {R"({"process": {"run": []}})",
       "capabilities.process: unknown key `run` (known: execute, exit, env)"},
      {R"({"fs": {"read": ["~/Documents"]}})", "use ${homeDir} for the native home directory"},
      {R"({"fs": {"read": ["%USERPROFILE%\\x"]}})", "use ${homeDir} for the native home directory"},
      {R"({"fs": {"write": ["$HOME"]}})", "use ${homeDir} for the native home directory"},
      {R"({"fs": {"read": ["${homeDir}Documents"]}})",
       "filesystem roots must use valid host placeholders and contain no traversal"},
      {R"({"fs": {"read": ["${tmpDir}/x"]}})",
       "filesystem roots must use valid host placeholders and contain no traversal"},
      {R"({"fs": {"read": ["/data/../etc"]}})",
       "filesystem roots must use valid host placeholders and contain no traversal"},
      {R"({"fs": {"read": ["${dataDir}/a/${homeDir}"]}})",
       "filesystem roots must use valid host placeholders and contain no traversal"},
      {R"({"fs": {"read": [""]}})",
       "filesystem roots must use valid host placeholders and contain no traversal"},
      {R"({"fs": {"read": ["/a/*"]}})",
       "filesystem roots must use valid host placeholders and contain no traversal"},
      {R"({"fs": {"read": "/a"}})", "capabilities.fs.read must be an array of strings"},
      {R"({"fs": {"exec": []}})", "capabilities.fs: unknown key `exec` (known: read, write)"},
      {R"({"host": "app.*"})", "capabilities.host must be an array of strings (or a boolean)"},
      {R"({"host": ["app..x*"]})",
       "capabilities.host: invalid function `app..x*` (a name of 1 to 128 of A-Z a-z 0-9 _ . : -, "
       "without `..`, or a prefix of them ending in `*`)"},
      {R"({"host": ["a b"]})",
       "capabilities.host: invalid function `a b` (a name of 1 to 128 of A-Z a-z 0-9 _ . : -, "
       "without `..`, or a prefix of them ending in `*`)"},
      // Sections are read in order: the first failure wins.
      {R"({"network": {"hosts": [1]}, "clipboard": 2})",
       "capabilities.network.hosts must be an array of strings"},
  };
  // In the rest of the table, webview, the flags and openUrl need their exact JSON types, and
  // openUrl schemes must be bare names starting with a letter. process.execute takes plain names
  // or absolute paths, with no wildcard, `..`, `bin/tool` or `c:tool`. env names cannot contain
  // `=`. fs roots refuse `~`, `%VAR%` and `$HOME` forms, unknown or misplaced placeholders, `..`,
  // `*` and empty strings.
  for (const auto& c : cases) EXPECT_EQ(parse_err(c.doc), c.message) << c.doc;
}

// A trailing comma makes the JSON itself invalid. The message must start with `capabilities: ` and
// carry the reader's line and column.
TEST(CapabilityManifest, SyntaxErrorNamesTheReader) {
  std::string e = parse_err(R"({"clipboard": true,})");
  // rfind from position 0 returning 0 is a starts-with check.
  EXPECT_EQ(e.rfind("capabilities: ", 0), 0u) << e;
  EXPECT_NE(e.find("line 1, column"), std::string::npos) << e;
}

TEST(CapabilityManifest, UnknownTopLevelKeyComesBeforeSections) {
  // Only the first 36 characters are compared, so the test holds whatever the known-key list says.
  EXPECT_EQ(parse_err(R"({"network": 5, "xyz": 1})").substr(0, 36),
            "capabilities: unknown key `xyz` (kno");
}

// An empty object equals default Capabilities, and its optional sections stay absent.
TEST(CapabilityManifest, EmptyObjectGrantsNothing) {
  Capabilities c = parse_ok("{}");
  EXPECT_EQ(c, Capabilities{});
  EXPECT_FALSE(c.webview_hosts.has_value());
  EXPECT_FALSE(c.open_url_schemes.has_value());
  EXPECT_NE(c, capabilities_allow_all());
}

// Allow-all grants `*` for network and webview hosts, all four flags and any openUrl scheme. It
// grants no webview input, process exit, sockets, executables, fs roots or host functions. The
// default policy uses it with no restriction.
TEST(CapabilityManifest, AllowAllPolicy) {
  Capabilities a = capabilities_allow_all();
  EXPECT_EQ(a.network_hosts, std::vector<std::string>{"*"});
  ASSERT_TRUE(a.webview_hosts);
  EXPECT_EQ(*a.webview_hosts, std::vector<std::string>{"*"});
  EXPECT_TRUE(a.status_bar && a.clipboard && a.picker && a.speech);
  EXPECT_FALSE(a.webview_input);
  EXPECT_FALSE(a.process_exit);
  ASSERT_TRUE(a.open_url_schemes);
  // The scheme list is present but empty, which is the same value `openUrl: true` stores.
  EXPECT_TRUE(a.open_url_schemes->empty());
  EXPECT_TRUE(a.sockets.empty() && a.process_execute.empty() && a.fs_read.empty() &&
              a.host_functions.empty());
  EXPECT_EQ(access_policy_default().manifest, a);
  EXPECT_FALSE(access_policy_default().restriction);
}

TEST(CapabilityManifest, StoredForms) {
  Capabilities c = parse_ok(R"({
    "network": {
      "hosts": ["  API.Example.com ", "*.cdn.example"],
      "sockets": ["Localhost.:8080", "[::1]:22", " 10.0.0.1:+443 "],
      "http": [{"host": "Example.com", "methods": ["get", "Post-X", "get"], "scheme": "HTTPS",
                "schemes": ["https", "WSS"], "port": 65535, "paths": "/a",
                "pathPrefix": "/docs", "pathPrefixes": ["/docs", "/b/"], "path_prefixes": "/c"}]
    },
    "webview": {},
    "openUrl": {"schemes": ["MailTo", "https"]},
    "process": {"execute": ["yt-dlp", "/usr/bin/ffmpeg"], "exit": true, "env": ["PATH"]},
    "fs": {"read": ["${homeDir}/Documents", "${dataDir}", "/srv/x"], "write": ["rel/dir"]},
    "host": ["app.*", "*", "ns:fn"]
  })");
  // Hosts are trimmed and lowercased. Socket hosts are lowercased, lose a trailing dot and IPv6
  // brackets, are trimmed, and `+443` is read as 443.
  EXPECT_EQ(c.network_hosts, (std::vector<std::string>{"api.example.com", "*.cdn.example"}));
  EXPECT_EQ(c.sockets, (std::vector<SocketGrant>{{"localhost", 8080}, {"::1", 22}, {"10.0.0.1", 443}}));
  ASSERT_EQ(c.http_rules.size(), 1u);
  const HttpRule& r = c.http_rules[0];
  EXPECT_EQ(r.host, "example.com");
  // Methods are uppercased and duplicates are kept. `scheme` and `schemes` merge lowercased with
  // duplicates dropped: HTTPS, https and WSS become https and wss.
  EXPECT_EQ(r.methods, (std::vector<std::string>{"GET", "POST-X", "GET"}));
  EXPECT_EQ(r.schemes, (std::vector<std::string>{"https", "wss"}));
  EXPECT_EQ(r.port, 65535);
  EXPECT_EQ(r.paths, std::vector<std::string>{"/a"});
  // pathPrefix, pathPrefixes and path_prefixes merge in that order, and the repeated /docs is kept
  // once.
  EXPECT_EQ(r.path_prefixes, (std::vector<std::string>{"/docs", "/b/", "/c"}));
  ASSERT_TRUE(c.webview_hosts);
  // `webview: {}` is present with no hosts, unlike an absent section.
  EXPECT_TRUE(c.webview_hosts->empty());
  EXPECT_EQ(c.open_url_schemes, (std::vector<std::string>{"mailto", "https"}));
  EXPECT_EQ(c.process_execute, (std::vector<std::string>{"yt-dlp", "/usr/bin/ffmpeg"}));
  EXPECT_TRUE(c.process_exit);
  // fs roots are kept as written: all three read roots, and the relative write root unchanged.
  EXPECT_EQ(c.fs_read.size(), 3u);
  EXPECT_EQ(c.fs_write, std::vector<std::string>{"rel/dir"});
  EXPECT_EQ(c.host_functions, (std::vector<std::string>{"app.*", "*", "ns:fn"}));
}

// `openUrl` set to true, to {} or to an empty schemes list stores an empty list, while false
// stores none.
TEST(CapabilityManifest, OpenUrlAndHostForms) {
  struct Case {
    const char* doc;
    std::optional<std::vector<std::string>> schemes;
  };
  const Case cases[] = {
      {R"({"openUrl": true})", std::vector<std::string>{}},
      {R"({"openUrl": false})", std::nullopt},
      {R"({"openUrl": {}})", std::vector<std::string>{}},
      {R"({"openUrl": {"schemes": []}})", std::vector<std::string>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.doc).open_url_schemes, c.schemes) << c.doc;
  // `host: true` becomes the single pattern `*`, and false grants no functions.
  EXPECT_EQ(parse_ok(R"({"host": true})").host_functions, std::vector<std::string>{"*"});
  EXPECT_TRUE(parse_ok(R"({"host": false})").host_functions.empty());
}

}  // namespace
}  // namespace qev_core::access
