// fuzz-deps: pelmora_tool_schemas
// Schemas and values from outside: the input is a JSON array [schema,
// value] (any other JSON is its own schema and value). validate_schema
// either refuses with InvalidValue or returns a validator, which either
// accepts the value or refuses it with ValidationError, and says the same
// through is_valid. Any other failure, a hang past the limits or a crash is
// a fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/tool_schemas.hpp"
#include "fuzz_support.hpp"

namespace schemas = brindlecoast::service::tool_schemas;
using brindlecoast::core::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json input;
  try {
    input = brindlecoast::core::loads(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const brindlecoast::core::Error&) {
    return 0;
  }
  const bool pair = input.is_array() && input.size() == 2;
  const Json& schema = pair ? input.at(0) : input;
  const Json& value = pair ? input.at(1) : input;
  std::optional<schemas::SchemaValidator> validator;
  try {
    validator.emplace(schemas::validate_schema(schema));
  } catch (const brindlecoast::core::InvalidValue&) {
    return 0;
  }
  bool accepted = true;
  try {
    validator->validate(value);
  } catch (const schemas::ValidationError&) {
    accepted = false;
  }
  if (validator->is_valid(value) != accepted) std::abort();
  return 0;
}
