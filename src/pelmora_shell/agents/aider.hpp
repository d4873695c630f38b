#pragma once
// aider: one managed block with `anthropic-api-base` at the end of aider's
// YAML configuration. aider cannot send the key header, so only the local
// optimizer is accepted; the file's own YAML is never parsed or touched.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "pelmora_shell/agents.hpp"

namespace pelmora_shell::agents::aider {

inline constexpr std::string_view REFUSAL =
    "aider cannot send the x-pelmora-key auth header, so only the local Pelmora proxy is supported; use --url "
    "pointing at 127.0.0.1 (aider left untouched).";

class AiderAdapter final : public Adapter {
 public:
  std::string_view name() const override { return agent_table::name(agent_table::Agent::aider); }
  static std::filesystem::path config_path();
  bool detect() const override;
  // The key: value pairs inside the text's managed blocks, later ones winning.
  static std::map<std::string, std::string> own_block(std::string_view text);
  Json connect(const ConnectArgs& args) const override;
  Json disconnect() const override;
  Json status() const override;
};

const AiderAdapter& adapter();

// True when the URL may go into the YAML file bare and names the loopback
// host: no control character, blank or "#" anywhere in it (any of them
// could end the value or start a new line of YAML).
bool usable_local_url(std::string_view url);

}  // namespace pelmora_shell::agents::aider
