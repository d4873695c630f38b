/*
 * Checks which provider mount maps validate_mounts accepts and which message it gives for the ones
 * it refuses. Helpers write the maps as JSON text, mostly a valid mount with one member added or
 * overridden, and a table pairs each text with its expected result. A single outcome function
 * parses and validates the text, turning success into "ok" so that both results compare as
 * strings. The order of the rules is part of what is tested, since a map that breaks several must
 * report the first.
 */
#include "brindlecoast/service/providers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::providers {
namespace {

using core::Json;

std::string outcome(const std::string& mounts, bool hosted = false) {
  // Parsing happens inside the callable too, so malformed JSON in a case would show up as an
  // unexpected message and not as a pass.
  return test_support::failure_message([&] { validate_mounts(core::loads(mounts), hosted); });
}

// One mount named azure whose members are a valid base plus `extra`.
std::string mount(const std::string& extra = "", const std::string& name = "azure") {
  // The base comes first and the extra members last. Cases such as an extra "provider" repeat a
  // key on purpose and rely on the parser letting the last duplicate win; with the first winning
  // they would all validate as the plain base.
  std::string members = R"("base_url": "https://azure.example/openai", "provider": "openai",)"
                        R"( "paths": {"/v1/chat/completions": "/deployments/gpt/chat/completions"})";
  // The comma is written only when there is something to add, as a trailing one would spoil the
  // JSON.
  return "{\"" + name + "\": {" + members + (extra.empty() ? "" : ", " + extra) + "}}";
}

// Names are numbered, m0, m1 and so on, so that no two entries collapse into one and the map
// really has count members. Each mount is valid by itself, which leaves the count as the only
// possible cause of a refusal.
std::string many(std::size_t count) {
  std::string out = "{";
  for (std::size_t i = 0; i < count; ++i) {
    out += std::string(i ? ", " : "") + "\"m" + std::to_string(i) +
           R"(": {"base_url": "https://h", "provider": "anthropic", "paths": {}})";
  }
  return out + "}";
}

TEST(ProviderMounts, ReturnsTheMapItself) {
  const Json mounts = core::loads(mount());
  // Comparing addresses shows that the argument itself comes back, not an equal copy. The result
  // is therefore only good for as long as the caller's map lives.
  EXPECT_EQ(&validate_mounts(mounts), &mounts);
  EXPECT_EQ(outcome("{}"), "ok");
}

