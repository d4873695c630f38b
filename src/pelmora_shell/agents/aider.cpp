#include "pelmora_shell/agents/aider.hpp"

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/settings.hpp"

namespace pelmora_shell::agents::aider {
namespace fs = std::filesystem;
namespace core = brindlecoast::core;

bool usable_local_url(std::string_view url) {
  for (std::size_t pos = 0; pos < url.size();) {
    const char32_t cp = core::text::next(url, pos);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == '#' || core::pychars::is_space(cp)) {
      return false;
    }
  }
  return settings::is_local(url);
}

fs::path AiderAdapter::config_path() {
  if (auto path = env_nonempty("PELMORA_AIDER_CONFIG")) return fs::path(*path);
  return home_folder() / ".aider.conf.yml";
}

bool AiderAdapter::detect() const {
  std::error_code ec;
  if (fs::exists(config_path(), ec)) return true;
  return has_binary("aider");
}

std::map<std::string, std::string> AiderAdapter::own_block(std::string_view text) {
  std::map<std::string, std::string> pairs;
  bool inside = false;
  for (std::string_view line : core::pychars::split_lines(text)) {
    const std::string_view trimmed = core::pychars::strip(line);
    if (trimmed == MARK_BEGIN) {
      inside = true;
    } else if (trimmed == MARK_END) {
      inside = false;
    } else if (inside && trimmed.find(':') != std::string_view::npos && trimmed.front() != '#') {
      const std::size_t colon = trimmed.find(':');
      pairs[std::string(core::pychars::strip(trimmed.substr(0, colon)))] =
          std::string(core::pychars::strip(trimmed.substr(colon + 1)));
    }
  }
  return pairs;
}

Json AiderAdapter::connect(const ConnectArgs& args) const {
  const std::string url = trim_slashes(args.url);
  if (!usable_local_url(url)) throw Refusal(std::string(REFUSAL));
  const fs::path path = config_path();
  settings::Lock lock(path);
  const std::optional<std::string> current = read_config(path);
  const std::optional<Json> state = load_state(name());
  const Json original = original_for(state, current);
  const std::string text = append_managed_block(
      strip_managed_block(current.value_or("")),
      {"# Written by `pelmora connect --agent aider`; removed by `pelmora disconnect --agent aider`.",
       "anthropic-api-base: " + url});
  const std::optional<std::string> backup = write_config(path, text);
  save_state(name(), Json::object({{"agent", "aider"},
                                   {"config", path.string()},
                                   {"url", url},
                                   {"original", original},
                                   {"written", text}}));
  return Json::object({{"agent", "aider"},
                       {"url", url},
                       {"config", path.string()},
                       {"backup", backup ? Json(*backup) : Json(nullptr)},
                       {"mechanism", "anthropic-api-base (managed block)"}});
}

Json AiderAdapter::disconnect() const {
  const std::optional<Json> state = load_state(name());
  const fs::path path = recorded_config(state, config_path());
  // Nothing recorded and no file: nothing to undo, and no lock file is made
  // for it.
  std::error_code missing;
  if (!state && !fs::exists(path, missing) && !missing) return Json::object({{"agent", "aider"}, {"changed", false}});
  settings::Lock lock(path);
  const std::optional<std::string> current = read_config(path);
  const bool changed = current && current->find(MARK_BEGIN) != std::string::npos;
  if (changed) {
    const Json* recorded = state ? state->find("original") : nullptr;
    const Json original = recorded ? *recorded : Json(nullptr);
    if (state && as_written(*state, *current)) {
      restore_config(path, original);
    } else {
      write_or_remove(path, strip_managed_block(*current), original);
    }
  }
  clear_state(name());
  return Json::object({{"agent", "aider"}, {"changed", changed}, {"config", path.string()}});
}

Json AiderAdapter::status() const {
  const fs::path path = config_path();
  const auto pairs = own_block(text_for_status(path));
  const auto found = pairs.find("anthropic-api-base");
  const bool connected = found != pairs.end() && !found->second.empty();
  return Json::object({{"agent", "aider"},
                       {"connected", connected},
                       {"url", found != pairs.end() ? Json(found->second) : Json(nullptr)},
                       {"config", path.string()}});
}

const AiderAdapter& adapter() {
  static const AiderAdapter instance;
  return instance;
}

}  // namespace pelmora_shell::agents::aider
