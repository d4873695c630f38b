// Model routing rules and the input estimate of a request.

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::engine {

namespace {

// estimated > limit for any number kind of the limit.
bool exceeds(std::int64_t estimated, const Json& limit) {
  if (limit.is_int64()) return estimated > limit.as_int();
  // An integer too large for int64 is decided by its sign alone: a positive one lies above every
  // estimate, a negative one below.
  if (limit.is_integer()) return limit.as_bigint().negative();
  return static_cast<double>(estimated) > limit.to_double();
}

}  // namespace

std::int64_t request_input_estimate(const Json& body) { return input_estimate_of_wire(core::dumps(body)); }

std::int64_t input_estimate_of_wire(std::string_view wire) {
  return static_cast<std::int64_t>(standalone::codec::tokens(wire));
}

// Rules are tried in list order and the first whose conditions all hold wins, so a narrow rule
// must stand before a broad one for the same model.
Routed route_model(const Json& body, const Json& settings, std::int64_t estimated_input) {
  const Json* model = body.is_object() ? body.find("model") : nullptr;
  const Json previous = model ? *model : Json("");
  const Json* tools = body.is_object() ? body.find("tools") : nullptr;
  const bool has_tools = tools && truthy(*tools);
  for (const Json& rule : settings.at("route_rules").as_array()) {
    if (previous != rule.at("from_model")) continue;
    const Json* limit = rule.find("max_input_tokens");
    // The limit is inclusive: with 1000, an estimate of 1000 still matches and 1001 moves on to
    // the next rule. A null limit counts as none.
    if (limit && !limit->is_null() && exceeds(estimated_input, *limit)) continue;
    // Unlike the limit, a null here is a condition: like false, it matches only requests whose
    // tools are absent or empty.
    if (const Json* wants_tools = rule.find("tools"); wants_tools && truthy(*wants_tools) != has_tools) continue;
    Json routed = body;
    routed.as_object().set("model", rule.at("to_model"));
    return Routed{std::move(routed), previous};
  }
  return Routed{};
}

}  // namespace brindlecoast::service::engine
