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

constexpr std::string_view KEY_HEADER = "x-pelmora-key";

// The managed members of the options object put back as `prior` holds them
// (a missing entry counts as absent), then the containers in `created` that
// are left empty removed, innermost first. A chain broken on the way (a
// member that is no object) ends the walk: nothing past it is touched.
void undo_object(const Json& entry, Json& config) {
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
    const Json* prior = entry.find("prior");
    for (std::string_view key : KEYS) {
      const Json* recorded = prior && prior->is_object() ? prior->find(key) : nullptr;
      const Json* present = recorded && recorded->is_object() ? recorded->find("present") : nullptr;
      if (present && present->is_bool() && present->as_bool()) {
        const Json* value = recorded->find("value");
        node->as_object().set(std::string(key), value ? *value : Json(nullptr));
      } else {
        node->as_object().erase(key);
      }
    }
  }
  const Json* created = entry.find("created");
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
}

// True when the options object's `baseURL` is still the one the entry's
// connect wrote.
bool routed_by(const Json& entry, const Json& config) {
  const Json* node = &config;
  for (std::string_view member : CHAIN) {
    node = node->is_object() ? node->find(member) : nullptr;
    if (node == nullptr) return false;
  }
  const Json* base = node->is_object() ? node->find("baseURL") : nullptr;
  const Json* url = entry.find("url");
  return base != nullptr && url != nullptr && *base == *url;
}

// An older build's original agrees with the file when undoing the managed
// members of the file gives the original's object.
bool agrees(const Json& entry, const Json& config) {
  if (!is_legacy(entry)) return true;
  const Json* original = entry.find("original");
  if (original == nullptr || !original->is_string()) return false;
  try {
    Json undone = config;
    undo_object(entry, undone);
    return core::settings_loads(original->as_string()) == undone;
  } catch (const core::Rejected&) {
    return false;
  }
}

// What a backup of the file keeps: its bytes, unless the headers hold the
// account key; then the object with the headers as they were before
// connect, so that no backup holds a key the user's file did not.
Backup backup_of(const std::optional<std::string>& text, const Json& config, const Json* entry) {
  if (!text || text->find(KEY_HEADER) == std::string::npos) return {};
  Json copy = config;
  Json* node = &copy;
  for (std::string_view member : CHAIN) {
    node = node->is_object() ? node->find(member) : nullptr;
    if (node == nullptr) return {};
  }
  if (!node->is_object()) return {};
  const Json* headers = node->find("headers");
  if (headers == nullptr || !headers->is_object() || headers->find(KEY_HEADER) == nullptr) return {};
  const Json* prior = entry ? entry->find("prior") : nullptr;
  const Json* recorded = prior && prior->is_object() ? prior->find("headers") : nullptr;
  const Json* present = recorded && recorded->is_object() ? recorded->find("present") : nullptr;
  if (present && present->is_bool() && present->as_bool() && recorded->find("value")) {
    node->as_object().set("headers", *recorded->find("value"));
  } else {
    node->as_object().erase("headers");
  }
  return Backup::of_text(connect::settings_text(copy.as_object()));
}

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
  const std::string config_key_text = config_key(path);
  settings::Lock lock(path);
  auto [text, config] = load(path);
  std::vector<RecordedFile> files = recorded_files(load_state(name()));
  const Json* entry = find_file(files, config_key_text);
  // The entry is kept while the file is as its last connect wrote it;
  // changed since (or gone), connect starts afresh from what disconnect
  // would leave of the file, which then counts as the original.
  const bool kept = entry && text && as_written(*entry, *text) && agrees(*entry, config);
  // A route that is no longer the one connect wrote is the user's own: the
  // file is taken as it is, like one never connected.
  if (entry && text && !kept && !routed_by(*entry, config)) entry = nullptr;
  const Backup keep = kept ? Backup::none() : backup_of(text, config, entry);
  Json original = text ? Json(*text) : Json(nullptr);
  if (kept) {
    const Json* recorded = entry->find("original");
    const bool usable = recorded && (recorded->is_string() || (recorded->is_null() && !is_legacy(*entry)));
    original = usable ? *recorded : Json("");
  } else if (entry && text) {
    undo_object(*entry, config);
    const Json* recorded = entry->find("original");
    const bool created_by_connect = recorded && recorded->is_null() && !is_legacy(*entry);
    original = config.size() == 0 && created_by_connect ? Json(nullptr)
                                                        : Json(connect::settings_text(config.as_object()));
  }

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
  if (const Json* recorded = kept ? entry->find("prior") : nullptr;
      recorded && recorded->is_object() && recorded->size() > 0) {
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
  const std::optional<std::string> backup = settings::write_settings(path, config, holds_key(args.headers), keep);
  const std::optional<std::string> written = read_config(path);
  if (kept) {
    if (const Json* recorded = entry->find("created")) created = *recorded;
  }
  std::vector<RecordedFile> saved = {{config_key_text, Json::object({{"url", url},
                                                                      {"original", original},
                                                                      {"written", written ? Json(*written) : nullptr},
                                                                      {"prior", prior},
                                                                      {"created", created}})}};
  for (RecordedFile& file : files) {
    if (file.config != config_key_text) saved.push_back(std::move(file));
  }
  save_files(name(), saved);
  return Json::object({{"agent", "opencode"},
                       {"url", url},
                       {"config", path.string()},
                       {"backup", backup ? Json(*backup) : Json(nullptr)},
                       {"mechanism", "provider.anthropic.options.baseURL"}});
}

