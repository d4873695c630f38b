/*
 * Checks the provider table and the functions built on it against a second, hand-written copy of
 * the same facts. The first test walks both tables in step, so their rows must stand in the same
 * order; for each provider it compares the stored entry, the name in both directions, and the
 * answers that depend on a request path. The second test covers what must not match: near-miss
 * names and paths that merely resemble a Responses path. A new provider or a changed entry has to
 * be made in both tables.
 */
#include "brindlecoast/service/dialect.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace brindlecoast::service::dialect;

// One line per provider: every entry of its row, and the answers of the
// functions built on the table for a Chat Completions, a Responses and a
// Messages path.
struct Row {
  // Rows are filled by position, so the order of these fields must match the initialisers in
  // kRows. Swapping two of the adjacent flags would still compile.
  Provider provider;
  std::string_view name;
  Api api;
  std::string_view messages;
  OutputLimit output_limit;
  UsageShape usage;
  Framing framing;
  bool dollar_billed, routes_models, model_in_path, replies_cacheable, recovers_history, mountable;
  // output_limit_field on "/v1/chat/completions", "/v1/responses", "/v1/messages".
  std::string_view chat_field, responses_field, messages_field;
  // recovery_provider on "/v1/messages".
  Provider recovery;
};

// A provider whose output limit is `none` still has field names here, because output_limit_field
// answers by path for it. Anthropic is the exception in the table: it expects "max_tokens" on all
// three paths.
constexpr Row kRows[] = {
    {Provider::anthropic, "anthropic", Api::messages, "messages", OutputLimit::max_tokens, UsageShape::anthropic,
     Framing::message_events, true, true, false, true, true, true, "max_tokens", "max_tokens", "max_tokens",
     Provider::anthropic},
    {Provider::openai, "openai", Api::chat, "messages", OutputLimit::by_path, UsageShape::openai, Framing::chat_chunks,
     true, true, false, true, false, true, "max_completion_tokens", "max_output_tokens", "max_output_tokens",
     Provider::openai},
    {Provider::codex, "codex", Api::responses, "input", OutputLimit::none, UsageShape::openai, Framing::responses,
     false, false, false, false, true, false, "max_completion_tokens", "max_output_tokens", "max_output_tokens",
     Provider::codex},
    {Provider::gemini, "gemini", Api::generate_content, "contents", OutputLimit::generation_config,
     UsageShape::gemini, Framing::chat_chunks, true, true, true, true, false, true, "max_completion_tokens",
     "max_output_tokens", "max_output_tokens", Provider::gemini},
    {Provider::service, "service", Api::none, "", OutputLimit::none, UsageShape::none, Framing::chat_chunks, false,
     false, false, false, false, false, "max_completion_tokens", "max_output_tokens", "max_output_tokens",
     Provider::service},
};

TEST(Dialect, EveryProviderThroughEveryEntry) {
  // Both this and the check of the provider below stop the test on failure. Without them a missing
  // row would be read past the end of kRows, or one provider compared with another's row.
  ASSERT_EQ(std::size(kRows), PROVIDERS.size());
  for (std::size_t i = 0; i < PROVIDERS.size(); ++i) {
    const Row& want = kRows[i];
    const Provider p = PROVIDERS[i];
    SCOPED_TRACE(std::string(want.name));
    ASSERT_EQ(p, want.provider);
    const Dialect& got = of(p);
    EXPECT_EQ(got.provider, p);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(name(p), want.name);
    EXPECT_EQ(parse(want.name), p);
    EXPECT_EQ(got.api, want.api);
    EXPECT_EQ(got.messages, want.messages);
    EXPECT_EQ(got.output_limit, want.output_limit);
    EXPECT_EQ(got.usage, want.usage);
    EXPECT_EQ(got.framing, want.framing);
    EXPECT_EQ(got.dollar_billed, want.dollar_billed);
    EXPECT_EQ(got.routes_models, want.routes_models);
    EXPECT_EQ(got.model_in_path, want.model_in_path);
    EXPECT_EQ(got.replies_cacheable, want.replies_cacheable);
    EXPECT_EQ(got.recovers_history, want.recovers_history);
    EXPECT_EQ(got.mountable, want.mountable);
    EXPECT_EQ(output_limit_field(p, "/v1/chat/completions"), want.chat_field);
    EXPECT_EQ(output_limit_field(p, "/v1/responses"), want.responses_field);
    EXPECT_EQ(output_limit_field(p, "/v1/messages"), want.messages_field);
    // Each provider keeps its own shape on this path, whereas the Responses paths below override
    // it with codex.
    EXPECT_EQ(recovery_provider("/v1/messages", p), want.recovery);
    // Every Responses path takes the Responses shape, trailing slashes aside.
    EXPECT_EQ(recovery_provider("/v1/responses//", p), Provider::codex);
    EXPECT_EQ(recovery_provider("/backend-api/codex/responses", p), Provider::codex);
  }
}

TEST(Dialect, NamesAreParsedExactly) {
  std::set<std::string_view> names;
  // insert() reports false for a name already in the set, so two providers sharing a name would
  // fail here.
  for (const Provider p : PROVIDERS) EXPECT_TRUE(names.insert(name(p)).second) << name(p);
  // Wire names are compared as written: no case folding, no trimming.
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of the literal, so the last entry is seven characters with
  // a trailing NUL and must not be read as "openai".
  for (std::string_view text : {""sv, "Anthropic"sv, "OPENAI"sv, " codex"sv, "gemini "sv, "azure"sv, "bedrock"sv,
                                "vertex"sv, "openai\0"sv}) {
    EXPECT_EQ(parse(text), std::nullopt) << text;
  }
  // A path that only contains "/responses" is not a Responses path.
  EXPECT_EQ(recovery_provider("/v1/responses/abc", Provider::openai), Provider::openai);
  // An empty path matches no special shape, so the provider passed in comes back.
  EXPECT_EQ(recovery_provider("", Provider::anthropic), Provider::anthropic);
}

}  // namespace
