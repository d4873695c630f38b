#pragma once
// Provider-specific optional generation defaults; explicit request fields win.
//
// A tenant's generation profile (a model, the digest of the quality report
// that vetted it, and a reasoning effort and/or verbosity) fills those
// settings into an OpenAI Responses request for that model, with the
// caller's explicit consent, never overriding a member the request has.

#include <optional>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/dialect.hpp"

namespace brindlecoast::service::routing {

struct Defaults {
  // The output body; nothing when the input body stands unchanged (no
  // consent, no profile, another model, or no quality report digest), in
  // which case the caller keeps the very object it passed.
  std::optional<core::Json> body;
  // One {"control": "reasoning_effort"|"verbosity", "value": ...} per
  // setting applied, in order.
  core::JsonArray decisions;
};

// `body` is never modified. Applies to Provider::openai and a path ending
// in "/responses" only: `reasoning` = {"effort": e} when the body has no
// `reasoning` member and e is one of none, minimal, low, medium, high, xhigh;
// `text` = {"verbosity": v} when the body has no `text` member and v is one
// of low, medium, high. Otherwise the output is an unchanged copy.
Defaults defaults(const core::Json& body, dialect::Provider provider, std::string_view path,
                  const core::Json* profile, bool consent = false);

}  // namespace brindlecoast::service::routing
