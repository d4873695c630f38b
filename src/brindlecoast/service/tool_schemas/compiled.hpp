#pragma once
// The compiled form of a schema: one Node per schema met in the document
// (and in the bundled meta-schemas it references), each keyword's operands
// decoded once, references resolved to nodes, patterns compiled. The nodes
// point into the documents they were compiled from, which the Compiled
// value (or the process-wide store of meta-schemas) keeps alive.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/service/tool_schemas.hpp"

namespace brindlecoast::service::tool_schemas::detail {

using core::BigInt;
using core::Json;
using core::JsonArray;
using core::JsonObject;

struct Node;

// A schema resource: a document or a subschema with an identifier of its
// own. The dynamic scope of a check is the chain of resources entered.
struct Resource {
  std::string uri;  // without a fragment
  const Node* root = nullptr;
  bool recursive_anchor = false;
  std::unordered_map<std::string, const Node*> dynamic_anchors;
};

enum TypeBit : unsigned {
  kNull = 1,
  kBoolean = 2,
  kInteger = 4,
  kNumber = 8,
  kString = 16,
  kArray = 32,
  kObject = 64,
  kAny = 128,
  kUnknown = 256,  // a type name no dialect knows: matches nothing
};

struct Dependency {
  std::string name;
  std::vector<std::string> required;
  const Node* schema = nullptr;
};

struct PatternSchema {
  std::unique_ptr<core::Regex> regex;
  const Node* schema = nullptr;
};

struct Node {
  const Json* source = nullptr;
  const Resource* resource = nullptr;
  int boolean = -1;  // 0 or 1 for a boolean schema

  bool has_type = false;
  unsigned types = 0;
  std::vector<const Node*> type_schemas;  // draft 3
  bool has_disallow = false;
  unsigned disallow = 0;
  std::vector<const Node*> disallow_schemas;

  const Json* enum_values = nullptr;
  const Json* const_value = nullptr;

  const Json* minimum = nullptr;
  const Json* maximum = nullptr;
  bool minimum_exclusive = false;  // drafts 3 and 4
  bool maximum_exclusive = false;
  const Json* exclusive_minimum = nullptr;  // from draft 6 on
  const Json* exclusive_maximum = nullptr;
  const Json* multiple_of = nullptr;

  std::optional<double> min_length, max_length;
  std::unique_ptr<core::Regex> pattern;

  bool items_is_array = false;
  const Node* items = nullptr;
  std::vector<const Node*> prefix;  // "items" as an array, or "prefixItems"
  const Node* additional_items = nullptr;
  const Node* contains = nullptr;
  std::optional<double> min_contains, max_contains;
  std::optional<double> min_items, max_items;
  bool unique_items = false;

  std::vector<std::pair<std::string, const Node*>> properties;
  std::unordered_map<std::string, const Node*> property_index;
  std::vector<PatternSchema> pattern_properties;
  const Node* additional_properties = nullptr;
  const Node* property_names = nullptr;
  std::vector<std::string> required;
  std::vector<Dependency> dependencies;
  std::optional<double> min_properties, max_properties;

  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_schema = nullptr;
  const Node* if_schema = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;

  const Node* unevaluated_items = nullptr;
  const Node* unevaluated_properties = nullptr;
  bool has_unevaluated = false;

  // References. Up to draft 7 a "$ref" makes every sibling keyword void.
  bool ref_only = false;
  const Node* ref = nullptr;
  const Node* dynamic_ref = nullptr;
  std::string dynamic_name;  // set when the target opens a dynamic anchor
  const Node* recursive_ref = nullptr;
  bool recursive_dynamic = false;
};

struct Compiled {
  Dialect dialect = Dialect::Draft202012;
  std::shared_ptr<const Json> document;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<Resource>> resources;
  const Node* root = nullptr;
};

// Compiles `document` as a schema of `dialect`; SchemaError when a
// reference names nothing, a pattern does not compile, or references lead
// back to a schema without descending into the value.
std::shared_ptr<const Compiled> compile(std::shared_ptr<const Json> document, Dialect dialect);

// Checks `instance`; true when it conforms. `error` (when not null) gets the
// first violation. Throws ValidationError when a limit is reached.
bool evaluate(const Compiled& compiled, const Json& instance, std::string* error);

// One round of percent-decoding: the bytes read as UTF-8, invalid sequences
// replaced; "+" stays.
std::string percent_decode(std::string_view text);

// The bundled meta-schemas by their identifier (no fragment), and the
// compiled meta-schema of each dialect.
const Json* stored_document(std::string_view uri);
const Compiled& meta_schema(Dialect dialect);

}  // namespace brindlecoast::service::tool_schemas::detail
