#pragma once
// A column value as JSON, for code that answers rows as JSON objects.

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/value.hpp"

namespace brindlecoast::service::sql {

// Null, the integer, the double, the boolean or the text; bytes as a text
// holding the same bytes.
inline core::Json json_of(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Int:
      return value.as_int();
    case Value::Kind::Double:
      return value.as_double();
    case Value::Kind::Bool:
      return value.as_bool();
    case Value::Kind::Text:
      return value.as_text();
    case Value::Kind::Bytes:
      return value.as_bytes();
  }
  return nullptr;
}

}  // namespace brindlecoast::service::sql
