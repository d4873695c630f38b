// devtool toml-view and yaml-view end to end, documents given as base64.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/process.hpp"

namespace {

using brindlecoast::core::Json;

// Base64 carries bytes that are not UTF-8 to the tool intact. The exit status is not checked,
// since a refused document also comes back as JSON, under error.
Json devtool(const char* command, const std::string& document) {
  const test_support::ProcessResult r = test_support::run_process(
      {test_support::built_executable("tests/devtool"), command}, brindlecoast::core::base64_encode(document));
  return brindlecoast::core::strict_loads(r.out);
}

std::string wire(const Json& value) { return brindlecoast::core::dumps(value); }

TEST(ConfigViewsDevtool, TomlView) {
  // The quoted a.b is one key, not two levels. inf is written as a string because JSON has no
  // number for it.
  EXPECT_EQ(wire(devtool("toml-view", "x = 0x10\n'a.b' = inf\n").at("tree").at("entries")),
            R"([{"key":"x","value":{"kind":"int","value":16}},{"key":"a.b","value":{"kind":"float","value":"inf"}}])");
  const Json entries = devtool("toml-view", "b=1\na=2").at("tree").at("entries");
  // b stays ahead of a, as in the document; sorted keys would reverse them.
  EXPECT_EQ(wire(entries.at(0).at("key")) + wire(entries.at(1).at("key")), R"("b""a")");
  EXPECT_EQ(wire(devtool("toml-view", "a = ").at("error").at("kind")), R"("InvalidValue")");
}

TEST(ConfigViewsDevtool, YamlView) {
  const Json entries = devtool("yaml-view", "a: &x [1]\nb: *x\n").at("tree").at("entries");
  EXPECT_EQ(entries.at(0).at("value").at("source_start"), Json(3));
  EXPECT_EQ(entries.at(1).at("value").at("source_start"), Json(3));
  EXPECT_EQ(wire(devtool("yaml-view", "!t 1").at("error")),
            R"({"kind":"InvalidValue","message":"custom YAML tags unsupported"})");
  // A lone 0xff is not valid UTF-8, so the kind differs from that of a YAML refusal.
  EXPECT_EQ(wire(devtool("yaml-view", "\xff").at("error").at("kind")), R"("DecodeError")");
}

}  // namespace
