#pragma once
// Checks on what upstream MCP servers and agents hand the gateway: the
// bounds and references of a tool's input schema, and whether a requested
// resource URI lies under one of a server's allowed prefixes.
//
// A URI is compared in two forms: its canonical split form (percent-decoded
// to a fixed point in at most five rounds, then split by RFC 3986) for the
// structure, and its text exactly as given for the literal prefix. Both must
// agree with one prefix, so an encoded "/" or ".." cannot walk out of it.

#include <memory>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::tool_schemas {

// The largest schema, in bytes of its JSON text as Python's json.dumps
// writes it by default (", " and ": ", everything outside printable ASCII
// as \u escapes).
inline constexpr std::size_t kMaxSchemaBytes = 262'144;

// The checks made before a schema is used to check anything, so a hostile
// schema never reaches the validator: InvalidValue "invalid tool schema
// size" (not an object, or over 262,144 bytes), "tool schema depth limit"
// (a value met 65 levels down the schema keywords), "external schema
// references are not fetched" (a "$ref" or "$dynamicRef" that is not text
// beginning with "#"). Members that hold data, not schemas ("default",
// "const", "examples", ...) are not walked.
void check_schema_bounds(const core::Json& schema);

// A schema that is not a valid schema of its dialect, or that cannot be
// used: a reference that names nothing in the document, a pattern that does
// not compile, references that lead back to themselves without looking at
// anything deeper in the value.
class SchemaError : public core::InvalidValue {
 public:
  explicit SchemaError(const std::string& message) : core::InvalidValue(message, "invalid_tool_schema") {}
};

// A value that does not conform to a schema.
class ValidationError : public core::InvalidValue {
 public:
  explicit ValidationError(const std::string& message) : core::InvalidValue(message, "tool_arguments_invalid") {}
};

// The dialects, chosen by the schema's "$schema" (with or without an empty
// fragment); absent, not text or unknown: 2020-12.
enum class Dialect { Draft3, Draft4, Draft6, Draft7, Draft201909, Draft202012 };
Dialect dialect_of(const core::Json& schema);

namespace detail {
struct Compiled;
}

// A checked schema, ready to check values. The semantics are those of
// Python's jsonschema: from draft 6 on a number with no fraction (1.0) is an
// integer; booleans are never numbers, and 1 and true differ in "enum",
// "const" and "uniqueItems"; "pattern" searches (it is not anchored);
// "format" is not asserted. References resolve only inside the schema (by
// JSON pointer, "$id", "$anchor", "$dynamicAnchor", "$recursiveAnchor") and
// in the bundled meta-schemas; nothing is ever fetched. Patterns run under
// PCRE2 match and depth limits, and a whole check under a bound on its
// steps; a check that reaches either limit fails.
//
// Immutable; copies share one compiled form, so holding one in a cache is
// cheap, and one validator may check values on many threads at once.
class SchemaValidator {
 public:
  // Throws ValidationError describing the first violation found (with the
  // JSON pointer of the offending part of the value).
  void validate(const core::Json& instance) const;
  bool is_valid(const core::Json& instance) const;
  Dialect dialect() const noexcept;

 private:
  friend SchemaValidator build_validator(const core::Json& schema);
  explicit SchemaValidator(std::shared_ptr<const detail::Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const detail::Compiled> compiled_;
};

// The dialect's meta-schema check and the build, without the gateway's
// bounds: any schema value (a boolean too) of any size. SchemaError on
// refusal.
SchemaValidator build_validator(const core::Json& schema);

// What the gateway and the catalogue import use: check_schema_bounds, then
// build_validator. InvalidValue (the bounds' messages) or SchemaError.
SchemaValidator validate_schema(const core::Json& schema);

// The longest URI considered, in characters, and the most rounds of
// percent-decoding.
inline constexpr std::size_t kMaxUriLength = 8'192;
inline constexpr int kDecodeRounds = 5;

// True when `uri` is text of at most 8,192 characters whose canonical form
// exists and one prefix admits it: same scheme and authority, a decoded path
// equal to the prefix's or under it (the prefix's trailing "/" dropped and
// one added; an empty prefix path admits every path), and the text begins
// with the prefix's text. The text is split first and each part decoded
// after, to bytes compared as they are (no UTF-8 replacement, under which a
// prefix ending in half a character would admit siblings). The canonical form is refused for a part still changing after five
// decodings, a user name or password, a backslash in the path, a NUL
// anywhere, a ".." segment (between "/" or "\") of the path, the query or
// the fragment, or an authority with unbalanced brackets or a "/", "?", "#"
// or "\" that decoding made. A refused prefix is skipped. Never throws for
// any input.
bool resource_allowed(const core::Json& uri, const std::vector<std::string_view>& prefixes);

}  // namespace brindlecoast::service::tool_schemas
