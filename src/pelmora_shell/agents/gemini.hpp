#pragma once
// The Gemini CLI: detected and reported, never connected. Its settings file
// documents no base-URL override (the endpoint follows from how it signs
// in), so a written key would do nothing while connect reported success.

#include <filesystem>
#include <string_view>

#include "pelmora_shell/agents.hpp"

namespace pelmora_shell::agents::gemini {

inline constexpr std::string_view REFUSAL =
    "gemini CLI has no supported base-url override in its settings.json; skipped. Nothing was written \u2014 routing "
    "Gemini CLI through Pelmora needs an override Google has not shipped.";

class GeminiAdapter final : public Adapter {
 public:
  std::string_view name() const override { return agent_table::name(agent_table::Agent::gemini); }
  static std::filesystem::path config_path();
  bool detect() const override;
  Json connect(const ConnectArgs& args) const override;
  Json disconnect() const override;
  Json status() const override;
};

const GeminiAdapter& adapter();

}  // namespace pelmora_shell::agents::gemini
