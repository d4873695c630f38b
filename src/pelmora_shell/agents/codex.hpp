#pragma once
// Codex: a provider table `[model_providers.pelmora]` in a managed block at
// the end of Codex's config.toml and the root-level `model_provider`
// selector pointed at it. The file is edited as text, never rewritten by a
// TOML writer, but guided by its parse: the selector line is found where the
// TOML reader puts the root table's key (never inside a string or an
// array), and every text about to be written is parsed back and must read
// as the user's configuration with only the provider and the selector
// changed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora_shell/agents.hpp"

namespace pelmora_shell::agents::codex {

inline constexpr std::string_view MANAGED_SUFFIX = "# managed by pelmora";

// A text as a TOML basic string: its JSON form with ASCII-only output.
std::string toml_str(std::string_view value);

// A root-level selector that cannot be replaced line for line: a quoted or
// dotted key, a value over several lines, a table under that name.
class Unplaceable : public brindlecoast::core::InvalidValue {
 public:
  using brindlecoast::core::InvalidValue::InvalidValue;
};

struct SelectorRewrite {
  std::string text;
  std::optional<std::string> prior_line;  // with its own line ending
  bool inserted = false;
};

class CodexAdapter final : public Adapter {
 public:
  std::string_view name() const override { return agent_table::name(agent_table::Agent::codex); }
  static std::filesystem::path config_path();
  bool detect() const override;
  static std::string managed_selector_line();
  // `base`, valid TOML without managed blocks, with its root-level selector
  // replaced by the managed line (or that line put first). Throws
  // toml::parse_error for text that is not TOML, Unplaceable as above.
  static SelectorRewrite rewrite_selector(std::string_view base);
  // The managed selector line of the root table replaced by `prior_line`,
  // or removed; in a text that is not TOML, every managed line.
  static std::string drop_selector(std::string_view text, const std::optional<std::string>& prior_line);
  static std::vector<std::string> block(std::string_view url, const std::optional<HeaderList>& headers);
  Json connect(const ConnectArgs& args) const override;
  Json disconnect() const override;
  Json status() const override;
};

const CodexAdapter& adapter();

// The TOML reader's description of what is wrong with `text`, or nothing
// when it parses as TOML 1.0.
std::optional<std::string> toml_fault(std::string_view text);

}  // namespace pelmora_shell::agents::codex