TEST(ProviderMounts, RulesAndMessages) {
  struct Case {
    std::string mounts;
    bool hosted;
    // The exact text is compared, so rewording a message in the validator means changing it here
    // as well.
    std::string message;
  };
  // Limits come in pairs around the edge: 32 mounts pass and 33 fail, and a name of 32 characters
  // passes where 33 fails. An empty token_env counts as none given, and an empty path map is
  // allowed while a missing one is not.
  const Case cases[] = {
      {"[]", false, "Invalid provider mounts"},
      {"null", false, "Invalid provider mounts"},
      {many(32), false, "ok"},
      {many(33), false, "Invalid provider mounts"},
      {mount("", std::string(32, 'a')), false, "ok"},
      {mount("", "a-1-"), false, "ok"},
      {mount("", std::string(33, 'a')), false, "Invalid provider mount"},
      {mount("", "1azure"), false, "Invalid provider mount"},
      {mount("", "az_ure"), false, "Invalid provider mount"},
      {mount("", "Azure"), false, "Invalid provider mount"},
      {R"({"azure": []})", false, "Invalid provider mount"},
      {mount(R"("headers": {})"), false, "Invalid provider mount"},
      // endpoint
      {mount(R"("provider": "azure")"), false, "Invalid provider endpoint"},
      {mount(R"("base_url": "https://azure.example/openai?api-version=1")"), false, "Invalid provider endpoint"},
      {mount(R"("base_url": "https://key@azure.example")"), false, "Invalid provider endpoint"},
      {mount(R"("base_url": "https://azure.example#x")"), false, "Invalid provider endpoint"},
      {mount(R"("base_url": "ftp://azure.example")"), false, "Invalid provider endpoint"},
      {mount(R"("base_url": "https://")"), false, "Invalid provider endpoint"},
      {mount(R"("base_url": 5)"), false, "Invalid provider endpoint"},
      {mount(R"("base_url": "https://[::1")"), false, "Invalid provider endpoint"},
      {mount(R"("base_url": "http://10.1.2.3:8000/v1")"), false, "ok"},
      {mount(R"("base_url": "http://localhost:8000/v1")"), true, "ok"},
      {mount(R"("base_url": "http://127.0.0.1")"), true, "ok"},
      {mount(R"("base_url": "http://[::1]:8000")"), true, "Invalid provider endpoint"},
      {mount(R"("base_url": "http://10.1.2.3")"), true, "Invalid provider endpoint"},
      // authentication
      {mount(R"("auth": "oauth")"), false, "Invalid provider authentication"},
      {mount(R"("auth": "api-key")"), false, "Managed provider credentials need explicit tenant allowlist"},
      {mount(R"("auth": "bearer", "tenants": [])"), false, "Managed provider credentials need explicit tenant allowlist"},
      {mount(R"("auth": "sigv4", "tenants": ["t1"], "region": "eu-west-1")"), false, "ok"},
      {mount(R"("auth": "sigv4", "tenants": ["t1"])"), false, "Invalid provider authentication"},
      {mount(R"("auth": "sigv4", "tenants": ["t1"], "region": "")"), false, "Invalid provider authentication"},
      {mount(R"("auth": "sigv4", "tenants": ["t1"], "region": 5)"), false, "Invalid provider authentication"},
      {mount(R"("auth": "passthrough")"), false, "ok"},
      {mount(R"("token_env": "PELMORA_PROVIDER_AZURE_1")"), false, "ok"},
      {mount(R"("token_env": "PELMORA_PROVIDER_")"), false, "Dedicated provider credential variable required"},
      {mount(R"("token_env": "PELMORA_PROVIDER_azure")"), false, "Dedicated provider credential variable required"},
      {mount(R"("token_env": "AZURE_KEY")"), false, "Dedicated provider credential variable required"},
      {mount(R"("token_env": "")"), false, "ok"},
      // paths
      {R"({"azure": {"base_url": "https://h", "provider": "openai"}})", false, "Explicit provider path map required"},
      {mount(R"("paths": {"/v1/models": "/models"})"), false, "Explicit provider path map required"},
      {mount(R"("paths": {"/v1/messages": "messages"})"), false, "Explicit provider path map required"},
      {mount(R"("paths": {"/v1/messages": "/a/../b"})"), false, "Explicit provider path map required"},
      {mount(R"("paths": {"/v1/messages": "/a?b"})"), false, "Explicit provider path map required"},
      {mount(R"("paths": {"/v1/messages": "/a#b"})"), false, "Explicit provider path map required"},
      {mount(R"("paths": {"/v1/messages": "/a\\b"})"), false, "Explicit provider path map required"},
      {mount(R"("paths": {"/v1/messages": 1})"), false, "Explicit provider path map required"},
      {mount(R"("paths": {})"), false, "ok"},
      // The earliest rule of the earliest failing mount decides.
      {R"({"Bad": {"base_url": "nonsense"}})", false, "Invalid provider mount"},
      {R"({"a": {"base_url": "nonsense", "provider": "openai", "paths": {}}, "b": {"auth": 1}})", false,
       "Invalid provider endpoint"},
      // Members the rules above do not type are still refused when malformed.
      {mount(R"("tenants": "t1")"), false, "Invalid provider mount"},
      {mount(R"("tenants": ["t1", 2])"), false, "Invalid provider mount"},
      {mount(R"("model": 5)"), false, "Invalid provider mount"},
      {mount(R"("service": ["s3"])"), false, "Invalid provider mount"},
      {mount(R"("query": {"api-version": 1})"), false, "Invalid provider mount"},
      {mount(R"("query": {"api-version": "2024-06-01"}, "model": "gpt", "service": "bedrock")"), false, "ok"},
  };
  // The mount text is printed on failure because the rows have no names of their own.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.mounts, c.hosted), c.message) << c.mounts;
}

}  // namespace
}  // namespace brindlecoast::service::providers
