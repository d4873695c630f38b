// fuzz-deps: pelmora_tool_schemas
// Tool input schemas from upstream servers: the bounds check either passes
// or refuses with one of its three messages, whatever the JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/tool_schemas.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brindlecoast::core::Json schema;
  try {
    schema = brindlecoast::core::loads(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const brindlecoast::core::Error&) {
    return 0;
  }
  try {
    brindlecoast::service::tool_schemas::check_schema_bounds(schema);
  } catch (const brindlecoast::core::InvalidValue& error) {
    const char* message = error.what();
    if (std::strcmp(message, "invalid tool schema size") != 0 && std::strcmp(message, "tool schema depth limit") != 0 &&
        std::strcmp(message, "external schema references are not fetched") != 0) {
      std::abort();
    }
  }
  return 0;
}
