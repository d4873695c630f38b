#include "brindlecoast/standalone/server/upstream.hpp"

#include <gtest/gtest.h>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::net::Headers;
using namespace brindlecoast::standalone::server;
namespace config = brindlecoast::service::config;

// A sign-in token whose payload carries `claims` (signature irrelevant).
std::string token(const std::string& claims) {
  return "Bearer eyJhbGciOiJub25lIn0." + brindlecoast::core::base64url_encode(claims) + ".sig";
}

config::Settings settings(Json mounts = Json::object()) {
  config::Config raw;
  raw.openai_url = "https://api.openai.test/v1/";
  raw.anthropic_url = "https://api.anthropic.test";
  raw.codex_url = "https://chatgpt.test/backend-api/codex";
  raw.gemini_url = "https://gemini.test";
  raw.provider_mounts = std::move(mounts);
  return raw.settings();
}

TEST(ProviderChoice, FollowsTheRulesInOrder) {
  const std::string account = token(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acct-1"}})");
  struct Case {
    std::string path;
    Headers headers;
    std::string provider;
  };
  const std::vector<Case> cases = {
      {"/v1/models", {{"anthropic-version", "2023-06-01"}}, "anthropic"},
      {"/v1/models", {}, "openai"},
      {"/v1/chat/completions", {{"Authorization", "BEARER sk-ant-api03-x"}}, "anthropic"},
      {"/v1/chat/completions", {{"authorization", "Bearer sk-proj-x"}}, "openai"},
      {"/v1beta/models/g:generateContent", {}, "gemini"},
      {"/v1/models/g:generateContent", {}, "gemini"},
      {"/v1/models/gpt-x", {}, "openai"},
      {"/v1/responses", {{"authorization", account}}, "codex"},
      {"/v1/responses", {{"authorization", "Bearer sk-proj-x"}}, "openai"},
      {"/backend-api/codex/responses", {}, "codex"},
      {"/api/anything", {}, "anthropic"},
      {"/v1/messages", {}, "anthropic"},
      {"/v1/chat/completions", {{"x-api-key", "k"}}, "anthropic"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brindlecoast::service::dialect::name(provider_for(c.path, c.headers)), c.provider) << c.path;
  }
}

