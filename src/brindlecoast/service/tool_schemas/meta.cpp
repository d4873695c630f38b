/*
 * Picks a schema's dialect, checks the schema against that dialect's meta-schema and compiles it
 * into a SchemaValidator. The "$schema" member selects the dialect, the dialect selects an entry
 * in a table of compiled meta-schemas, and that table reads its documents from a process-wide
 * store keyed by URI. Store and table are function-local statics built on first use, the store
 * being complete before the table is. A schema is compiled only after it has passed its
 * meta-schema, and the resulting validator then evaluates instances without consulting the store
 * or the table here.
 */
#include <array>
#include <string_view>
#include <unordered_map>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/tool_schemas/compiled.hpp"

// The texts linked in by meta.S.
extern "C" {
// Each text is a pair of symbols, start and one past the end. The arrays have no declared size, so
// the length comes from subtracting the two and no terminating NUL is relied on.
extern const char pelmora_meta_draft3[], pelmora_meta_draft3_end[];
extern const char pelmora_meta_draft4[], pelmora_meta_draft4_end[];
extern const char pelmora_meta_draft6[], pelmora_meta_draft6_end[];
extern const char pelmora_meta_draft7[], pelmora_meta_draft7_end[];
extern const char pelmora_meta_draft201909[], pelmora_meta_draft201909_end[];
extern const char pelmora_meta_draft202012[], pelmora_meta_draft202012_end[];
extern const char pelmora_meta_vocabularies[], pelmora_meta_vocabularies_end[];
}

namespace brindlecoast::service::tool_schemas {

namespace {

struct Known {
  std::string_view id;  // without the empty fragment some drafts write
  Dialect dialect;
};

// The URIs are compared exactly, so they must be listed without a trailing "#". meta_schema() uses
// the Dialect values as indexes into an array of the same size, so they must be distinct and lie
// between 0 and 5.
constexpr std::array<Known, 6> kDialects{{
    {"http://json-schema.org/draft-03/schema", Dialect::Draft3},
    {"http://json-schema.org/draft-04/schema", Dialect::Draft4},
    {"http://json-schema.org/draft-06/schema", Dialect::Draft6},
    {"http://json-schema.org/draft-07/schema", Dialect::Draft7},
    {"https://json-schema.org/draft/2019-09/schema", Dialect::Draft201909},
    {"https://json-schema.org/draft/2020-12/schema", Dialect::Draft202012},
}};

std::string_view without_empty_fragment(std::string_view uri) {
  // One "#" at the very end goes: ".../draft-07/schema#" becomes ".../draft-07/schema", while
  // ".../schema#/definitions/a" is kept whole. The result is a view into the caller's text.
  if (!uri.empty() && uri.back() == '#') uri.remove_suffix(1);
  return uri;
}

// The bundled documents, parsed once per process and never changed.
class Store {
 public:
  Store() {
    add(pelmora_meta_draft3, pelmora_meta_draft3_end);
    add(pelmora_meta_draft4, pelmora_meta_draft4_end);
    add(pelmora_meta_draft6, pelmora_meta_draft6_end);
    add(pelmora_meta_draft7, pelmora_meta_draft7_end);
    add(pelmora_meta_draft201909, pelmora_meta_draft201909_end);
    add(pelmora_meta_draft202012, pelmora_meta_draft202012_end);
    // One text holds several documents here, as an object from URI to document. The keys are
    // stored as written, while find() strips a final "#", so a key that ends in "#" could not be
    // found.
    core::Json vocabularies = core::strict_loads(std::string_view(
        pelmora_meta_vocabularies, static_cast<std::size_t>(pelmora_meta_vocabularies_end - pelmora_meta_vocabularies)));
    for (auto& [uri, document] : vocabularies.as_object()) {
      // Each document has its own heap allocation, so the addresses find() hands out do not depend
      // on the map's layout. emplace keeps the first entry when a URI is already present.
      documents_.emplace(uri, std::make_unique<core::Json>(std::move(document)));
    }
  }

