#pragma once
// Checks on what upstream MCP servers and agents hand the gateway: the
// bounds and references of a tool's input schema, and whether a requested
// resource URI lies under one of a server's allowed prefixes.
//
// A URI is compared in two forms: its canonical split form (percent-decoded
// to a fixed point in at most five rounds, then split by RFC 3986) for the
// structure, and its text exactly as given for the literal prefix. Both must
// agree with one prefix, so an encoded "/" or ".." cannot walk out of it.

#include <string_view>
#include <vector>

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

// The longest URI considered, in characters, and the most rounds of
// percent-decoding.
inline constexpr std::size_t kMaxUriLength = 8'192;
inline constexpr int kDecodeRounds = 5;

// True when `uri` is text of at most 8,192 characters whose canonical form
// exists and one prefix admits it: same scheme and authority, a decoded path
// equal to the prefix's or under it (the prefix's trailing "/" dropped and
// one added; an empty prefix path admits every path), and the text begins
// with the prefix's text. The canonical form is refused for a value still
// changing after five decodings, a user name or password, a backslash in the
// path, a NUL anywhere, a ".." segment, or an authority with unbalanced
// brackets. A refused prefix is skipped. Never throws for any input.
bool resource_allowed(const core::Json& uri, const std::vector<std::string_view>& prefixes);

}  // namespace brindlecoast::service::tool_schemas
