/*
 * Holds the TOML and YAML views to stored results of the reference parsers and to their own
 * limits. The golden tests compare just the tree of each record, as wire text, and separate tests
 * pin the other fields and their order. The limit tests build inputs on each side of a bound and
 * read the message through refusal. The golden tests need the data directory; the others carry
 * their inputs with them.
 */
#include "brindlecoast/service/optimizer/config_views.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::optimizer::config_views {
namespace {

using core::Json;
using core::JsonObject;

std::vector<std::string> keys_of(const JsonObject& object) {
  std::vector<std::string> keys;
  // The list keeps the order in which the object yields its keys, so comparing it checks field
  // order as well as names.
  for (const auto& [key, value] : object) keys.push_back(key);
  return keys;
}

// The goldens of tests/data/config_views/, made by tomllib and PyYAML
// (make_goldens.py there).
Json goldens(const char* name) {
  // Without the variable the path is relative to the working directory, so the tests must then run
  // from the source root.
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  const std::filesystem::path dir = std::filesystem::path(root != nullptr ? root : ".") / "tests/data/config_views";
  const std::string text = test_support::read_file(dir / name);
  EXPECT_FALSE(text.empty()) << "no goldens in " << dir;
  return standalone::codec::strict_loads(text);
}

// The wire text of a tree, so that a float and its golden lexeme compare as
// the same JSON.
std::string wire(const Json& value) { return core::dumps(value); }

// The refusal's message, or "" when the call succeeded.
template <typename F>
std::string refusal(F&& call) {
  // Other exception types pass through and fail the calling test. YamlSyntaxError has to derive
  // from ConfigViewError for its message to be returned here.
  try {
    call();
  } catch (const ConfigViewError& e) {
    return e.what();
  }
  return "";
}

TEST(TomlView, MatchesTomllib) {
  const Json cases = goldens("toml.json");
  for (const Json& c : cases.as_array()) {
    const std::string& name = c.at("name").as_string();
    const std::string& text = c.at("text").as_string();
    // Error cases are held to the exception type; the message is not compared.
    if (c.find("error") != nullptr) {
      EXPECT_THROW(toml_view(text), TomlSyntaxError) << name;
      continue;
    }
    // Declared outside the macro, whose statement has its own scope. A throw ends the whole test,
    // so later cases do not run.
    JsonObject record;
    ASSERT_NO_THROW(record = toml_view(text)) << name;
    EXPECT_EQ(wire(record.at("tree")), wire(c.at("tree"))) << name;
  }
}

TEST(TomlView, RecordCarriesTheTextUnchanged) {
  const std::string text = "b = 1 # note\na = 2\n";
  const JsonObject record = toml_view(text);
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"kind", "format", "tree", "text", "original_text_authoritative"}));
  EXPECT_EQ(record.at("kind"), Json("configuration"));
  EXPECT_EQ(record.at("format"), Json("toml"));
  EXPECT_EQ(record.at("text"), Json(text));
  EXPECT_EQ(record.at("original_text_authoritative"), Json(true));
}

std::string dotted(std::size_t segments) {
  std::string key = "k";
  for (std::size_t i = 1; i < segments; ++i) key += ".k";
  return key;
}

std::string zeros(std::size_t n) {
  std::string text = "v = [";
  for (std::size_t i = 0; i < n; ++i) text += "0,";
  return text + "]\n";
}

TEST(TomlView, DepthAndNodeLimits) {
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  // The root counts as a node at depth 0; `v = [...]` adds the array and its
  // elements.
  const std::vector<Case> cases = {
      {"value at depth 64", dotted(64) + " = 1\n", false},
      {"value at depth 65", dotted(65) + " = 1\n", true},
      {"header at depth 65", "[" + dotted(65) + "]\n", true},
      {"nested arrays to depth 64", "v = " + std::string(63, '[') + "1" + std::string(63, ']') + "\n", false},
      {"nested arrays to depth 65", "v = " + std::string(64, '[') + "1" + std::string(64, ']') + "\n", true},
      {"100,000 nodes", zeros(99998), false},
      {"100,001 nodes", zeros(99999), true},
      // Far past what the parser follows by recursion: refused before it runs.
      {"header a million levels deep", "[" + dotted(1000000) + "]\n", true},
      {"dotted key a million levels deep", dotted(1000000) + " = 1\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { toml_view(c.text); }), c.refused ? "configuration node limit" : "") << c.name;
  }
}

TEST(TomlView, DotsInStringsAndCommentsDoNotCountAsNesting) {
  // 5000 dots are far beyond 64 levels, so a count that included strings and comments would refuse
  // this text.
  const std::string dots(5000, '.');
  const JsonObject record = toml_view("a = \"" + dots + "\" # " + dots + "\nb = '''" + dots + "'''\n");
  EXPECT_EQ(record.at("tree").at("entries").size(), 2u);
}

TEST(TomlView, IntegersBeyond64BitsAreTheParsersError) {
  // Both ends of the int64 range are accepted. The refused decimals lie one past each end, and the
  // hexadecimal value is 2^64.
  EXPECT_EQ(wire(toml_view("x = 9223372036854775807\ny = -9223372036854775808\n").at("tree")),
            R"({"kind":"mapping","entries":[{"key":"x","value":{"kind":"int","value":9223372036854775807}},)"
            R"({"key":"y","value":{"kind":"int","value":-9223372036854775808}}]})");
  for (const char* text : {"x = 9223372036854775808\n", "x = -9223372036854775809\n", "x = 0x1_0000_0000_0000_0000\n"}) {
    try {
      toml_view(text);
      ADD_FAILURE() << text;
    } catch (const TomlSyntaxError& e) {
      EXPECT_EQ(e.line(), 1u) << text;
      EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos) << e.what();
    }
  }
}

