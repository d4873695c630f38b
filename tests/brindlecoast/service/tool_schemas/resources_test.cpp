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

}  // namespace
}  // namespace brindlecoast::service::tool_schemas
