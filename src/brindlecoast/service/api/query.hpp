#pragma once
// Reading a request's query and the texts of its path, shared by the service
// API's endpoints.

#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::api {

// The value of the parameter `name` in the raw query `query`: pieces
// separated by "&", each split at its first "=" (a piece without one has the
// empty value), "+" read as a space, then percent-decoded as UTF-8 with
// invalid bytes as U+FFFD; names are compared decoded. The last of repeated
// parameters wins; nothing when the name does not occur.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// A text read as an integer the way Python's int() reads one: white space
// around it, an optional sign, any script's decimal digits with single
// underscores between them. Values beyond 64 bits come back as the
// saturated end of their sign, which no range check of a window passes.
// InvalidValue for anything else, and for more than 4,300 digits.
core::Json python_int(std::string_view text);

// True when the database can hold `text` as it is: no NUL (a text parameter
// would end there) and no lone surrogate (which has no UTF-8 form). A text
// that is not storable names nothing stored.
bool storable(std::string_view text) noexcept;

}  // namespace brindlecoast::service::api