namespace {

// Puts one recorded file back; false when the file is gone. A file that no
// longer parses refuses, and its entry stays.
bool undo_file(const fs::path& path, const Json& entry) {
  const std::optional<std::string> current = read_config(path);
  if (!current) return false;
  const Json* recorded = entry.find("original");
  const Json original = recorded && (recorded->is_string() || recorded->is_null()) ? *recorded : Json(nullptr);
  // A legacy original is put back whole only where it agrees with the
  // file; and no legacy file is ever removed.
  const bool legacy = is_legacy(entry);
  if (as_written(entry, *current) && !(legacy && original.is_null())) {
    Json config;
    bool agreed = !legacy;
    if (legacy) {
      try {
        config = OpencodeAdapter::load(path).second;
        agreed = agrees(entry, config);
      } catch (const Refusal&) {
        agreed = false;
      }
    }
    if (agreed) {
      restore_config(path, original, Backup::none());
      return true;
    }
  }
  auto [text, config] = OpencodeAdapter::load(path);
  const Backup keep = as_written(entry, *current) ? Backup::none() : backup_of(text, config, &entry);
  undo_object(entry, config);
  if (config.size() == 0 && original.is_null() && !legacy) {
    restore_config(path, Json(nullptr), keep);
  } else {
    settings::write_settings(path, config, false, keep);
  }
  return true;
}

}  // namespace

Json OpencodeAdapter::disconnect() const {
  std::vector<RecordedFile> files = recorded_files(load_state(name()));
  if (files.empty()) return Json::object({{"agent", "opencode"}, {"changed", false}});
  // Every file a connect edited is put back from its own entry; one that
  // refuses keeps its entry (and those after it) for the next try.
  const std::string latest = files.front().config;
  bool changed = false;
  while (!files.empty()) {
    const fs::path path(files.front().config);
    {
      settings::Lock lock(path);
      changed = undo_file(path, files.front().entry) || changed;
    }
    files.erase(files.begin());
    save_files(name(), files);
  }
  if (!changed) return Json::object({{"agent", "opencode"}, {"changed", false}});
  return Json::object({{"agent", "opencode"}, {"changed", true}, {"config", latest}});
}

Json OpencodeAdapter::status() const {
  const fs::path path = config_path();
  std::vector<RecordedFile> files = recorded_files(load_state(name()));
  const Json* entry = find_file(files, config_key(path));
  bool connected = false;
  const Json* url = entry ? entry->find("url") : nullptr;
  if (entry) {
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
