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

// The lines of a TOML text as its reader counts them: each ends at "\n"
// and keeps it (the text's line endings are LF already).
std::vector<std::string_view> toml_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t size = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  return lines;
}

bool defines_pelmora(const toml::table& table) {
  const toml::node* providers = table.get("model_providers");
  return providers != nullptr && providers->is_table() && providers->as_table()->contains("pelmora");
}

// The index of the line that holds the root table's `model_provider`
// assignment, or nothing when the root table has none. Unplaceable when that
// assignment is not a line of its own in the form the selector pattern
// reads.
std::optional<std::size_t> selector_line(const toml::table& root, const std::vector<std::string_view>& lines) {
  const auto found = root.find("model_provider");
  if (found == root.end()) return std::nullopt;
  const toml::source_region& key = found->first.source();
  const toml::source_region& value = found->second.source();
  if (key.begin.line == 0 || key.begin.line > lines.size() || value.end.line != key.begin.line) {
    throw Unplaceable("its value spans more than one line");
  }
  const std::size_t index = key.begin.line - 1;
  if (!is_selector(lines[index])) throw Unplaceable("the key is not written as a bare model_provider");
  return index;
}

std::string text_of(const toml::node* node) {
  const auto* text = node != nullptr ? node->as_string() : nullptr;
  return text != nullptr ? text->get() : std::string();
}

// The parsed configuration without what connect manages: the root
// selector and the provider "pelmora" (and the `model_providers` table
// when nothing else is left in it).
toml::table comparable(toml::table table) {
  table.erase("model_provider");
  if (toml::table* providers = table.get_as<toml::table>("model_providers")) {
    providers->erase("pelmora");
    if (providers->empty()) table.erase("model_providers");
  }
  return table;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<std::string> recorded_prior(const Json& entry) {
  const Json* line = entry.find("prior_model_provider_line");
  if (line != nullptr && line->is_string()) return line->as_string();
  return std::nullopt;
}

// What disconnect leaves of the file: no managed block, and the prior
// selector line back in place of the managed one.
std::string leftover(const Json& entry, std::string_view current) {
  return CodexAdapter::drop_selector(strip_managed_block(current), recorded_prior(entry));
}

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
  const toml::table root = toml::parse(base);
  const std::vector<std::string_view> lines = toml_lines(base);
  const std::optional<std::size_t> at = selector_line(root, lines);
  SelectorRewrite result;
  std::string out;
  out.reserve(base.size() + managed.size() + 1);
  if (!at) out.append(managed).push_back('\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (at && i == *at) {
      if (core::pychars::strip(lines[i]) != managed) result.prior_line = std::string(lines[i]);
      out.append(managed).push_back('\n');
    } else {
      out.append(lines[i]);
    }
  }
  result.text = std::move(out);
  result.inserted = !at.has_value();
  return result;
}