  // Accepts the URI with or without an empty fragment. The pointer stays owned by the store, and
  // nullptr means that no bundled document has that URI.
  const core::Json* find(std::string_view uri) const {
    auto found = documents_.find(std::string(without_empty_fragment(uri)));
    return found == documents_.end() ? nullptr : found->second.get();
  }

 private:
  void add(const char* begin, const char* end) {
    auto document = std::make_unique<core::Json>(
        core::strict_loads(std::string_view(begin, static_cast<std::size_t>(end - begin))));
    // Drafts 3 and 4 name a schema with "id", later ones with "$id". Each text passed here must
    // have one of the two at its root, as a string, because it becomes the key.
    const core::Json* id = document->find("$id");
    if (id == nullptr) id = document->find("id");
    std::string uri(without_empty_fragment(id->as_string()));
    documents_.emplace(std::move(uri), std::move(document));
  }

  std::unordered_map<std::string, std::unique_ptr<core::Json>> documents_;
};

const Store& store() {
  static const Store instance;
  return instance;
}

}  // namespace

Dialect dialect_of(const core::Json& schema) {
  const core::Json* declared = schema.is_object() ? schema.find("$schema") : nullptr;
  if (declared == nullptr || !declared->is_string()) return Dialect::Draft202012;
  std::string_view uri = without_empty_fragment(declared->as_string());
  for (const Known& known : kDialects) {
    if (known.id == uri) return known.dialect;
  }
  return Dialect::Draft202012;
}

namespace detail {

const Json* stored_document(std::string_view uri) { return store().find(uri); }

const Compiled& meta_schema(Dialect dialect) {
  // Each meta-schema is compiled once, on first use, and shared from then
  // on; the compiled form is immutable.
  static const std::array<std::shared_ptr<const Compiled>, 6> compiled = [] {
    std::array<std::shared_ptr<const Compiled>, 6> out;
    for (const Known& known : kDialects) {
      // The store owns the document for the life of the process.
      const Json* document = stored_document(known.id);
      // The aliasing constructor with an empty owner yields a pointer that counts no references
      // and deletes nothing. The slot is chosen by the enum value, so the order of kDialects does
      // not matter.
      out[static_cast<std::size_t>(known.dialect)] =
          compile(std::shared_ptr<const Json>(std::shared_ptr<const Json>(), document), known.dialect);
    }
    return out;
  }();
  return *compiled[static_cast<std::size_t>(dialect)];
}

}  // namespace detail

// Does not check the schema's bounds itself; validate_schema() is the entry that does so first.
SchemaValidator build_validator(const core::Json& schema) {
  Dialect dialect = dialect_of(schema);
  std::string error;
  bool conforms;
  try {
    conforms = detail::evaluate(detail::meta_schema(dialect), schema, &error);
  } catch (const ValidationError& limit) {
    // Evaluation can itself throw ValidationError. Here the instance being evaluated is the
    // schema, so it is rethrown as SchemaError and callers see one type for a rejected schema.
    throw SchemaError(limit.what());
  }
  if (!conforms) throw SchemaError(error);
  // The compiler gets shared ownership of a copy, so the validator does not depend on the lifetime
  // of the caller's object.
  return SchemaValidator(detail::compile(std::make_shared<const core::Json>(schema), dialect));
}

SchemaValidator validate_schema(const core::Json& schema) {
  // Has to run before the schema is evaluated or compiled. No result is examined, so a rejection
  // reaches the caller only as an exception.
  check_schema_bounds(schema);
  return build_validator(schema);
}

void SchemaValidator::validate(const core::Json& instance) const {
  std::string error;
  if (!detail::evaluate(*compiled_, instance, &error)) throw ValidationError(error);
}

// Passes no error string, as no message is wanted. A ValidationError thrown during evaluation
// counts as "not valid", while other exceptions still reach the caller.
bool SchemaValidator::is_valid(const core::Json& instance) const {
  try {
    return detail::evaluate(*compiled_, instance, nullptr);
  } catch (const ValidationError&) {
    return false;
  }
}

Dialect SchemaValidator::dialect() const noexcept { return compiled_->dialect; }

}  // namespace brindlecoast::service::tool_schemas
