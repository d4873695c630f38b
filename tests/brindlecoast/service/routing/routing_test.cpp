/*
 * Checks that defaults() adds a profile's reasoning effort and verbosity to a request only where
 * the request says nothing about them. A table passes each request, provider, path and profile
 * with consent given, then compares the resulting body, the recorded decisions and the input
 * itself. Two calls after the table cover absent consent and a null profile.
 */
#include "brindlecoast/service/routing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlecoast::service::routing {
namespace {

using core::Json;
using dialect::Provider;

// Sixty-four hex digits, the length of a SHA-256 in hex. The "no digest" case leaves this member
// out and gets no new body.
const std::string kDigest(64, 'a');

// The extra text is spliced in right after the digest, so it must be empty or begin with a comma
// to give valid JSON.
Json profile(const std::string& extra) {
  return core::strict_loads(R"({"model":"gpt-5","quality_report_sha256":")" + kDigest + "\"" + extra + "}");
}

TEST(GenerationDefaults, FillsOnlyWhatTheRequestLeavesOpen) {
  const struct {
    const char* name;
    const char* body;
    Provider provider;
    std::string path;
    Json profile;
    const char* output;  // "same" when the input stands unchanged
    const char* decisions;
  } cases[] = {
      {"effort added", R"({"model":"gpt-5","input":"x"})", Provider::openai, "/v1/responses",
       profile(R"(,"reasoning_effort":"xhigh")"), R"({"model":"gpt-5","input":"x","reasoning":{"effort":"xhigh"}})",
       R"([{"control":"reasoning_effort","value":"xhigh"}])"},
      {"null reasoning kept", R"({"model":"gpt-5","reasoning":null})", Provider::openai, "/v1/responses",
       profile(R"(,"reasoning_effort":"low")"), R"({"model":"gpt-5","reasoning":null})", "[]"},
      {"summary-only reasoning kept, verbosity applied", R"({"model":"gpt-5","reasoning":{"summary":"auto"}})",
       Provider::openai, "/v1/responses", profile(R"(,"reasoning_effort":"low","verbosity":"high")"),
       R"({"model":"gpt-5","reasoning":{"summary":"auto"},"text":{"verbosity":"high"}})",
       R"([{"control":"verbosity","value":"high"}])"},
      {"unknown effort ignored", R"({"model":"gpt-5"})", Provider::openai, "/v1/responses",
       profile(R"(,"reasoning_effort":"maximum","verbosity":"low")"), R"({"model":"gpt-5","text":{"verbosity":"low"}})",
       R"([{"control":"verbosity","value":"low"}])"},
      {"unknown verbosity ignored", R"({"model":"gpt-5"})", Provider::openai, "/v1/responses",
       profile(R"(,"verbosity":"verbose")"), R"({"model":"gpt-5"})", "[]"},
      {"other provider", R"({"model":"gpt-5"})", Provider::codex, "/v1/responses", profile(R"(,"verbosity":"low")"),
       R"({"model":"gpt-5"})", "[]"},
      {"chat path", R"({"model":"gpt-5"})", Provider::openai, "/v1/chat/completions", profile(R"(,"verbosity":"low")"),
       R"({"model":"gpt-5"})", "[]"},
      {"another model", R"({"model":"gpt-4o"})", Provider::openai, "/v1/responses", profile(R"(,"verbosity":"low")"), "same",
       "[]"},
      {"no digest", R"({"model":"gpt-5"})", Provider::openai, "/v1/responses",
       core::strict_loads(R"({"model":"gpt-5","verbosity":"low"})"), "same", "[]"},
      {"empty profile", R"({"model":"gpt-5"})", Provider::openai, "/v1/responses", Json::object(), "same", "[]"},
  };
  for (const auto& c : cases) {
    const Json body = core::strict_loads(c.body);
    const Json before = body;
    const Defaults d = defaults(body, c.provider, c.path, &c.profile, true);
    // An empty d.body reads as "same". That differs from a returned body equal to the input:
    // "other provider" expects such a body with no decisions, "another model" expects none.
    EXPECT_EQ(d.body ? core::dumps(*d.body) : "same", c.output) << c.name;
    EXPECT_EQ(core::dumps(Json(d.decisions)), c.decisions) << c.name;
    // Defaults go into a new body; the caller's own request must not be edited.
    EXPECT_TRUE(body.identical(before)) << c.name;
  }
  // This pair would gain a low verbosity with consent, so each empty body below comes from the one
  // argument that differs.
  const Json body = core::strict_loads(R"({"model":"gpt-5"})");
  const Json p = profile(R"(,"verbosity":"low")");
  EXPECT_FALSE(defaults(body, Provider::openai, "/v1/responses", &p).body);  // no consent
  EXPECT_FALSE(defaults(body, Provider::openai, "/v1/responses", nullptr, true).body);
}

}  // namespace
}  // namespace brindlecoast::service::routing