TEST(ProviderChoice, ReadsTheAccountOnlyFromWellFormedTokens) {
  EXPECT_EQ(chatgpt_account({{"chatgpt-account-id", "given"}}), "given");
  EXPECT_EQ(chatgpt_account({{"authorization", token(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"a"}})")}}),
            "a");
  for (const std::string& bad : {std::string("Bearer a.!!!.c"), token("[1,2]"), token("not json"),
                                 token(R"({"https://api.openai.com/auth":{"chatgpt_account_id":""}})"),
                                 std::string("Bearer sk-a.b.c"), std::string("Bearer one.two")}) {
    EXPECT_FALSE(chatgpt_account({{"authorization", bad}})) << bad;
  }
}

TEST(Target, BuildsProviderUrls) {
  const config::Settings config = settings();
  const std::string account = token(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acct-1"}})");
  struct Case {
    std::string path;
    Headers headers;
    std::string query;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"/v1/responses", {{"authorization", account}}, "", "https://chatgpt.test/backend-api/codex/responses"},
      {"/v1/responses", {{"authorization", "Bearer sk-x"}}, "", "https://api.openai.test/v1/responses"},
      {"/responses", {}, "", "https://api.openai.test/v1/responses"},
      {"/v1/chat/completions", {}, "a=1&b=&c", "https://api.openai.test/v1/chat/completions?a=1&b=&c"},
      {"/backend-api/codex/responses", {}, "", "https://chatgpt.test/backend-api/codex/responses"},
      {"///v1/messages", {}, "", "https://api.anthropic.test/v1/messages"},
      {"/messages", {{"x-api-key", "k"}}, "", "https://api.anthropic.test/v1/messages"},
      {"/messages/count_tokens", {{"x-api-key", "k"}}, "", "https://api.anthropic.test/v1/messages/count_tokens"},
      {"/messagesx", {{"x-api-key", "k"}}, "", "https://api.anthropic.test/messagesx"},
      // A decoded "?", "#", white space or control character cannot change
      // the URL's structure.
      {"/v1/models/a?b#c d\x01", {}, "x=1", "https://api.openai.test/v1/models/a%3Fb%23c%20d%01?x=1"},
      {"/v1/models/\u20ac", {}, "", "https://api.openai.test/v1/models/%E2%82%AC"},
  };
  for (const Case& c : cases) EXPECT_EQ(target(config, c.path, c.headers, c.query), c.url) << c.path;
}

// A path that could climb out of the base URL's path upstream: a "." or
// ".." segment, its dots written as they are or as "%2e" in either case
// (the upstream decodes once more what the proxy decoded), or cut by a
// "%2f" that the upstream may read as a slash; a backslash, raw or encoded
// once or more in either case; an encoding nested deeper than is looked
// through. Dots inside a name are no dot segment, and a "%" that decodes to
// nothing of the kind is an ordinary byte.
TEST(Target, RefusesPathsThatCouldLeaveTheBasePath) {
  const config::Settings config = settings();
  const struct {
    std::string path;
    bool refused;
  } cases[] = {
      {"/v1/../../x", true},
      {"/v1/./messages", true},
      {"/v1/%2e%2e/x", true},
      {"/v1/.%2E/", true},
      {"/v1/%2E.", true},
      {"/v1/%2e", true},
      {"/..", true},
      {"/v1/x%2f..%2Fy", true},
      {"/v1/..%2fx", true},
      {"/v1/messages\\..\\..\\x", true},
      {"/v1/messages%5c..%5c..%5cx", true},
      {"/v1/%5Cx", true},
      {"/v1/%255c", true},
      {"/v1/%25255C", true},
      {"/v1/a\\b", true},
      {"\\", true},
      {"/v1/%25252e%25252e/x", true},
      {"/v1/x%25252f..", true},
      {"/v1/%25252525252e", true},
      {"/v1/messages", false},
      {"/v1/...", false},
      {"/v1/..x/y.", false},
      {"/v1/a.b/%2e%2ex", false},
      {"/v1/models/gpt-4.1", false},
      {"/v1/%2f/x", false},
      {"/v1/%2g..", false},
      {"/v1/%2", false},
      {"/v1/files/a%25b", false},
      {"/v1/files/100%25", false},
      {"/v1/%5", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapes_base_path(c.path), c.refused) << c.path;
    if (c.refused) {
      EXPECT_THROW(target(config, c.path, {}), brindlecoast::core::InvalidValue) << c.path;
    } else {
      EXPECT_NO_THROW(target(config, c.path, {})) << c.path;
    }
  }
}

TEST(Target, RoutesMountsWithTheirOwnQuery) {
  const config::Settings config = settings(Json::object(
      {{"azure", Json::object({{"base_url", "https://azure.test/openai/"},
                               {"provider", "openai"},
                               {"paths", Json::object({{"/v1/chat/completions", "/deployments/d/chat/completions"}})},
                               {"query", Json::object({{"api-version", "2024 10"}, {"a", "m"}})}})}}));
  Headers mounted{{"x-pelmora-internal-mount", "azure"}};
  // Blank and bare pairs go, a repeated name keeps its last value in its
  // first place, a mount parameter replaces the client's.
  EXPECT_EQ(target(config, "/v1/chat/completions", mounted, "a=1&b=&c&d=x&e=x+y%21&d=%2F"),
            "https://azure.test/openai/deployments/d/chat/completions?a=m&d=%2F&e=x+y%21&api-version=2024+10");
  EXPECT_EQ(target(config, "/v1/chat/completions", mounted),
            "https://azure.test/openai/deployments/d/chat/completions?api-version=2024+10&a=m");
  EXPECT_THROW(target(config, "/v1/messages", mounted), brindlecoast::core::MissingKey);
  EXPECT_THROW(target(config, "/v1/messages", {{"x-pelmora-internal-mount", "nope"}}), brindlecoast::core::MissingKey);
}

TEST(ForwardHeaders, KeepsOnlyWhatMayLeave) {
  Headers in{{"Host", "localhost"},
             {"Content-Length", "9"},
             {"Connection", "close, X-Custom"},
             {"x-custom", "drop"},
             {"X-Pelmora-Fidelity", "verbatim"},
             {"X-MorrowGather-Mode", "x"},
             {"x-brindlecoast-a", "b"},
             {"Accept-Encoding", "gzip"},
             {"Sec-WebSocket-Key", "k"},
             {"Authorization", "Bearer a"},
             {"authorization", "Bearer b"},
             {"Accept", "x"}};
  Headers http = forward_headers(in);
  EXPECT_EQ(http.items(), (std::vector<Headers::Item>{{"accept-encoding", "identity"},
                                                     {"sec-websocket-key", "k"},
                                                     {"authorization", "Bearer b"},
                                                     {"accept", "x"}}));
  Headers socket = forward_headers(in, true);
  EXPECT_EQ(socket.items(), (std::vector<Headers::Item>{{"accept-encoding", "gzip"},
                                                       {"authorization", "Bearer b"},
                                                       {"accept", "x"}}));
}

}  // namespace
