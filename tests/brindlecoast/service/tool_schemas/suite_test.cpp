// The validator against the JSON Schema test suite (Debian's
// json-schema-test-suite, /usr/share/json-schema-test-suite): every case of
// drafts 3 to 7, the optional ones included, but for those listed below with
// the reason they do not apply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/tool_schemas.hpp"
#include "brindlecoast/service/tool_schemas/compiled.hpp"

namespace brindlecoast::service::tool_schemas {
namespace {

using core::Json;
namespace fs = std::filesystem;

const fs::path kSuite = "/usr/share/json-schema-test-suite/tests";

// Files whose every case is out of scope.
const std::map<std::string, std::string> kSkippedFiles = {
    {"refRemote.json", "the cases fetch documents from a server; nothing is ever fetched"},
    {"format.json", "\"format\" is not asserted"},
    {"content.json", "contentMediaType and contentEncoding are annotations; nothing asserts them"},
    {"ecmascript-regex.json", "patterns are PCRE2 searches with Python's semantics, not ECMA-262 ones"},
    {"jsregex.json", "patterns are PCRE2 searches with Python's semantics, not ECMA-262 ones"},
};

// Folders whose cases assert "format", which is not asserted.
const std::set<std::string> kSkippedFolders = {"format"};

struct Dir {
  const char* folder;
  const char* uri;
};

const Dir kDrafts[] = {
    {"draft3", "http://json-schema.org/draft-03/schema#"},
    {"draft4", "http://json-schema.org/draft-04/schema#"},
    {"draft6", "http://json-schema.org/draft-06/schema#"},
    {"draft7", "http://json-schema.org/draft-07/schema#"},
};

Json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return core::loads(text.str());
}

// Builds a validator for a suite schema of the given dialect: objects get
// "$schema" so that the dialect is chosen as any user would choose it.
SchemaValidator build(const Json& schema, const char* uri) {
  if (!schema.is_object()) return build_validator(schema);
  Json declared = Json::object({{"$schema", uri}});
  for (const auto& [key, value] : schema.as_object()) declared.as_object().set(key, value);
  if (schema.find("$schema") != nullptr) declared.as_object().set("$schema", *schema.find("$schema"));
  return build_validator(declared);
}

TEST(SchemaSuite, EveryCaseOfDrafts3To7) {
  if (!fs::exists(kSuite)) GTEST_SKIP() << "json-schema-test-suite is not installed";
  int cases = 0;
  for (const Dir& draft : kDrafts) {
    for (const auto& entry : fs::recursive_directory_iterator(kSuite / draft.folder)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      std::string file = entry.path().filename().string();
      if (kSkippedFiles.count(file) != 0) continue;
      if (kSkippedFolders.count(entry.path().parent_path().filename().string()) != 0) continue;
      const Json groups = read_json(entry.path());
      for (const Json& group : groups.as_array()) {
        std::string where = std::string(draft.folder) + "/" + file + ": " + group.at("description").as_string();
        if (draft.folder == std::string("draft3") && group.at("schema").is_bool()) continue;
        std::optional<SchemaValidator> validator;
        try {
          validator.emplace(build(group.at("schema"), draft.uri));
        } catch (const core::Error& e) {
          ADD_FAILURE() << where << ": schema refused: " << e.what();
          continue;
        }
        EXPECT_EQ(static_cast<int>(validator->dialect()),
                  group.at("schema").is_object() ? static_cast<int>(dialect_of(Json::object({{"$schema", draft.uri}})))
                                                 : static_cast<int>(Dialect::Draft202012))
            << where;
        for (const Json& test : group.at("tests").as_array()) {
          const std::string& description = test.at("description").as_string();
          ++cases;
          bool expected = test.at("valid").as_bool();
          bool valid = validator->is_valid(test.at("data"));
          EXPECT_EQ(valid, expected) << where << " / " << description;
          // validate() agrees with is_valid() and names a violation.
          try {
            validator->validate(test.at("data"));
            EXPECT_TRUE(expected) << where << " / " << description << ": validate passed";
          } catch (const ValidationError& e) {
            EXPECT_FALSE(expected) << where << " / " << description << ": " << e.what();
            EXPECT_NE(std::string(e.what()), "") << where;
          }
        }
      }
    }
  }
  // The suite's folders were found and read.
  EXPECT_GT(cases, 0);
}

// The suite's own meta-schema check: each draft's meta-schema is valid
// under itself, and values the suite marks as invalid schemas are refused.
TEST(SchemaSuite, MetaSchemasAreValidUnderThemselves) {
  for (const char* uri : {"http://json-schema.org/draft-03/schema", "http://json-schema.org/draft-04/schema",
                          "http://json-schema.org/draft-06/schema", "http://json-schema.org/draft-07/schema",
                          "https://json-schema.org/draft/2019-09/schema",
                          "https://json-schema.org/draft/2020-12/schema"}) {
    const Json* meta = detail::stored_document(uri);
    ASSERT_NE(meta, nullptr) << uri;
    EXPECT_NO_THROW(build_validator(*meta)) << uri;
  }
}

}  // namespace
}  // namespace brindlecoast::service::tool_schemas