TEST(YamlView, MatchesPyYaml) {
  const Json cases = goldens("yaml.json");
  for (const Json& c : cases.as_array()) {
    const std::string& name = c.at("name").as_string();
    const std::string& text = c.at("text").as_string();
    // Here the message must match exactly. The one for unreadable YAML must also arrive as
    // YamlSyntaxError, which the message alone would not show.
    if (const Json* error = c.find("error")) {
      EXPECT_EQ(refusal([&] { yaml_view(text); }), error->as_string()) << name;
      if (error->as_string() == "invalid or excessively nested YAML") {
        EXPECT_THROW(yaml_view(text), YamlSyntaxError) << name;
      }
      continue;
    }
    JsonObject record;
    ASSERT_NO_THROW(record = yaml_view(text)) << name;
    EXPECT_EQ(wire(record.at("tree")), wire(c.at("tree"))) << name;
  }
}

TEST(YamlView, RecordCarriesTheTextUnchanged) {
  const std::string text = "a: 1\n";
  const JsonObject record = yaml_view(text);
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"kind", "format", "tree", "text", "original_text_authoritative",
                                                       "scalar_semantics", "offset_unit"}));
  EXPECT_EQ(record.at("format"), Json("yaml"));
  EXPECT_EQ(record.at("text"), Json(text));
  EXPECT_EQ(record.at("scalar_semantics"), Json("tagged_text_no_coercion"));
  EXPECT_EQ(record.at("offset_unit"), Json("unicode_codepoints"));
  EXPECT_EQ(keys_of(record.at("tree").as_object()),
            (std::vector<std::string>{"tag", "source_start", "source_end", "kind", "entries"}));
}

std::string scalars(std::size_t n) {
  std::string text;
  // The sequence is a node too, so 99999 entries make exactly 100,000 visits.
  for (std::size_t i = 0; i < n; ++i) text += "- x\n";
  return text;
}

// An anchored list of two, each next list two aliases of the one before:
// 2^levels leaves from a few lines.
std::string laughs(int levels) {
  // a0 has two leaves, a1 four, and a20 2^21, about two million, from 21 lines.
  std::string text = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= levels; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  }
  return text;
}

TEST(YamlView, Limits) {
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;
  };
  // One MiB written out 81 times is 81 MiB but just 82 nodes with the sequence, so the node limit
  // cannot be what refuses it.
  const std::string big(1 << 20, 'x');
  std::string aliased = "- &big " + big + "\n";
  for (int i = 0; i < 80; ++i) aliased += "- *big\n";
  // The outermost bracket is the root at depth 0, so 64 brackets put the scalar at depth 64. The
  // last two cases fix which refusal wins: a syntax error at the very end beats the node limit,
  // while a local tag past the limit is not reported.
  const std::vector<Case> cases = {
      {"scalar at depth 64", std::string(64, '[') + "1" + std::string(64, ']'), ""},
      {"scalar at depth 65", std::string(65, '[') + "1" + std::string(65, ']'), "cyclic or oversized YAML"},
      {"100,000 visits", scalars(99999), ""},
      {"100,001 visits", scalars(100000), "cyclic or oversized YAML"},
      {"visits through aliases", laughs(20), "cyclic or oversized YAML"},
      {"a large scalar written out again and again", aliased, "cyclic or oversized YAML"},
      {"nesting the reader refuses", std::string(5000000, '['), "invalid or excessively nested YAML"},
      {"nesting the reader refuses, closed", std::string(2000, '[') + std::string(2000, ']'),
       "invalid or excessively nested YAML"},
      {"no document", "", "invalid or excessively nested YAML"},
      {"only a comment", "# nothing\n", "invalid or excessively nested YAML"},
      {"a malformed tail after many nodes", scalars(150000) + "- [", "invalid or excessively nested YAML"},
      {"a local tag after the node limit", scalars(150000) + "- !t x\n", "cyclic or oversized YAML"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { yaml_view(c.text); }), c.refusal) << c.name;
}

TEST(YamlView, AliasesRepeatTheAnchoredNode) {
  const Json tree = yaml_view("a: &x [1]\nb: *x\n").at("tree");
  const Json& first = tree.at("entries").at(0).at("value");
  const Json& second = tree.at("entries").at(1).at("value");
  EXPECT_EQ(wire(first), wire(second));
  // Offset 3 is the & in the first line, so the anchor belongs to the node's span. The alias
  // repeats this offset instead of giving its own place.
  EXPECT_EQ(first.at("source_start"), Json(3));
}

TEST(YamlView, ReaderProblemIsKept) {
  try {
    yaml_view("a: 'b\n");
    FAIL();
  } catch (const YamlSyntaxError& e) {
    EXPECT_STREQ(e.what(), "invalid or excessively nested YAML");
    EXPECT_FALSE(e.problem().empty());
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::config_views
