/*
 * Tests the shell's message helpers: request parsing, the refusal of deep nesting, the encoding of
 * bytes that are not UTF-8, and the checks on page addresses, web addresses, page file paths and
 * content types.
 */
#include "desktop/shell/messages.h"

#include <gtest/gtest.h>

namespace kelm::desktop::shell {
namespace {

TEST(Messages, Requests) {
  auto call = ParseRequest(R"({"id": 3, "kind": "call", "method": "Join", "args": ["a b"]})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->kind, Request::Kind::kCall);
  EXPECT_EQ(call->method, "Join");
  EXPECT_EQ(call->args, Value({"a b"}));
  // A call without args gets an empty array rather than failing.
  auto no_args = ParseRequest(R"({"kind": "call", "method": "Start"})");
  ASSERT_TRUE(no_args.ok());
  EXPECT_EQ(no_args->args, Value::array());
  auto open = ParseRequest(R"({"kind": "openURL", "url": "https://example.com/"})");
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->kind, Request::Kind::kOpenURL);
  EXPECT_EQ(open->url, "https://example.com/");

  // Refused inputs are empty or non-object text, a kind that is not a string or is unknown, a call
  // without a method or with args that are not an array, and openURL without a url.
  for (const char* bad : {"", "[]", "nonsense", R"({"kind": 1})", R"({"kind": "call"})",
                          R"({"kind": "call", "method": "Join", "args": "a"})",
                          R"({"kind": "openURL"})", R"({"kind": "install"})"}) {
    EXPECT_FALSE(ParseRequest(bad).ok()) << bad;
  }
}

// Found by fuzzing: arguments nested this deep overflowed the stack of the
// root process when they were copied. The page never nests them.
TEST(Messages, DeeplyNestedRequestsAreRefused) {
  // The input has 200000 opening brackets and as many closing ones, and the parse must fail with
  // its own nesting message.
  const size_t depth = 200000;
  std::string args = std::string(depth, '[') + std::string(depth, ']');
  auto deep = ParseRequest(R"({"kind": "call", "method": "Join", "args": [)" + args + "]}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "request nested too deeply");
  // Brackets inside a text are no nesting.
  auto text = ParseRequest(R"({"kind": "call", "method": "Join", "args": [")" +
                           std::string(1000, '[') + R"("]})");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->args.at(0), std::string(1000, '['));
}

TEST(Messages, EncodingSurvivesBytesThatAreNotUtf8) {
  EXPECT_EQ(EncodeValue("ok\n"), R"("ok\n")");
  // The byte 0xff becomes U+FFFD, which is ef bf bd in UTF-8, so the output stays valid JSON text.
  EXPECT_EQ(EncodeValue(std::string("a\xff") + "b"),
            "\"a\xef\xbf\xbd"
            "b\"");
}

TEST(Messages, OwnPageOnly) {
  for (const char* uri : {"kelm://app/", "kelm://app/index.html", "kelm://app/assets/x.js?y#z"}) {
    EXPECT_TRUE(IsOwnPage(uri)) << uri;
  }
  for (const char* uri :
       {"", "kelm://app", "kelm://apple/", "kelm://app.evil/", "kelm://app@evil/", "kelm://app:1/",
        "http://app/", "about:blank", "file:///index.html", "https://example.com/kelm://app/"}) {
    EXPECT_FALSE(IsOwnPage(uri)) << uri;
  }
}

TEST(Messages, WebAddresses) {
  EXPECT_TRUE(IsWebAddress("https://example.com/"));
  // The scheme check ignores case.
  EXPECT_TRUE(IsWebAddress("HTTP://example.com/"));
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "kelm://app/", "ftp://x/", ""}) {
    EXPECT_FALSE(IsWebAddress(url)) << url;
  }
}

TEST(Messages, PageFiles) {
  EXPECT_EQ(*PageFile("/"), "index.html");
  EXPECT_EQ(*PageFile(""), "index.html");
  EXPECT_EQ(*PageFile("/assets/index-1.js"), "assets/index-1.js");
  // Dot segments, empty segments, a trailing slash, a missing leading slash and backslashes are
  // all refused.
  for (const char* bad :
       {"/../x", "/assets/../../x", "/./x", "//x", "/a//b", "/a/", "x", "/a\\b"}) {
    EXPECT_FALSE(PageFile(bad).ok()) << bad;
  }
  EXPECT_EQ(ContentType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentType("assets/index-1.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentType("assets/net.gif"), "image/gif");
  EXPECT_EQ(ContentType("assets/f.woff2"), "font/woff2");
  // Unknown extensions fall back to application/octet-stream.
  EXPECT_EQ(ContentType("README"), "application/octet-stream");
}

}  // namespace
}  // namespace kelm::desktop::shell
