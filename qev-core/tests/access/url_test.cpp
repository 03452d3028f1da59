#include "qev-core/src/access/url.h"

#include <gtest/gtest.h>

namespace qev_core::access {
namespace {

TEST(UrlParser, AbsoluteUrls) {
  struct Case {
    const char* input;
    const char* href;  // null: refused
  };
  const Case cases[] = {
      {"https://API.Example.COM./data?x", "https://api.example.com./data?x"},
      {"HTTP://EXAMPLE.COM", "http://example.com/"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443", "wss://h/"},
      {"http://example.com:0/", "http://example.com:0/"},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:8x/", nullptr},
      {"https://user:pa:ss@host:8080/p", "https://user:pa%3Ass@host:8080/p"},
      {"https://a@b@c/", "https://a%40b@c/"},
      {"http://user@/", nullptr},
      {"http://", nullptr},
      {"http://example.com/docs/../admin", "http://example.com/admin"},
      {"http://example.com/docs/%2e%2E/admin", "http://example.com/admin"},
      {"http://example.com/a/./b/.", "http://example.com/a/b/"},
      {"http://example.com\\evil.com/x", "http://example.com/evil.com/x"},
      {"http:\\\\example.com\\x", "http://example.com/x"},
      {"https:example.com", "https://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4.5/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.09/", nullptr},
      {"http://foo.09/", nullptr},
      {"http://[::1]:22/", "http://[::1]:22/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::1/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"http://exa mple.com/", nullptr},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://ex%2fample.com/", nullptr},
      {"http://a<b/", nullptr},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"asset:/a/b.js", "asset:/a/b.js"},
      {"nonspecial://H/p", "nonspecial://H/p"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/etc", "file:///etc"},
      {"  https://a.com/\t x ", "https://a.com/%20x"},
      {"http://a/?q='x'", "http://a/?q=%27x%27"},
      {"foo://a/?q='x'", "foo://a/?q='x'"},
      {"http://a/#<>", "http://a/#%3C%3E"},
      {"http://a/%zz", "http://a/%zz"},
      {"http://a/ü", "http://a/%C3%BC"},
      {"images/logo.png", nullptr},
      {"1x:y", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(u.ok()) << c.input << " -> " << (u.ok() ? u->href() : "");
    } else {
      ASSERT_TRUE(u.ok()) << c.input << ": " << u.error();
      EXPECT_EQ(u->href(), c.href) << c.input;
    }
  }
}

TEST(UrlParser, Parts) {
  auto u = parse_url("https://u:p@[::1]:8443/a/b?q#f").value();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.username, "u");
  EXPECT_EQ(u.password, "p");
  EXPECT_EQ(u.host, "[::1]");
  EXPECT_EQ(u.port, 8443);
  EXPECT_EQ(u.path(), "/a/b");
  EXPECT_EQ(u.query, "q");
  EXPECT_EQ(u.fragment, "f");
  auto m = parse_url("mailto:x").value();
  EXPECT_TRUE(m.opaque_path);
  EXPECT_FALSE(m.host);
}

TEST(UrlParser, RelativeReferences) {
  auto base = parse_url("https://a.example/x/y?q").value();
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"../z", "https://a.example/z"},
      {"../../../z", "https://a.example/z"},
      {"z", "https://a.example/x/z"},
      {"//cdn.example/p", "https://cdn.example/p"},
      {"\\\\cdn.example\\p", "https://cdn.example/p"},
      {"/abs", "https://a.example/abs"},
      {"?n", "https://a.example/x/y?n"},
      {"#f", "https://a.example/x/y?q#f"},
      {"", "https://a.example/x/y?q"},
      {"ftp://h/", "ftp://h/"},
      {"https:rel", "https://a.example/x/rel"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input, &base);
    ASSERT_TRUE(u.ok()) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
  auto opaque = parse_url("mailto:x").value();
  EXPECT_FALSE(parse_url("y", &opaque).ok());
  EXPECT_EQ(parse_url("#f", &opaque)->href(), "mailto:x#f");
}

}  // namespace
}  // namespace qev_core::access
