#include "brindlecoast/service/dialect.hpp"

namespace brindlecoast::service::dialect {

namespace {

constexpr Dialect kTable[] = {
    // provider, name, api, messages, output limit, usage, framing,
    // dollar billed, routes models, model in path, replies cacheable,
    // recovers history, mountable
    {Provider::anthropic, "anthropic", Api::messages, "messages", OutputLimit::max_tokens, UsageShape::anthropic,
     Framing::message_events, true, true, false, true, true, true},
    {Provider::openai, "openai", Api::chat, "messages", OutputLimit::by_path, UsageShape::openai, Framing::chat_chunks,
     true, true, false, true, false, true},
    // The subscription: no dollars, the client picks the model, and a reply
    // is tied to the account's conversation state, so it is never replayed.
    {Provider::codex, "codex", Api::responses, "input", OutputLimit::none, UsageShape::openai, Framing::responses,
     false, false, false, false, true, false},
    {Provider::gemini, "gemini", Api::generate_content, "contents", OutputLimit::generation_config, UsageShape::gemini,
     Framing::chat_chunks, true, true, true, true, false, true},
    // Nothing reaches a provider: the rules for forwarded requests say no.
    {Provider::service, "service", Api::none, "", OutputLimit::none, UsageShape::none, Framing::chat_chunks, false,
     false, false, false, false, false},
};

constexpr bool in_order() {
  if (std::size(kTable) != PROVIDERS.size()) return false;
  for (std::size_t i = 0; i < PROVIDERS.size(); ++i) {
    if (kTable[i].provider != PROVIDERS[i] || static_cast<std::size_t>(PROVIDERS[i]) != i) return false;
  }
  return true;
}
static_assert(in_order(), "one row per provider, in enumerator order");

}  // namespace

const Dialect& of(Provider provider) noexcept { return kTable[static_cast<std::size_t>(provider)]; }

std::string_view name(Provider provider) noexcept { return of(provider).name; }

std::optional<Provider> parse(std::string_view name) noexcept {
  for (const Dialect& row : kTable) {
    if (row.name == name) return row.provider;
  }
  return std::nullopt;
}

Provider recovery_provider(std::string_view path, Provider provider) noexcept {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.ends_with("/responses") ? Provider::codex : provider;
}

std::string_view output_limit_field(Provider provider, std::string_view path) noexcept {
  if (of(provider).output_limit == OutputLimit::max_tokens) return "max_tokens";
  return path.ends_with("/chat/completions") ? "max_completion_tokens" : "max_output_tokens";
}

}  // namespace brindlecoast::service::dialect
