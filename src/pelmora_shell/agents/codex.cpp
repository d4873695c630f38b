#include "pelmora_shell/agents/codex.hpp"

#include <toml++/toml.h>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/settings.hpp"

namespace pelmora_shell::agents::codex {
namespace fs = std::filesystem;
namespace core = brindlecoast::core;

namespace {

// "^\s*model_provider\s*=" at the start of a line, \s being Unicode white
// space as Python's regular expressions read it.
bool is_selector(std::string_view line) {
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < line.size()) {
      std::size_t next = pos;
      if (!core::pychars::is_space(core::text::next(line, next))) break;
      pos = next;
    }
  };
  skip_space();
  constexpr std::string_view key = "model_provider";
  if (line.substr(pos, key.size()) != key) return false;
  pos += key.size();
  skip_space();
  return pos < line.size() && line[pos] == '=';
}

bool has_line_ending(std::string_view line) {
  for (std::size_t k = 3; k >= 1; --k) {
    if (line.size() >= k && core::pychars::line_break_at(line, line.size() - k) == k) return true;
  }
  return false;
}

bool defines_pelmora(const toml::table& table) {
  const toml::node* providers = table.get("model_providers");
  return providers != nullptr && providers->is_table() && providers->as_table()->contains("pelmora");
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string toml_str(std::string_view value) {
  core::DumpOptions options;
  options.ensure_ascii = true;
  return core::dumps(Json(value), options);
}

std::optional<std::string> toml_fault(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return std::string(error.description()) + " at line " + std::to_string(where.line) + ", column " +
           std::to_string(where.column);
  }
}

fs::path CodexAdapter::config_path() {
  if (auto path = env_nonempty("PELMORA_CODEX_CONFIG")) return fs::path(*path);
  if (auto home = env_nonempty("CODEX_HOME")) return fs::path(*home) / "config.toml";
  return home_folder() / ".codex" / "config.toml";
}

bool CodexAdapter::detect() const { return config_or_binary(config_path(), "codex"); }

std::string CodexAdapter::managed_selector_line() {
  return "model_provider = \"pelmora\" " + std::string(MANAGED_SUFFIX);
}

SelectorRewrite CodexAdapter::rewrite_selector(std::string_view base) {
  const std::string managed = managed_selector_line();
  SelectorRewrite result;
  std::string out;
  out.reserve(base.size() + managed.size() + 1);
  bool in_root = true;
  bool replaced = false;
  for (std::string_view line : core::pychars::split_lines(base)) {
    const std::string_view trimmed = core::pychars::strip(line);
    if (in_root && !trimmed.empty() && trimmed.front() == '[') in_root = false;
    if (in_root && !replaced && is_selector(line)) {
      if (trimmed != managed) result.prior_line = std::string(line);
      out.append(managed);
      out.push_back('\n');
      replaced = true;
    } else {
      out.append(line);
    }
  }
  if (!replaced) out.insert(0, managed + "\n");
  result.text = std::move(out);
  result.inserted = !replaced;
  return result;
}

std::string CodexAdapter::drop_selector(std::string_view text, const std::optional<std::string>& prior_line) {
  const std::string managed = managed_selector_line();
  std::string out;
  out.reserve(text.size());
  const auto lines = core::pychars::split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (core::pychars::strip(line) != managed) {
      out.append(line);
      continue;
    }
    if (!prior_line) continue;
    out.append(*prior_line);
    // A recorded line without a line ending was the file's last line; when
    // more lines follow it now, it gets one so the two stay apart.
    if (!has_line_ending(*prior_line) && i + 1 < lines.size()) out.push_back('\n');
  }
  return out;
}

std::vector<std::string> CodexAdapter::block(std::string_view url, const std::optional<HeaderList>& headers) {
  std::vector<std::string> lines = {
      "[model_providers.pelmora]",
      "name = \"Pelmora\"",
      "base_url = " + toml_str(trim_slashes(url)),
      // Codex then sends the sign-in of its built-in OpenAI provider (an API
      // key or a ChatGPT token); without it the provider is posted to
      // without credentials and refuses.
      "requires_openai_auth = true",
  };
  if (headers && !headers->empty()) {
    lines.emplace_back("[model_providers.pelmora.http_headers]");
    for (const auto& [header, value] : *headers) lines.push_back(header + " = " + toml_str(value));
  }
  return lines;
}

