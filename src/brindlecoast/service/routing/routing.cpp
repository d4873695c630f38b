/*
 * Adds a profile's reasoning effort and verbosity to a copy of a request body. A first group of
 * checks decides whether the profile applies at all and returns an empty result if not. After that
 * a body is returned even when no setting was filled in, so the decisions list, not the presence
 * of a body, tells whether anything was added.
 */
#include "brindlecoast/service/routing.hpp"

#include <algorithm>
#include <string>

namespace brindlecoast::service::routing {

using core::Json;

namespace {

constexpr std::string_view kEfforts[] = {"none", "minimal", "low", "medium", "high", "xhigh"};
constexpr std::string_view kVerbosities[] = {"low", "medium", "high"};

// The match is exact, so "High" is not accepted. The result points into the profile's own string
// and is valid only as long as the profile is.
template <std::size_t N>
const std::string* chosen(const Json* value, const std::string_view (&allowed)[N]) {
  if (!value || !value->is_string()) return nullptr;
  const std::string& s = value->as_string();
  return std::find(std::begin(allowed), std::end(allowed), s) != std::end(allowed) ? &s : nullptr;
}

const Json* member(const Json& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// An absent member and an explicit null count as equal, so a profile without a model matches a
// body without one.
bool same(const Json* a, const Json* b) {
  if (!a || a->is_null()) return !b || b->is_null();
  return b && *a == *b;
}

}  // namespace

Defaults defaults(const Json& body, dialect::Provider provider, std::string_view path, const Json* profile,
                  bool consent) {
  Defaults out;
  if (!consent || !profile || !profile->is_object() || profile->size() == 0 || !body.is_object() ||
      !same(member(*profile, "model"), member(body, "model"))) {
    return out;
  }
  const Json* digest = member(*profile, "quality_report_sha256");
  // An absent, null or empty digest means none; beyond that its content is not examined here.
  if (!digest || digest->is_null() || (digest->is_string() && digest->as_string().empty())) return out;

  Json output = body;
  const std::string_view suffix = "/responses";
  // The length test must come first, since a shorter path would wrap the subtraction and make
  // substr throw. For "/v1/responses", 13 - 10 = 3, and the rest from there is the suffix.
  if (provider == dialect::Provider::openai && path.size() >= suffix.size() &&
      path.substr(path.size() - suffix.size()) == suffix) {
    // Presence alone decides: a body with "reasoning" set to null, or to an object without an
    // effort, still keeps its own member.
    if (const std::string* effort = chosen(member(*profile, "reasoning_effort"), kEfforts);
        effort && !output.as_object().contains("reasoning")) {
      output.as_object().set("reasoning", Json::object({{"effort", *effort}}));
      out.decisions.push_back(Json::object({{"control", "reasoning_effort"}, {"value", *effort}}));
    }
    if (const std::string* verbosity = chosen(member(*profile, "verbosity"), kVerbosities);
        verbosity && !output.as_object().contains("text")) {
      output.as_object().set("text", Json::object({{"verbosity", *verbosity}}));
      out.decisions.push_back(Json::object({{"control", "verbosity"}, {"value", *verbosity}}));
    }
  }
  out.body = std::move(output);
  return out;
}

}  // namespace brindlecoast::service::routing
