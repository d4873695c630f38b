#pragma once
// Reading and checking record values, shared by the control plane's
// operations: the members they look at and the rules the kinds' writers
// hold their values to, which an import must hold them to as well.
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::control::values {

// The member `name` of an object value; null when absent or when `value` is
// no object.
const core::Json& member(const core::Json& value, std::string_view name) noexcept;

bool nonempty_text(const core::Json& value) noexcept;

// A memory statement: a text of at most 16,384 UTF-8 bytes holding a
// character that is not white space, with a confidence that is a finite
// number (a boolean is none) from 0 to 1.
bool valid_statement(const core::Json& text, const core::Json& confidence);

// A memory value as remember() writes it: a valid statement, a conflict key
// that is null or a record key, a source and its hash null or texts, a
// project that is a text or leaves the entry unscoped (null, false, zero,
// an empty list or object: remember() stores each as given).
bool valid_memory(const core::Json& value);

// A catalog's tools in the tool form the catalog write accepts: at most
// 1,000 objects, each with a unique "name" of 1 to 128 of [A-Za-z0-9_.-]
// and an object "inputSchema" that the tool-schema check accepts.
bool valid_tools(const core::Json& tools);

}  // namespace brindlecoast::service::control::values
