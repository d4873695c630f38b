// fuzz-deps: pelmora_mcp_core
// The tool argument binder. Any JSON value either binds or is refused with
// InvalidValue; a bound call holds every parameter of the table in order,
// each of its declared kind (an integer within int64, never a boolean for a
// number) or its default, and given members pass through unchanged.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brindlecoast/service/mcp_core.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
using namespace brindlecoast::service::mcp_core;

const std::vector<Param>& table() {
  static const std::vector<Param> params = {
      Param::required("query", Kind::String),      Param::optional("paths", Kind::StringList, nullptr),
      Param::optional("max_tokens", Kind::Integer, 8000), Param::optional("verbatim", Kind::Boolean, false),
      Param::optional("weight", Kind::Number, 1),  Param::optional("requests", Kind::ObjectList, core::Json::array()),
      Param::optional("options", Kind::Object, core::Json::object()),
  };
  return params;
}

bool fits(Kind kind, const core::Json& value) {
  switch (kind) {
    case Kind::String:
      return value.is_string();
    case Kind::Integer:
      return value.is_int64();
    case Kind::Number:
      return value.is_number() && !value.is_bool();
    case Kind::Boolean:
      return value.is_bool();
    case Kind::Object:
      return value.is_object();
    case Kind::StringList:
    case Kind::ObjectList:
      if (!value.is_array()) return false;
      for (const core::Json& item : value.as_array()) {
        if (kind == Kind::StringList ? !item.is_string() : !item.is_object()) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = fuzz::json_of_bytes(fuzz::bytes_of(data, size));
  if (!value) return 0;
  core::JsonObject bound;
  if (!fuzz::completes_unless<core::InvalidValue>([&] { bound = bind_arguments(table(), *value); })) return 0;
  fuzz::expect(value->is_null() || value->is_object());
  fuzz::expect(bound.size() == table().size());
  for (std::size_t i = 0; i < table().size(); ++i) {
    const Param& param = table()[i];
    const auto& [name, bound_value] = bound.item(i);
    fuzz::expect(name == param.name);
    const core::Json* given = value->is_object() ? value->find(param.name) : nullptr;
    if (given != nullptr) {
      fuzz::expect(bound_value.identical(*given));
      fuzz::expect(fits(param.kind, bound_value) || (bound_value.is_null() && param.default_value &&
                                                     param.default_value->is_null()));
    } else {
      fuzz::expect(param.default_value && bound_value.identical(*param.default_value));
    }
  }
  return 0;
}