std::string CodexAdapter::drop_selector(std::string_view text, const std::optional<std::string>& prior_line) {
  const std::string managed = managed_selector_line();
  const std::vector<std::string_view> lines = toml_lines(text);
  // Only the root table's own selector line is the managed one; the same
  // words inside a string are the user's. A text that no longer parses
  // tells no string from a line: there every managed line goes.
  std::optional<std::size_t> only;
  bool parsed = false;
  try {
    const toml::table root = toml::parse(text);
    parsed = true;
    only = selector_line(root, lines);
  } catch (const toml::parse_error&) {
  } catch (const Unplaceable&) {
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool ours = core::pychars::strip(line) == managed && (!parsed || (only && *only == i));
    if (!ours) {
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
  const std::string key = config_key(path);
  settings::Lock lock(path);
  const std::optional<std::string> current = read_config(path);
  std::vector<RecordedFile> files = recorded_files(load_state(name()));
  const Json* entry = find_file(files, key);
  const TextStart start = text_start(entry, current, &leftover);
  const std::string base = strip_managed_block(start.text.value_or(""));
  auto refuse = [&](const std::string& why) { throw Refusal(path.string() + why); };
  toml::table parsed;
  try {
    parsed = toml::parse(base);
  } catch (const toml::parse_error&) {
    refuse(" is not valid TOML (" + *toml_fault(base) + "); not touching it.");
  }
  if (defines_pelmora(parsed)) {
    refuse(" already defines [model_providers.pelmora] outside the pelmora-managed block; remove it first.");
  }
  SelectorRewrite rewrite;
  try {
    rewrite = rewrite_selector(base);
  } catch (const Unplaceable& why) {
    refuse(": cannot set the root-level model_provider line by line (" + std::string(why.what()) +
           "); not touching it.");
  }
  const std::string text = append_managed_block(rewrite.text, block(url, args.headers));
  // The text must read as the user's configuration with the provider and
  // the selector set, and nothing else changed.
  toml::table result;
  try {
    result = toml::parse(text);
  } catch (const toml::parse_error&) {
    refuse(": the edited text would not be valid TOML (" + *toml_fault(text) + "); not touching it.");
  }
  if (text_of(result.get("model_provider")) != "pelmora" ||
      text_of(result.at_path("model_providers.pelmora.base_url").node()) != url ||
      !(comparable(result) == comparable(parsed))) {
    refuse(": the edit would change more than model_provider and [model_providers.pelmora]; not touching it.");
  }
  const std::optional<std::string> backup = write_config(path, text, holds_key(args.headers), start.backup);

  Json prior = optional_text(rewrite.prior_line);
  Json inserted = rewrite.inserted;
  if (start.kept) {
    if (const Json* recorded = entry->find("prior_model_provider_line")) {
      prior = *recorded;
      if (const Json* flag = entry->find("inserted_model_provider")) inserted = *flag;
    }
  }
  Json updated = Json::object({{"url", url},
                               {"original", start.original},
                               {"written", text},
                               {"prior_model_provider_line", prior},
                               {"inserted_model_provider", inserted}});
  std::vector<RecordedFile> saved = {{key, std::move(updated)}};
  for (RecordedFile& file : files) {
    if (file.config != key) saved.push_back(std::move(file));
  }
  save_files(name(), saved);
  return Json::object({{"agent", "codex"},
                       {"url", url},
                       {"config", path.string()},
                       {"backup", optional_text(backup)},
                       {"mechanism", "[model_providers.pelmora] + model_provider"}});
}

Json CodexAdapter::disconnect() const {
  std::vector<RecordedFile> files = recorded_files(load_state(name()));
  if (files.empty()) {
    // Without a record, only the file at the configured path is known: its
    // managed block (found by its marker) and managed selector line go.
    const fs::path path = config_path();
    std::error_code missing;
    if (!fs::exists(path, missing) || missing) return Json::object({{"agent", "codex"}, {"changed", false}});
    settings::Lock lock(path);
    const std::optional<std::string> current = read_config(path);
    if (current && current->find(MARK_BEGIN) != std::string::npos) {
      write_config(path, drop_selector(strip_managed_block(*current), std::nullopt), false,
                   Backup::of_text(strip_managed_block(*current)));
      return Json::object({{"agent", "codex"}, {"changed", true}});
    }
    return Json::object({{"agent", "codex"}, {"changed", false}});
  }
  // Every file a connect edited is put back, each from its own entry; one
  // that fails keeps its entry (and those after it) for the next try.
  const std::string latest = files.front().config;
  while (!files.empty()) {
    const fs::path path(files.front().config);
    {
      settings::Lock lock(path);
      undo_text_file(path, files.front().entry, &leftover);
    }
    files.erase(files.begin());
    save_files(name(), files);
  }
  return Json::object({{"agent", "codex"}, {"changed", true}, {"config", latest}});
}

Json CodexAdapter::status() const {
  const fs::path path = config_path();
  std::vector<RecordedFile> files = recorded_files(load_state(name()));
  const Json* entry = find_file(files, config_key(path));
  // Routed only when Codex, reading the file, selects the provider.
  bool connected = false;
  if (entry != nullptr) {
    const std::string text = text_for_status(path);
    if (text.find(MARK_BEGIN) != std::string::npos) {
      try {
        const toml::table parsed = toml::parse(text);
        connected = text_of(parsed.get("model_provider")) == "pelmora" && defines_pelmora(parsed);
      } catch (const toml::parse_error&) {
        connected = false;
      }
    }
  }
  Json url = nullptr;
  if (connected) {
    if (const Json* recorded = entry->find("url")) url = *recorded;
  }
  return Json::object({{"agent", "codex"}, {"connected", connected}, {"url", url}, {"config", path.string()}});
}

const CodexAdapter& adapter() {
  static const CodexAdapter instance;
  return instance;
}

}  // namespace pelmora_shell::agents::codex
