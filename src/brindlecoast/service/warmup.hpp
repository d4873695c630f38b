#pragma once
// The optimizer warm-up: pays, before the first request, the work a fresh
// process does once (components initialised on first use, patterns compiled
// on first use, the code-elision grammars), so the first real request is
// not pushed past its optimizer budget by it.
//
// warm() runs one synthetic request shaped like a turn of a coding agent
// (Anthropic Messages: a JSON tool output large enough to reach chunk
// selection, a Read of a Python file and one Read per enabled brace
// language) through tool injection, the compression engine, the recovery
// check, the conversation key and output shaping, on a throw-away engine
// with a sink that keeps nothing: no cache, sticky decision or durable row a
// real request can see is touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/config/policy_fields.hpp"
#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::warmup {

// Sample languages and the suffix of each, in order.
inline constexpr std::pair<std::string_view, std::string_view> _SAMPLES[] = {
    {"python", ".py"}, {"javascript", ".js"}, {"typescript", ".ts"}, {"tsx", ".tsx"}, {"go", ".go"}, {"rust", ".rs"}};
// The throw-away request's scope, the sink's tenant and the conversation
// key's fallback.
inline constexpr std::string_view SCOPE = "warm-up";
inline constexpr std::int64_t DEFAULT_BUDGET_MS = 2000;

// The durable elision store's interface, keeping nothing: every handle is
// reported stored, none is found, the shared cache always computes.
class _DiscardingSink : public engine::DurableStore {
 public:
  std::pair<core::Json, bool> compression(std::string_view tenant, std::string_view key,
                                          const std::function<core::Json()>& compute,
                                          std::optional<std::int64_t> ttl = std::nullopt) override;
  std::vector<std::string> store_elisions(std::string_view tenant, const engine::Elisions& table,
                                          std::optional<std::int64_t> ttl = std::nullopt) override;
  engine::Elisions read_elisions(std::string_view tenant, const std::vector<std::string>& handles) override;
};

// The sample sources: the Python one, and the brace-language one of
// `language` (Go, Rust, or the script template of JavaScript, TypeScript and
// TSX). Each ends with an empty line.
std::string _python_source();
std::string _brace_source(std::string_view language);
// `source` as a Read tool shows a file: each line's number right-aligned in
// six characters, a tab and the line, joined by line feeds.
std::string _numbered(std::string_view source);

// The sample languages the warm-up reads: "python", then the other distinct
// languages the pattern tables' "elision_languages" names, in code-point
// order.
std::vector<std::string> _languages(const core::Json& tables);

// The synthetic request: a Bash call with a 40-row JSON table as output,
// then a Read of the sample of each language that has one, in order.
core::Json synthetic_request(const std::vector<std::string>& languages = {"python"});

// Runs the warm-up once and gives the seconds it took. `engine`, when given,
// lends the throw-away engine its optimizer (the worker pool when one runs)
// and its pass hooks, so their first-use work is done too. `policy` (a tenant
// policy; by default none: an empty stored policy) supplies the tuning gates,
// pattern tables and read_lifecycle_enabled. Raises whatever a step raises.
double warm(engine::Engine* engine = nullptr, const config::Policy& policy = config::Policy(core::JsonObject()),
            std::int64_t budget_ms = DEFAULT_BUDGET_MS);

}  // namespace brindlecoast::service::warmup
