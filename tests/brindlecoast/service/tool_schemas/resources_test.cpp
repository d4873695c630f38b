// Resource URIs against a server's allowed prefixes.
#include "brindlecoast/service/tool_schemas.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlecoast::service::tool_schemas {
namespace {

using core::Json;

// `times` rounds of percent-encoding the "%" of "%2e".
std::string encoded(int times) {
  std::string percent = "%";
  for (int i = 0; i < times; ++i) percent = "%25" + percent.substr(1);
  return percent;
}

TEST(ResourceAllowed, AdmitsOnlyWhatBothTheStructureAndTheTextPlace) {
  const std::vector<std::string_view> docs = {"https://h/docs/"};
  struct Case {
    Json uri;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://h/docs/a.md", true},
      {"https://h/docs/", true},
      {"https://h/docs/a%20b.md?x=1#f", true},
      {"https://h/docs", false},
      {"https://h/docsx", false},
      {"https://h/docs%2Fa.md", false},  // decodes under the prefix, but the text is not
      {"https://h/docs/../etc", false},
      {"https://h/docs/%2e%2e/etc", false},
      {"https://h/docs/a\\b", false},
      {"https://h/docs/a%00", false},
      {"https://u@h/docs/a", false},
      {"https://:p@h/docs/a", false},
      {"HTTPS://h/docs/a", false},
      {"https://h:443/docs/a", false},
      {"https://[::1/docs/a", false},
      {5, false},
      {Json(), false},
      {"https://h/docs/" + std::string(8'192 - 15, 'a'), true},
      {"https://h/docs/" + std::string(8'192 - 14, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resource_allowed(c.uri, docs), c.allowed) << core::dumps(c.uri).substr(0, 60);
  }
  // Non-ASCII counts by characters.
  std::string wide = "https://h/docs/";
  for (int i = 0; i < 8'177; ++i) wide += "\u00e9";
  EXPECT_TRUE(resource_allowed(wide, docs));
  EXPECT_FALSE(resource_allowed(wide + "\u00e9", docs));
}

TEST(ResourceAllowed, PrefixPathsAndDecodingRounds) {
  // Without a trailing slash the prefix admits itself and what is under it.
  EXPECT_TRUE(resource_allowed("https://h/docs", {"https://h/docs"}));
  EXPECT_TRUE(resource_allowed("https://h/docs/a", {"https://h/docs"}));
  EXPECT_FALSE(resource_allowed("https://h/docsx", {"https://h/docs"}));
  // An empty prefix path admits every path of the origin.
  EXPECT_TRUE(resource_allowed("https://h/any/thing", {"https://h"}));
  EXPECT_FALSE(resource_allowed("https://g/any", {"https://h"}));
  // A refused prefix is skipped; a later one may still admit.
  EXPECT_FALSE(resource_allowed("https://h/docs/a", {"https://u@h/docs/"}));
  EXPECT_TRUE(resource_allowed("https://h/docs/a", {"https://u@h/docs/", "https://h/"}));
  EXPECT_FALSE(resource_allowed("https://h/docs/a", {}));
  // A ".." hidden under five rounds of encoding is found and refused; six
  // rounds are refused as never settling.
  EXPECT_FALSE(resource_allowed("https://h/docs/" + encoded(4) + "2e" + encoded(4) + "2e/x", {"https://h/docs/"}));
  EXPECT_TRUE(resource_allowed("https://h/docs/" + encoded(4) + "41", {"https://h/docs/"}));
  EXPECT_FALSE(resource_allowed("https://h/docs/" + encoded(5) + "41", {"https://h/docs/"}));
}

// What the property run found: an empty prefix line, then a relative URI of
// 273 bytes whose query holds "/../".
std::string found_uri() {
  const auto slashes = [](std::size_t n) { return std::string(n, '/'); };
  return "\nkk.L.g...." + slashes(17) + "-" + slashes(19) + "\xb3>" + slashes(17) + "?" + slashes(43) + ">" +
         slashes(11) + "\x0f" + slashes(15) + "\xb3>" + slashes(61) + ">" + slashes(18) + ">" + slashes(7) + ".." +
         slashes(17) + ">" + slashes(7) + "..sL" + slashes(5) + "..sLs:h\xa3";
}

TEST(ResourceAllowed, NoDotSegmentPassesWhateverThePrefix) {
  // Each URI is head + dots + tail; with "dd" in place of the dots the same
  // prefix admits it, so only the ".." refuses it.
  struct Case {
    std::string_view prefix;
    std::string_view head;
    std::string_view dots;
    std::string_view tail;
  };
  const std::vector<Case> cases = {
      {"https://h/docs/", "https://h/docs/", "..", "/etc"},
      {"https://h/docs/", "https://h/docs/", "%2e%2e", "/etc"},
      {"https://h/docs/", "https://h/docs/", "%2E.", "/etc"},
      {"https://h/docs/", "https://h/docs/", "%252e%252E", "/etc"},
      {"https://h/docs/", "https://h/docs/a/", "..", "%2Fetc"},
      {"https://h/docs/", "https://h/docs/a/", "..", ""},
      // An encoded "?" or "#" is part of the path it stands in.
      {"https://h/docs/", "https://h/docs/a%3F/", "..", "/etc"},
      {"https://h/docs/", "https://h/docs/a%253f/", "..", "/etc"},
      {"https://h/docs/", "https://h/docs/a%23/", "..", "/etc"},
      // A server may take the query or fragment for part of the name.
      {"https://h/docs/", "https://h/docs/a?/", "..", "/etc"},
      {"https://h/docs/", "https://h/docs/a?\\", "..", "\\etc"},
      {"https://h/docs/", "https://h/docs/a?", "%2e%2e", ""},
      {"https://h/docs/", "https://h/docs/a#/", "..", "/etc"},
      {"https://h", "https://h/", "..", ""},
      {"https://h/", "https://h/", "%2E%2E", "/"},
      {"file://", "file:///docs/", "%2e%2E", "/etc/passwd"},
      {"repo:", "repo:a/", "..", "/b"},
      {"", "", "..", "/etc"},
      {"", "a/", "..", "/etc"},
      {"", "\nkk?//", "..", "/x"},
  };
  for (const Case& c : cases) {
    const std::string uri = std::string(c.head) + std::string(c.dots) + std::string(c.tail);
    const std::string control = std::string(c.head) + "dd" + std::string(c.tail);
    const std::vector<std::string_view> prefixes = {c.prefix};
    EXPECT_FALSE(resource_allowed(uri, prefixes)) << c.prefix << " | " << uri;
    EXPECT_TRUE(resource_allowed(control, prefixes)) << c.prefix << " | " << control;
  }
  const std::string found = found_uri();
  ASSERT_EQ(found.size(), 273u);
  EXPECT_FALSE(resource_allowed(found, {""}));
  EXPECT_FALSE(resource_allowed(found, {"", "https://h/docs/"}));
}

TEST(ResourceAllowed, DecodingNeverMovesWherePartsEnd) {
  struct Case {
    std::string_view prefix;
    std::string_view uri;
    bool allowed;
  };
  const std::vector<Case> cases = {
      // Decoded first, these would end their path at "/docs" and pass.
      {"https://h/docs", "https://h/docs%3F/x", false},
      {"https://h/docs", "https://h/docs%3f", false},
      {"https://h/docs", "https://h/docs%23/x", false},
      {"https://h/docs", "https://h/docs%25%33%46/x", false},
      // An encoded "?" inside a name under the prefix is only a character.
      {"https://h/docs/", "https://h/docs/a%3Fb.md", true},
      {"https://h/docs/", "https://h/docs/a?b/c#d/e", true},
      {"https://h/docs/", "https://h/docs/a?q=..&r=%2e%2e.", true},
      // An authority that decoding gives a delimiter names no readable host.
      {"https://h%2F..", "https://h%2F../x", false},
      {"https://h%3Fdocs/", "https://h%3Fdocs/a", false},
      {"https://h%40g/", "https://h%40g/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resource_allowed(Json(std::string(c.uri)), {c.prefix}), c.allowed) << c.prefix << " | " << c.uri;
  }
}

TEST(ResourceAllowed, DecodedNamesCompareByteForByte) {
  // Read as UTF-8 with replacements, half a character at a prefix's end and
  // any longer run of the same bytes would both be one U+FFFD.
  struct Case {
    std::string prefix;
    std::string uri;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"\xf2\xa5", "\xf2\xa5\xa5", false},  // as the property run found it
      {"\xf2\xa5", "\xf2\xa5", true},
      {"\xf2\xa5", "\xf2\xa5/x", true},
      {"https://h/docs%F0%9F", "https://h/docs%F0%9F%98", false},
      {"https://h/docs%F0%9F", "https://h/docs%F0%9F%98%80", false},
      {"https://h/docs%F0%9F", "https://h/docs%F0%9F/a", true},
      {"https://h/a%E2", "https://h/a%E2%82", false},
      {"https://h\xF0\x9F", "https://h\xF0\x9F\x98/a", false},
      {"https://h/docs/", "https://h/docs/%E2%82%AC", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resource_allowed(Json(c.uri), {c.prefix}), c.allowed) << c.prefix << " | " << c.uri;
  }
}

}  // namespace
}  // namespace brindlecoast::service::tool_schemas
