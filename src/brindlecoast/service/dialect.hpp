#pragma once
// The providers the proxy speaks to and what each one's wire differs in: one
// table, read by every module that treats a request or a reply according to
// its provider. A provider arrives as text only at the edges (the path and
// headers a request comes with, a mount's "provider" in the configuration, a
// stored row); it is parsed there once and travels as a Provider.
//
// Adding a provider (an agent adapter, another upstream):
//   1. an enumerator in Provider, and the provider in PROVIDERS;
//   2. its row in the table (dialect.cpp: kTable, in enumerator order; a
//      static_assert there fails the build while a row is missing or out of
//      place): its wire name and an answer to every question below;
//   3. its line in the table test (tests/brindlecoast/service/dialect/),
//      which walks every provider through every entry;
//   4. where its Api is new, the modules that switch on Api (the expansion
//      tool's shapes, the instruction and tool-list rewrites) say what they
//      do with it; a switch without a default makes the compiler name them.
// Nothing else names providers: code asks the table, not the name.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlecoast::service::dialect {

enum class Provider : std::uint8_t {
  anthropic,  // the Messages API
  openai,     // Chat Completions, and Responses on its own paths
  codex,      // the ChatGPT subscription's Responses API (SSE or WebSocket)
  gemini,     // generateContent
  service,    // the proxy's own endpoints: nothing is forwarded or metered
};

inline constexpr std::array<Provider, 5> PROVIDERS = {Provider::anthropic, Provider::openai, Provider::codex,
                                                      Provider::gemini, Provider::service};

// The request and reply format a provider speaks.
enum class Api : std::uint8_t {
  messages,          // "messages", "system", "content" blocks of type "tool_use"
  chat,              // "messages", each choice's "message" with "tool_calls"
  responses,         // "input", "instructions", "output" items of type "function_call"
  generate_content,  // "contents", "generationConfig"
  none,
};

// Where a request carries its output-token limit. The first two name the
// body member written; the last two are checked at the member of the path
// (as by_path) but written elsewhere or not at all.
enum class OutputLimit : std::uint8_t {
  max_tokens,         // "max_tokens"
  by_path,            // "max_completion_tokens" on a Chat Completions path, else "max_output_tokens"
  generation_config,  // written to "generationConfig"."maxOutputTokens"
  none,               // the subscription bills no tokens: the limit is not written
};

// How a usage report is read.
enum class UsageShape : std::uint8_t {
  anthropic,  // "input_tokens" plus the cache members, merged over message_start and message_delta
  openai,     // "input_tokens"/"prompt_tokens" and their details, under "response" when streamed
  gemini,     // "usageMetadata", a finish reason on a candidate ends the reply
  none,       // nothing is metered
};

// How a completed reply is sent again as a stream.
enum class Framing : std::uint8_t {
  message_events,  // message_start, the content blocks' events, message_stop
  chat_chunks,     // chat.completion.chunk frames and "data: [DONE]"
  responses,       // the Responses stream is read to its completed response and kept as it came
};

struct Dialect {
  Provider provider;
  // The name on the wire, in configuration, policies and stored rows.
  std::string_view name;
  Api api;
  // The body member holding the conversation (the expansion loop continues
  // it); empty when the provider has none.
  std::string_view messages;
  OutputLimit output_limit;
  UsageShape usage;
  Framing framing;
  // Bills in dollars: a price reservation and dollar budgets apply.
  bool dollar_billed;
  // The tenant's model routing may choose the model (else the client must).
  bool routes_models;
  // The model is named by the path ("/models/<name>:<verb>"), not the body.
  bool model_in_path;
  // A whole reply may be served again from the response caches.
  bool replies_cacheable;
  // The expansion tool may stand in for hidden tool output and dropped
  // history: the client's conversation keeps the calls and their results.
  bool recovers_history;
  // A provider mount may name it.
  bool mountable;
};

// The row of `provider`.
const Dialect& of(Provider provider) noexcept;
// The wire name.
std::string_view name(Provider provider) noexcept;
// The provider of a wire name, exactly as written; nothing for any other text.
std::optional<Provider> parse(std::string_view name) noexcept;

// The request format the expansion tool and a continuation take: Responses
// on a path ending in "/responses" (trailing slashes aside), whatever the
// provider, else the provider's own.
Provider recovery_provider(std::string_view path, Provider provider) noexcept;

// The body member of the output limit a request to `path` is checked at:
// "max_tokens", or by the path (see OutputLimit).
std::string_view output_limit_field(Provider provider, std::string_view path) noexcept;

}  // namespace brindlecoast::service::dialect
