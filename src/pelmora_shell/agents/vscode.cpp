#include "pelmora_shell/agents/vscode.hpp"

#include <unistd.h>

#include "brindlecoast/core/pychars.hpp"
#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/settings.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::agents::vscode {
namespace fs = std::filesystem;
namespace core = brindlecoast::core;

namespace {

constexpr std::string_view NOTE =
    "`pelmora connect --agent vscode` routes the Claude Code extension in VS Code, Cursor and Windsurf";

std::string manual_line(std::string_view label, std::string_view command, const fs::path& path) {
  return std::string(label) + ": add  \"" + std::string(WRAPPER) + "\": \"" + std::string(command) + "\"  to " +
         path.string();
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

Json labels_json(const std::vector<std::string>& labels) {
  Json out = Json::array();
  for (const std::string& label : labels) out.as_array().emplace_back(label);
  return out;
}

const Json* wrapper_of(const Json& settings) { return settings.find(WRAPPER); }

}  // namespace

fs::path app_data() {
  if (auto root = env_nonempty("PELMORA_EDITOR_APPDATA")) return fs::path(*root);
  if (auto config = env_nonempty("XDG_CONFIG_HOME")) return fs::path(*config);
  return home_folder() / ".config";
}

std::string pelmora_command() {
  if (auto found = find_binary("pelmora")) return *found;
  if (supervisor::bundled()) return supervisor::app_binary().string();
  return "pelmora";
}

bool routed_value(const Json& value) {
  if (!value.is_string() || value.as_string().empty()) return false;
  std::string_view path = value.as_string();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string last(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& c : last) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return last.rfind("pelmora", 0) == 0;
}

std::vector<std::pair<std::string, fs::path>> EditorAdapter::editors() const {
  const fs::path root = app_data();
  std::vector<std::pair<std::string, fs::path>> found;
  for (const Editor& editor : EDITORS) {
    std::error_code ec;
    const fs::path folder = root / editor.folder;
    if (fs::is_directory(folder, ec)) found.emplace_back(std::string(editor.label), folder / "User" / "settings.json");
  }
  return found;
}

bool EditorAdapter::detect() const { return !editors().empty(); }

std::pair<std::optional<std::string>, Json> EditorAdapter::load(const fs::path& path) {
  std::optional<std::string> text = read_config(path);
  if (!text) return {std::nullopt, Json::object()};
  if (core::pychars::is_blank(*text)) return {std::move(text), Json::object()};
  Json value;
  try {
    value = core::settings_loads(*text);
  } catch (const core::Rejected& error) {
    throw NotPlainJson(error.what());
  }
  if (!value.is_object()) throw NotPlainJson("not an object");
  return {std::move(text), std::move(value)};
}

Json EditorAdapter::connect(const ConnectArgs&) const { return connect_with(std::nullopt); }

Json EditorAdapter::connect_with(const std::optional<std::string>& given) const {
  const std::string command = given && !given->empty() ? *given : pelmora_command();
  std::optional<Json> loaded = load_state(name());
  Json record = loaded && loaded->size() > 0 ? *loaded : Json::object({{"editors", Json::object()}});
  if (!record.find("editors") || !record.at("editors").is_object()) record.as_object().set("editors", Json::object());
  std::vector<std::string> written;
  std::vector<std::string> manual;
  for (const auto& [label, path] : editors()) {
    settings::Lock lock(path);
    std::optional<std::string> text;
    Json settings;
    try {
      std::tie(text, settings) = load(path);
    } catch (const core::InvalidValue&) {
      manual.push_back(manual_line(label, command, path));
      continue;
    }
    Json& entries = record["editors"];
    // Entries are keyed by the file's absolute path; an older record may
    // hold the path as the settings root gave it.
    const std::string key = config_key(path);
    if (!entries.find(key)) {
      if (const Json* older = entries.find(path.string())) {
        Json moved = *older;
        entries.as_object().erase(path.string());
        entries.as_object().set(key, std::move(moved));
      }
    }
    const Json* existing = entries.find(key);
    Json replaced;
    if (existing && existing->is_object() && existing->size() > 0 && !(text && as_written(*existing, *text))) {
      // The file changed since the last connect wrote it (or is gone): what
      // it holds now counts as the original, with the wrapper that connect
      // wrote put back as it was.
      Json fresh = Json::object({{"label", label}});
      const Json* value = wrapper_of(settings);
      const Json* ours = existing->find("written_value");
      const Json* prior = existing->find("prior");
      const Json* was = existing->find("original");
      if (text && value && ours && *value == *ours && prior && prior->is_object()) {
        Json undone = settings;
        const Json* present = prior->find("present");
        if (present && core::truthy(*present)) {
          const Json* before = prior->find("value");
          undone.as_object().set(std::string(WRAPPER), before ? *before : Json(nullptr));
        } else {
          undone.as_object().erase(WRAPPER);
        }
        const bool created = was && was->is_null() && undone.size() == 0;
        fresh.as_object().set("original",
                              created ? Json(nullptr) : Json(connect::settings_text(undone.as_object())));
        fresh.as_object().set("prior", *prior);
        fresh.as_object().set("written_value", *ours);
      } else {
        fresh.as_object().set("original", text ? Json(*text) : Json(nullptr));
        fresh.as_object().set("prior", value ? Json::object({{"present", true}, {"value", *value}})
                                             : Json::object({{"present", false}}));
      }
      replaced = std::move(fresh);
      existing = &replaced;
    }
    Json entry;
    if (existing && existing->is_object() && existing->size() > 0) {
      entry = *existing;
    } else {
      const Json* value = wrapper_of(settings);
      entry = Json::object({{"label", label},
                            {"original", text ? Json(*text) : Json(nullptr)},
                            {"prior", value ? Json::object({{"present", true}, {"value", *value}})
                                            : Json::object({{"present", false}})}});
    }
    const Json* current = wrapper_of(settings);
    if (current && core::truthy(*current)) {
      const Json* previous = entry.find("written_value");
      const bool ours = (current->is_string() && current->as_string() == command) || (previous && *previous == *current);
      if (!ours) {
        manual.push_back(manual_line(label, command, path));
        continue;
      }
    }
    const Backup keep = text && as_written(entry, *text) ? Backup::none() : Backup();
    settings.as_object().set(std::string(WRAPPER), command);
    settings::write_settings(path, settings, false, keep);
    const std::optional<std::string> back = read_config(path);
    entry.as_object().set("written", back ? Json(*back) : Json(nullptr));
    entry.as_object().set("written_value", command);
    entries.as_object().set(key, std::move(entry));
    written.push_back(label);
  }
  if (record.at("editors").size() > 0) save_state(name(), record);
  return Json::object({{"agent", "vscode"},
                       {"editors", labels_json(written)},
                       {"command", command},
                       {"manual", labels_json(manual)},
                       {"config", written.empty() ? Json(nullptr) : Json(join(written))}});
}

Json EditorAdapter::disconnect() const {
  const std::optional<Json> record = load_state(name());
  if (!record || record->size() == 0) return Json::object({{"agent", "vscode"}, {"changed", false}});
  bool changed = false;
  const Json* entries = record->find("editors");
  if (entries && entries->is_object()) {
    for (const auto& [key, entry] : entries->as_object()) {
      if (!entry.is_object()) continue;
      const fs::path path(key);
      settings::Lock lock(path);
      const std::optional<std::string> current = read_config(path);
      if (!current) continue;
      if (as_written(entry, *current)) {
        const Json* original = entry.find("original");
        restore_config(path, original ? *original : Json(nullptr), Backup::none());
        changed = true;
        continue;
      }
      Json settings;
      try {
        settings = load(path).second;
      } catch (const core::InvalidValue&) {
        continue;
      }
      const Json* now = wrapper_of(settings);
      const Json* written_value = entry.find("written_value");
      const Json now_value = now ? *now : Json(nullptr);
      const Json ours = written_value ? *written_value : Json(nullptr);
      if (!(now_value == ours)) continue;
      const Json* prior = entry.find("prior");
      const Json* present = prior && prior->is_object() ? prior->find("present") : nullptr;
      if (present && core::truthy(*present)) {
        const Json* value = prior->find("value");
        settings.as_object().set(std::string(WRAPPER), value ? *value : Json(nullptr));
      } else {
        settings.as_object().erase(WRAPPER);
      }
      settings::write_settings(path, settings, false);
      changed = true;
    }
  }
  clear_state(name());
  return Json::object({{"agent", "vscode"}, {"changed", changed}});
}

Json EditorAdapter::status() const {
  std::vector<std::string> routed;
  for (const auto& [label, path] : editors()) {
    try {
      const Json settings = load(path).second;
      const Json* value = wrapper_of(settings);
      if (value && routed_value(*value)) routed.push_back(label);
    } catch (const std::exception&) {
      continue;
    }
  }
  Json status = Json::object({{"agent", "vscode"},
                              {"connected", !routed.empty()},
                              {"url", routed.empty() ? Json(nullptr) : Json("each Claude Code session")},
                              {"config", routed.empty() ? Json(nullptr) : Json(join(routed))}});
  if (routed.empty()) status.as_object().set("note", std::string(NOTE));
  return status;
}

const EditorAdapter& adapter() {
  static const EditorAdapter instance;
  return instance;
}

}  // namespace pelmora_shell::agents::vscode
