// validate_schema and the validators it returns: the refusals, Python's
// jsonschema semantics, the keywords of 2019-09 and 2020-12 (which the
// installed JSON Schema test suite does not cover; Python's jsonschema is
// their oracle here, where it is installed), and the limits that hold
// hostile schemas and values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/tool_schemas.hpp"

namespace brindlecoast::service::tool_schemas {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

Json J(std::string_view text) { return core::loads(text); }

// The failure validate_schema raises for `schema`: "" when it passes, else
// "schema: " or "bounds: " and the message.
std::string refusal(const Json& schema) {
  try {
    validate_schema(schema);
    return "";
  } catch (const SchemaError& e) {
    return std::string("schema: ") + e.what();
  } catch (const core::InvalidValue& e) {
    return std::string("bounds: ") + e.what();
  }
}

TEST(ValidateSchema, RefusesWhatCannotBeCheckedLocally) {
  struct Case {
    const char* schema;
    const char* refusal;  // prefix of the expected refusal; "" to pass
  };
  const Case cases[] = {
      {R"({"$ref":"other.json#/a"})", "bounds: external schema references are not fetched"},
      {R"({"$ref":"#"})", "schema: schema references lead back to themselves"},
      {R"({"allOf":[{"$ref":"#/$defs/a"}],"$defs":{"a":{"anyOf":[{"$ref":"#"}]}}})",
       "schema: schema references lead back to themselves"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"a":{"$ref":"#/definitions/b"},"b":{"not":{"$ref":"#/definitions/a"}}},"$ref":"#/definitions/a"})",
       "schema: schema references lead back to themselves"},
      // Recursion that descends into the value is fine.
      {R"({"properties":{"next":{"$ref":"#"}}})", ""},
      {R"({"$ref":"#/$defs/missing"})", "schema: unresolvable reference"},
      {R"({"$ref":"#nowhere"})", "schema: unresolvable reference"},
      {R"({"pattern":"("})", "schema: invalid pattern"},
      {R"({"patternProperties":{"[":{}}})", "schema: invalid pattern"},
      {R"({"type":"strin"})", "schema: "},
      {R"({"minLength":-1})", "schema: "},
      // An array of schemas in "items" is a draft 7 form.
      {R"({"items":[{"type":"string"}]})", "schema: "},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"string"}]})", ""},
      {R"({"$schema":"http://json-schema.org/draft-07/schema","items":[{"type":"string"}]})", ""},
      // An unknown dialect is taken as 2020-12.
      {R"({"$schema":"https://example.com/mine","items":[{"type":"string"}]})", "schema: "},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","exclusiveMinimum":3})", "schema: "},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","minimum":3,"exclusiveMinimum":true})", ""},
      {"[]", "bounds: invalid tool schema size"},
  };
  for (const Case& c : cases) {
    std::string got = refusal(J(c.schema));
    if (std::string(c.refusal).empty()) {
      EXPECT_EQ(got, "") << c.schema;
    } else {
      EXPECT_EQ(got.rfind(c.refusal, 0), 0u) << c.schema << " -> " << got;
    }
  }
}

TEST(ValidateSchema, RefusesIdentifiersThatResolveToTooMuchText) {
  // Each reference resolves against the 100 KB identifier around it: 6,000
  // of them would make 600 MB of text out of a 250 KB schema.
  auto schema = [](std::size_t id_length, int references) {
    JsonObject properties;
    for (int i = 0; i < references; ++i) properties.set(std::to_string(i), Json::object({{"$ref", "#"}}));
    return Json::object({{"$id", "http://x.example/" + std::string(id_length, 'a') + "/"},
                         {"type", "object"},
                         {"properties", Json(properties)},
                         {"$defs", Json::object({{"inner", Json::object({{"$id", "inner"}, {"type", "integer"}})}})}});
  };
  EXPECT_EQ(refusal(schema(100'000, 6'000)), "schema: schema identifiers are too long");
  SchemaValidator v = validate_schema(schema(2'000, 200));
  EXPECT_TRUE(v.is_valid(J(R"({"0":{"1":{}}})")));
  EXPECT_FALSE(v.is_valid(J(R"({"0":{"1":3}})")));
}

TEST(ValidateSchema, DialectFollowsSchemaMember) {
  EXPECT_EQ(validate_schema(J("{}")).dialect(), Dialect::Draft202012);
  EXPECT_EQ(validate_schema(J(R"({"$schema":"http://json-schema.org/draft-03/schema#"})")).dialect(), Dialect::Draft3);
  EXPECT_EQ(validate_schema(J(R"({"$schema":"http://json-schema.org/draft-06/schema"})")).dialect(), Dialect::Draft6);
  EXPECT_EQ(validate_schema(J(R"({"$schema":"https://json-schema.org/draft/2019-09/schema"})")).dialect(),
            Dialect::Draft201909);
  EXPECT_EQ(dialect_of(J(R"({"$schema":5})")), Dialect::Draft202012);
}

struct Semantics {
  const char* schema;
  const char* data;
  bool valid;
};

// Cases whose answer is that of Python's jsonschema (checked against it by
// PythonAgrees below where it is installed).
const Semantics kSemantics[] = {
    // Integers from draft 6 on include floats without a fraction.
    {R"({"type":"integer"})", "1.0", true},
    {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})", "1.0", false},
    {R"({"type":"integer"})", "1.5", false},
    {R"({"type":"integer"})", "123456789012345678901234567890", true},
    // Booleans are never numbers, and true is not 1.
    {R"({"type":"number"})", "true", false},
    {R"({"minimum":0})", "true", true},
    {R"({"enum":[1]})", "true", false},
    {R"({"enum":[true]})", "1", false},
    {R"({"enum":[1]})", "1.0", true},
    {R"({"const":false})", "0", false},
    {R"({"const":{"a":[1,true]}})", R"({"a":[1.0,true]})", true},
    {R"({"const":{"a":[1,true]}})", R"({"a":[true,1]})", false},
    {R"({"uniqueItems":true})", "[1,true]", true},
    {R"({"uniqueItems":true})", "[0,false]", true},
    {R"({"uniqueItems":true})", "[1,1.0]", false},
    {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])", false},
    {R"({"uniqueItems":true})", R"([[1],[true]])", true},
    // A pattern searches; it is not anchored.
    {R"({"pattern":"b"})", R"("abc")", true},
    {R"({"pattern":"^b"})", R"("abc")", false},
    {R"({"patternProperties":{"^x":{"type":"string"}},"additionalProperties":false})", R"({"xa":"s"})", true},
    {R"({"patternProperties":{"^x":{"type":"string"}},"additionalProperties":false})", R"({"ya":"s"})", false},
    // Lengths count code points.
    {R"({"maxLength":2})", R"("\u00e9\u00e9")", true},
    {R"({"maxLength":1})", R"("\ud83d\ude00")", true},
    {R"({"format":"email"})", R"("not an address")", true},
    {R"({"multipleOf":0.01})", "0.07", false},  // 0.07 / 0.01 is 7.000000000000001
    {R"({"multipleOf":0.5})", "4.5", true},
    {R"({"multipleOf":0.5})", "1e308", true},
    {R"({"multipleOf":3})", "123456789012345678901234567891", false},
    {R"({"multipleOf":3})", "123456789012345678901234567890", true},
    // 2020-12: prefixItems and items.
    {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a"])", true},
    {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a",1])", false},
    {R"({"prefixItems":[{"type":"string"}],"items":{"type":"integer"}})", R"(["a",1,2])", true},
    {R"({"contains":{"type":"string"},"minContains":2,"maxContains":3})", R"(["a",1,"b"])", true},
    {R"({"contains":{"type":"string"},"minContains":2})", R"(["a",1])", false},
    {R"({"contains":{"type":"string"},"maxContains":1})", R"(["a","b"])", false},
    {R"({"contains":{"type":"string"},"minContains":0})", R"([1])", true},
    {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", false},
    {R"({"dependentSchemas":{"a":{"required":["b"]}}})", R"({"a":1,"b":2})", true},
    // Unevaluated keywords see what the in-place applicators evaluated.
    {R"({"properties":{"a":true},"unevaluatedProperties":false})", R"({"a":1,"b":2})", false},
    {R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1})", true},
    {R"({"anyOf":[{"properties":{"a":true}},{"properties":{"b":true}}],"unevaluatedProperties":false})",
     R"({"a":1,"b":2})", true},
    {R"({"oneOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"b":true}}],"unevaluatedProperties":false})",
     R"({"a":1,"b":2})", false},
    {R"({"if":{"properties":{"a":{"const":1}}},"then":{"properties":{"b":true}},"unevaluatedProperties":false})",
     R"({"a":1,"b":2})", true},
    {R"({"not":{"properties":{"a":{"type":"string"}}},"unevaluatedProperties":false})", R"({"a":1})", false},
    {R"({"$ref":"#/$defs/a","$defs":{"a":{"properties":{"a":true}}},"unevaluatedProperties":false})", R"({"a":1})",
     true},
    {R"({"prefixItems":[true],"unevaluatedItems":false})", R"([1,2])", false},
    {R"({"allOf":[{"prefixItems":[true,true]}],"unevaluatedItems":false})", R"([1,2])", true},
    {R"({"contains":{"type":"string"},"unevaluatedItems":{"type":"integer"}})", R"(["a",1])", true},
    {R"({"contains":{"type":"string"},"unevaluatedItems":{"type":"integer"}})", R"(["a",1.5])", false},
    {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","items":[true],"unevaluatedItems":false})",
     R"([1,2])", false},
    {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","items":[true],"additionalItems":{"type":"integer"}})",
     R"([1,"x"])", false},
    // References: anchors, $ref beside other keywords from 2019-09 on.
    {R"({"$ref":"#item","$defs":{"x":{"$anchor":"item","type":"string"}}})", R"("s")", true},
    {R"({"$ref":"#item","$defs":{"x":{"$anchor":"item","type":"string"}}})", "1", false},
    {R"({"$ref":"#/$defs/s","maxLength":2,"$defs":{"s":{"type":"string"}}})", R"("abc")", false},
    {R"({"$schema":"http://json-schema.org/draft-07/schema#","$ref":"#/definitions/s","maxLength":2,"definitions":{"s":{"type":"string"}}})",
     R"("abc")", true},
    {R"({"$defs":{"a~b":{"type":"string"},"c/d":{"type":"integer"}},"properties":{"x":{"$ref":"#/$defs/a~0b"},"y":{"$ref":"#/$defs/c~1d"}}})",
     R"({"x":"s","y":1})", true},
    {R"({"$defs":{"a b":{"type":"string"}},"$ref":"#/$defs/a%20b"})", "1", false},
    // Dynamic references find the outermost dynamic anchor of the scope.
    {R"({"$id":"https://h/root","$ref":"list","$defs":{"item":{"$dynamicAnchor":"item","type":"string"},"list":{"$id":"list","type":"array","items":{"$dynamicRef":"#item"},"$defs":{"item":{"$dynamicAnchor":"item"}}}}})",
     R"(["a",1])", false},
    {R"({"$id":"https://h/root","$ref":"list","$defs":{"item":{"$dynamicAnchor":"item","type":"string"},"list":{"$id":"list","type":"array","items":{"$dynamicRef":"#item"},"$defs":{"item":{"$dynamicAnchor":"item"}}}}})",
     R"(["a","b"])", true},
    {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$id":"https://h/tree","$recursiveAnchor":true,"$ref":"node","$defs":{"node":{"$id":"node","$recursiveAnchor":true,"type":"object","properties":{"kids":{"type":"array","items":{"$recursiveRef":"#"}}}}},"properties":{"name":{"type":"string"}}})",
     R"({"kids":[{"name":1}]})", false},
    {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$id":"https://h/tree","$recursiveAnchor":true,"$ref":"node","$defs":{"node":{"$id":"node","$recursiveAnchor":true,"type":"object","properties":{"kids":{"type":"array","items":{"$recursiveRef":"#"}}}}},"properties":{"name":{"type":"string"}}})",
     R"({"kids":[{"name":"x"}]})", true},
};

// Cases where Python's jsonschema 4.10.3 answers otherwise, and why ours is
// right: it compares enum members with Python's == below the top level, so
// [false] would be one of [[0]].
const Semantics kPythonDiffers[] = {
    {R"({"enum":[[0]]})", "[false]", false},
    {R"({"enum":[{"a":1}]})", R"({"a":true})", false},
};

// Through build_validator: some cases refer by "$id", which the gateway's
// bounds refuse before any validator sees them.
TEST(SchemaSemantics, FollowPythonJsonschema) {
  std::vector<Semantics> all(std::begin(kSemantics), std::end(kSemantics));
  all.insert(all.end(), std::begin(kPythonDiffers), std::end(kPythonDiffers));
  for (const Semantics& c : all) {
    SchemaValidator v = build_validator(J(c.schema));
    EXPECT_EQ(v.is_valid(J(c.data)), c.valid) << c.schema << " / " << c.data;
    if (!c.valid) {
      EXPECT_THROW(v.validate(J(c.data)), ValidationError) << c.schema << " / " << c.data;
    }
  }
}

// The same cases through Python's jsonschema: its answers are ours.
TEST(SchemaSemantics, PythonAgrees) {
  if (std::system("python3 -c 'import jsonschema' 2>/dev/null") != 0) GTEST_SKIP() << "python3-jsonschema missing";
  auto dir = std::filesystem::temp_directory_path() / ("schemas-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  JsonArray cases;
  for (const Semantics& c : kSemantics) cases.push_back(Json::object({{"schema", J(c.schema)}, {"data", J(c.data)}}));
  {
    std::ofstream out(dir / "cases.json");
    out << core::dumps(Json(cases));
  }
  std::string script =
      "import json,sys\n"
      "from jsonschema import validators\n"
      "out=[]\n"
      "for c in json.load(open(sys.argv[1])):\n"
      "  cls=validators.validator_for(c['schema'])\n"
      "  cls.check_schema(c['schema'])\n"
      "  out.append(cls(c['schema']).is_valid(c['data']))\n"
      "json.dump(out,open(sys.argv[2],'w'))\n";
  {
    std::ofstream out(dir / "oracle.py");
    out << script;
  }
  std::string command = "python3 -W ignore " + (dir / "oracle.py").string() + " " + (dir / "cases.json").string() +
                        " " + (dir / "answers.json").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "answers.json");
  std::stringstream text;
  text << in.rdbuf();
  Json answers = core::loads(text.str());
  std::filesystem::remove_all(dir);
  ASSERT_EQ(answers.size(), std::size(kSemantics));
  for (std::size_t i = 0; i < std::size(kSemantics); ++i) {
    EXPECT_EQ(answers.at(i).as_bool(), kSemantics[i].valid) << kSemantics[i].schema << " / " << kSemantics[i].data;
  }
}

TEST(SchemaValidation, NamesTheFirstViolationAndWhere) {
  SchemaValidator v = validate_schema(J(R"({"properties":{"a":{"items":{"type":"string"}}},"required":["b"]})"));
  try {
    v.validate(J(R"({"a":["x",3],"b":1})"));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "3 is not of type 'string' at /a/1");
    EXPECT_EQ(e.code(), "tool_arguments_invalid");
  }
  try {
    v.validate(J(R"({"a":[]})"));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "\"b\" is a required property");
  }
  // A copy shares the compiled form and answers alike.
  SchemaValidator copy = v;
  EXPECT_TRUE(copy.is_valid(J(R"({"b":1})")));
}

TEST(SchemaValidation, HostilePatternsFailAtTheirLimit) {
  // Catastrophic backtracking ends at PCRE2's limits: a failed check, not a
  // hang, and not a match by default.
  SchemaValidator v = validate_schema(J(R"({"pattern":"^(a|a)*$"})"));
  std::string subject(40, 'a');
  subject += '!';
  EXPECT_THROW(v.validate(Json(subject)), ValidationError);
  EXPECT_FALSE(v.is_valid(Json(subject)));
  // In a place where no match would pass, a limit hit still fails.
  SchemaValidator keys = validate_schema(J(R"({"patternProperties":{"^(a|a)*$":false}})"));
  EXPECT_FALSE(keys.is_valid(Json::object({{subject, 1}})));
  EXPECT_TRUE(keys.is_valid(Json::object({{"b", 1}})));
}

TEST(SchemaValidation, BranchingReferencesHitTheStepLimit) {
  // Each level refers twice to the next: 2^40 schema applications.
  JsonObject defs;
  for (int i = 0; i < 40; ++i) {
    std::string next = "#/$defs/d" + std::to_string(i + 1);
    defs.set("d" + std::to_string(i), Json::object({{"allOf", Json::array({Json::object({{"$ref", next}}),
                                                                          Json::object({{"$ref", next}})})}}));
  }
  defs.set("d40", Json::object({{"type", "integer"}}));
  Json schema = Json::object({{"$defs", Json(defs)}, {"$ref", "#/$defs/d0"}});
  SchemaValidator v = validate_schema(schema);
  try {
    v.validate(Json(1));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "schema evaluation limit reached");
  }
}

TEST(SchemaValidation, ComparisonsCountAgainstTheStepLimit) {
  // One schema application per item, but each compares the item with every
  // entry of a long "enum": 2,000 x 10,000 comparisons.
  JsonArray names;
  for (int i = 0; i < 10000; ++i) names.push_back(Json(i));
  SchemaValidator v = validate_schema(Json::object({{"items", Json::object({{"enum", Json(names)}})}}));
  JsonArray items(2000, Json(9999));
  try {
    v.validate(Json(items));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "schema evaluation limit reached");
  }
  // The same with fewer items stays well within it.
  EXPECT_TRUE(v.is_valid(Json(JsonArray(20, Json(9999)))));
  // Names matched against many patterns count too.
  JsonObject patterns;
  for (int i = 0; i < 5000; ++i) patterns.set("^k" + std::to_string(i) + "$", Json::object());
  SchemaValidator keys = validate_schema(Json::object({{"patternProperties", Json(patterns)}}));
  JsonObject wide;
  for (int i = 0; i < 3000; ++i) wide.set("n" + std::to_string(i), Json(i));
  EXPECT_THROW(keys.validate(Json(wide)), ValidationError);
  EXPECT_TRUE(keys.is_valid(Json::object({{"k1", 1}, {"n", 2}})));
}

TEST(SchemaValidation, UniqueItemsOfLargeIntegersThatShareAFloat) {
  // 10^27 + k for every k below 20,000 is one float but 20,000 integers.
  SchemaValidator v = validate_schema(J(R"({"uniqueItems":true})"));
  JsonArray items;
  for (int i = 0; i < 20000; ++i) items.push_back(J("1000000000000000000000" + std::to_string(100000 + i)));
  EXPECT_TRUE(v.is_valid(Json(items)));
  JsonArray twice = items;
  twice.push_back(J("1000000000000000000000119999"));
  EXPECT_FALSE(v.is_valid(Json(twice)));
  // A float equal to an integer, and equal texts, among them.
  for (const char* extra : {"1.0", "2.5", "\"x\""}) {
    JsonArray mixed(items.begin(), items.begin() + 100);
    mixed.push_back(J("1"));
    mixed.push_back(J("\"x\""));
    mixed.push_back(J(extra));
    EXPECT_EQ(v.is_valid(Json(mixed)), std::string(extra) == "2.5") << extra;
  }
}

TEST(SchemaValidation, EvaluatedNamesHandedUpALongChainCountAgainstTheStepLimit) {
  // Ten paths down a chain of 300 schemas to one that evaluates every name
  // of a 5,000-member value; "unevaluatedProperties" wants the names at the
  // top, and each level of the chain hands all 5,000 up.
  auto chain = [](int levels) {
    JsonObject defs;
    for (int i = 0; i < levels; ++i) {
      defs.set("d" + std::to_string(i),
               Json::object({{"allOf", Json::array({Json::object({{"$ref", "#/$defs/d" + std::to_string(i + 1)}})})}}));
    }
    defs.set("d" + std::to_string(levels), Json::object({{"additionalProperties", true}}));
    JsonArray paths(10, Json::object({{"$ref", "#/$defs/d0"}}));
    return validate_schema(
        Json::object({{"$defs", Json(defs)}, {"allOf", Json(paths)}, {"unevaluatedProperties", false}}));
  };
  JsonObject wide;
  for (int i = 0; i < 5000; ++i) wide.set("n" + std::to_string(i), Json(i));
  try {
    chain(300).validate(Json(wide));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "schema evaluation limit reached");
  }
  EXPECT_TRUE(chain(3).is_valid(Json(wide)));
}

TEST(SchemaValidation, ReadingALongTextCountsAgainstTheStepLimit) {
  // 2,000 references to one length bound, each reading a 1 MB text whole.
  JsonArray refs(2000, Json::object({{"$ref", "#/$defs/long"}}));
  SchemaValidator v = validate_schema(Json::object(
      {{"$defs", Json::object({{"long", Json::object({{"minLength", 1}, {"pattern", "x$"}})}})}, {"allOf", Json(refs)}}));
  const std::string text(1 << 20, 'x');
  try {
    v.validate(Json(text));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "schema evaluation limit reached");
  }
  EXPECT_TRUE(v.is_valid(Json(std::string(1000, 'x'))));
}

TEST(SchemaValidation, DeepRecursionThroughReferencesIsBounded) {
  SchemaValidator v = validate_schema(J(R"({"type":"array","items":{"$ref":"#"}})"));
  Json deep = Json::array();
  for (int i = 0; i < 1000; ++i) deep = Json::array({deep});
  EXPECT_THROW(v.validate(deep), ValidationError);
  Json shallow = Json::array();
  for (int i = 0; i < 100; ++i) shallow = Json::array({shallow});
  EXPECT_TRUE(v.is_valid(shallow));
}

// The meta-schemas are compiled on first use, here by several threads at
// once (each test runs in a process of its own); then one validator serves
// them all.
TEST(SchemaValidationConcurrent, OneValidatorOnManyThreads) {
  const Json schema = J(R"({"properties":{"a":{"pattern":"^x+$"}},"unevaluatedProperties":false})");
  std::vector<std::optional<SchemaValidator>> own(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { own[t].emplace(validate_schema(schema)); });
  for (auto& thread : threads) thread.join();
  threads.clear();
  const SchemaValidator& v = *own[0];
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (own[t]->is_valid(J(R"({"b":1})"))) ++wrong[t];
      for (int i = 0; i < 200; ++i) {
        if (!v.is_valid(J(R"({"a":"xx"})")) || v.is_valid(J(R"({"a":"xy"})")) || v.is_valid(J(R"({"b":1})"))) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace brindlecoast::service::tool_schemas
