#include "pelmora_shell/agents/opencode.hpp"

#include <array>
#include <vector>

#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/settings.hpp"

namespace pelmora_shell::agents::opencode {
namespace fs = std::filesystem;
namespace core = brindlecoast::core;

namespace {

constexpr std::array<std::string_view, 3> CHAIN = {"provider", "anthropic", "options"};
constexpr std::array<std::string_view, 2> KEYS = {"baseURL", "headers"};

Json missing() { return Json::object({{"present", false}}); }

}  // namespace

fs::path OpencodeAdapter::config_path() {
  if (auto path = env_nonempty("PELMORA_OPENCODE_CONFIG")) return fs::path(*path);
  if (auto config_home = env_nonempty("XDG_CONFIG_HOME")) return fs::path(*config_home) / "opencode" / "opencode.json";
  return home_folder() / ".config" / "opencode" / "opencode.json";
}

bool OpencodeAdapter::detect() const { return config_or_binary(config_path(), "opencode"); }

std::pair<std::optional<std::string>, Json> OpencodeAdapter::load(const fs::path& path) {
  std::optional<std::string> text = read_config(path);
  if (!text) return {std::nullopt, Json::object()};
  Json value;
  try {
    value = core::settings_loads(*text);
  } catch (const core::Rejected& error) {
    throw Refusal(path.string() + " is not valid JSON (" + error.what() + "); not touching it.");
  }
  if (!value.is_object()) throw Refusal(path.string() + " must contain a JSON object.");
  return {std::move(text), std::move(value)};
}

Json OpencodeAdapter::connect(const ConnectArgs& args) const {
  const std::string url = trim_slashes(args.url);
  const fs::path path = config_path();
  settings::Lock lock(path);
  auto [text, config] = load(path);
  const std::optional<Json> state = load_state(name());
  const Json original = original_for(state, text);

  Json* node = &config;
  Json created = Json::array();
  for (std::string_view member : CHAIN) {
    Json* next = node->find(member);
    if (next == nullptr || next->is_null()) {
      next = &node->as_object().set(std::string(member), Json::object());
      created.as_array().emplace_back(member);
    } else if (!next->is_object()) {
      throw Refusal(path.string() + ": '" + std::string(member) + "' is not an object; not touching it.");
    }
    node = next;
  }
  core::JsonObject& options = node->as_object();

  Json prior;
  if (const Json* recorded = state ? state->find("prior") : nullptr; recorded && recorded->is_object() && recorded->size() > 0) {
    prior = *recorded;
  } else {
    prior = Json::object();
    for (std::string_view key : KEYS) {
      const Json* value = options.find(key);
      prior.as_object().set(std::string(key),
                            value ? Json::object({{"present", true}, {"value", *value}}) : missing());
    }
  }
  options.set("baseURL", url);
  if (args.headers && !args.headers->empty()) {
    Json headers = Json::object();
    for (const auto& [header, value] : *args.headers) headers.as_object().set(header, value);
    options.set("headers", std::move(headers));
  } else {
    options.erase("headers");
  }
  const std::optional<std::string> backup = settings::write_settings(path, config, holds_key(args.headers));
  const std::optional<std::string> written = read_config(path);
  if (state) {
    if (const Json* recorded = state->find("created")) created = *recorded;
  }
  save_state(name(), Json::object({{"agent", "opencode"},
                                   {"config", path.string()},
                                   {"url", url},
                                   {"original", original},
                                   {"written", written ? Json(*written) : Json(nullptr)},
                                   {"prior", prior},
                                   {"created", created}}));
  return Json::object({{"agent", "opencode"},
                       {"url", url},
                       {"config", path.string()},
                       {"backup", backup ? Json(*backup) : Json(nullptr)},
                       {"mechanism", "provider.anthropic.options.baseURL"}});
}

Json OpencodeAdapter::disconnect() const {
  const std::optional<Json> state = load_state(name());
  if (!state) return Json::object({{"agent", "opencode"}, {"changed", false}});
  const fs::path path = recorded_config(state, config_path());
  settings::Lock lock(path);
  const std::optional<std::string> current = read_config(path);
  if (!current) {
    clear_state(name());
    return Json::object({{"agent", "opencode"}, {"changed", false}});
  }
  const Json* recorded_original = state->find("original");
  const Json original = recorded_original ? *recorded_original : Json(nullptr);
  if (as_written(*state, *current)) {
    restore_config(path, original);
    clear_state(name());
    return Json::object({{"agent", "opencode"}, {"changed", true}, {"config", path.string()}});
  }
  auto [text, config] = load(path);
  std::vector<std::pair<Json*, std::string>> passed;
  Json* node = &config;
  bool reached = true;
  for (std::string_view member : CHAIN) {
    Json* next = node->find(member);
    if (next == nullptr || !next->is_object()) {
      reached = false;
      break;
    }
    passed.emplace_back(node, std::string(member));
    node = next;
  }
  if (reached) {
    const Json* prior = state->find("prior");
    for (std::string_view key : KEYS) {
      const Json* entry = prior && prior->is_object() ? prior->find(key) : nullptr;
      const Json* present = entry && entry->is_object() ? entry->find("present") : nullptr;
      if (present && present->is_bool() && present->as_bool()) {
        const Json* value = entry->find("value");
        node->as_object().set(std::string(key), value ? *value : Json(nullptr));
      } else {
        node->as_object().erase(key);
      }
    }
  }
  const Json* created = state->find("created");
  auto was_created = [&](std::string_view member) {
    if (!created || !created->is_array()) return false;
    for (const Json& name : created->as_array()) {
      if (name.is_string() && name.as_string() == member) return true;
    }
    return false;
  };
  for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
    Json* member = it->first->find(it->second);
    if (member && member->is_object() && member->size() == 0 && was_created(it->second)) {
      it->first->as_object().erase(it->second);
    }
  }
  if (config.size() == 0 && original.is_null()) {
    restore_config(path, Json(nullptr));
  } else {
    settings::write_settings(path, config, false);
  }
  clear_state(name());
  return Json::object({{"agent", "opencode"}, {"changed", true}, {"config", path.string()}});
}

Json OpencodeAdapter::status() const {
  const std::optional<Json> state = load_state(name());
  const fs::path path = config_path();
  bool connected = false;
  const Json* url = state ? state->find("url") : nullptr;
  if (state && state->size() > 0) {
    try {
      auto [text, config] = load(path);
      if (text) {
        const Json* node = &config;
        for (std::string_view member : CHAIN) {
          const Json* next = node->is_object() ? node->find(member) : nullptr;
          static const Json empty = Json::object();
          node = next && next->is_object() ? next : &empty;
        }
        const Json* base = node->find("baseURL");
        connected = base && url && *base == *url;
      }
    } catch (const std::exception&) {
      connected = false;
    }
  }
  return Json::object({{"agent", "opencode"},
                       {"connected", connected},
                       {"url", connected ? *url : Json(nullptr)},
                       {"config", path.string()}});
}

const OpencodeAdapter& adapter() {
  static const OpencodeAdapter instance;
  return instance;
}

}  // namespace pelmora_shell::agents::opencode