Json CodexAdapter::connect(const ConnectArgs& args) const {
  const std::string url = trim_slashes(args.url);
  const fs::path path = config_path();
  settings::Lock lock(path);
  const std::optional<std::string> current = read_config(path);
  const std::string base = strip_managed_block(current.value_or(""));
  toml::table parsed;
  try {
    parsed = toml::parse(base);
  } catch (const toml::parse_error&) {
    throw Refusal(path.string() + " is not valid TOML (" + *toml_fault(base) + "); not touching it.");
  }
  if (defines_pelmora(parsed)) {
    throw Refusal(path.string() +
                  " already defines [model_providers.pelmora] outside the pelmora-managed block; remove it first.");
  }
  const std::optional<Json> state = load_state(name());
  const Json original = original_for(state, current);
  SelectorRewrite rewrite = rewrite_selector(base);
  const std::string text = append_managed_block(rewrite.text, block(url, args.headers));
  if (auto fault = toml_fault(text)) throw Refusal(*fault);
  const std::optional<std::string> backup = write_config(path, text, holds_key(args.headers));

  Json prior = optional_text(rewrite.prior_line);
  Json inserted = rewrite.inserted;
  if (state) {
    if (const Json* recorded = state->find("prior_model_provider_line")) {
      prior = *recorded;
      if (const Json* flag = state->find("inserted_model_provider")) inserted = *flag;
    }
  }
  save_state(name(), Json::object({{"agent", "codex"},
                                   {"config", path.string()},
                                   {"url", url},
                                   {"original", original},
                                   {"written", text},
                                   {"prior_model_provider_line", prior},
                                   {"inserted_model_provider", inserted}}));
  return Json::object({{"agent", "codex"},
                       {"url", url},
                       {"config", path.string()},
                       {"backup", optional_text(backup)},
                       {"mechanism", "[model_providers.pelmora] + model_provider"}});
}

Json CodexAdapter::disconnect() const {
  const std::optional<Json> state = load_state(name());
  const fs::path path = recorded_config(state, config_path());
  // Nothing recorded and no file: nothing to undo, and no lock file or
  // folder is made for it.
  std::error_code missing;
  if (!state && !fs::exists(path, missing) && !missing) return Json::object({{"agent", "codex"}, {"changed", false}});
  settings::Lock lock(path);
  const std::optional<std::string> current = read_config(path);
  if (!state) {
    if (current && current->find(MARK_BEGIN) != std::string::npos) {
      write_config(path, drop_selector(strip_managed_block(*current), std::nullopt));
      return Json::object({{"agent", "codex"}, {"changed", true}});
    }
    return Json::object({{"agent", "codex"}, {"changed", false}});
  }
  const Json* original = state->find("original");
  const Json original_text = original ? *original : Json(nullptr);
  if (current) {
    if (as_written(*state, *current)) {
      restore_config(path, original_text);
    } else {
      std::optional<std::string> prior;
      if (const Json* line = state->find("prior_model_provider_line"); line && line->is_string()) {
        prior = line->as_string();
      }
      write_or_remove(path, drop_selector(strip_managed_block(*current), prior), original_text);
    }
  }
  clear_state(name());
  return Json::object({{"agent", "codex"}, {"changed", true}, {"config", path.string()}});
}

Json CodexAdapter::status() const {
  const std::optional<Json> state = load_state(name());
  const fs::path path = config_path();
  const bool connected = state.has_value() && text_for_status(path).find(MARK_BEGIN) != std::string::npos;
  Json url = nullptr;
  if (connected) {
    if (const Json* recorded = state->find("url")) url = *recorded;
  }
  return Json::object({{"agent", "codex"}, {"connected", connected}, {"url", url}, {"config", path.string()}});
}

const CodexAdapter& adapter() {
  static const CodexAdapter instance;
  return instance;
}

}  // namespace pelmora_shell::agents::codex
