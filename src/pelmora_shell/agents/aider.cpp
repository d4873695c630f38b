/*
 * Edits aider's configuration as plain text, keeping one marked block that names the local
 * gateway, and saves a record for each edited file. Connect strips an earlier block, appends a
 * fresh one, writes the file and then the record; disconnect works through the recorded files and
 * undoes each; status looks only inside the block. The adapter object holds no state, so the file
 * and the record are what link one command to the next. Connect and disconnect hold a lock on the
 * path while they read and rewrite it.
 */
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
    // Decoding whole code points lets the test see the controls 0x80 to 0x9F and wide blanks as
    // characters, not as bytes of a longer sequence. An empty address passes the loop and is left
    // to is_local.
    const char32_t cp = core::text::next(url, pos);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == '#' || core::pychars::is_space(cp)) {
      return false;
    }
  }
  return settings::is_local(url);
}

fs::path AiderAdapter::config_path() {
  // The variable wins over the home folder. Connect, detect and status all ask here, so they agree
  // on the file only while the environment stays the same.
  if (auto path = env_nonempty("PELMORA_AIDER_CONFIG")) return fs::path(*path);
  return home_folder() / ".aider.conf.yml";
}

bool AiderAdapter::detect() const {
  std::error_code ec;
  // With the error code overload, a path that cannot be checked counts as absent instead of
  // throwing, and the search for the program decides.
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

namespace {

// What disconnect leaves of the file: no managed block.
std::string leftover(const Json&, std::string_view current) { return strip_managed_block(current); }

}  // namespace

Json AiderAdapter::connect(const ConnectArgs& args) const {
  const std::string url = trim_slashes(args.url);
  // Refused before the lock is taken or anything is written, as Refusal promises.
  if (!usable_local_url(url)) throw Refusal(std::string(REFUSAL));
  const fs::path path = config_path();
  const std::string key = config_key(path);
  settings::Lock lock(path);
  const std::optional<std::string> current = read_config(path);
  std::vector<RecordedFile> files = recorded_files(load_state(name()));
  const TextStart start = text_start(find_file(files, key), current, &leftover);
  // Stripping first makes a second connect replace the block instead of stacking another. A
  // missing starting text counts as empty.
  const std::string text = append_managed_block(
      strip_managed_block(start.text.value_or("")),
      {"# Written by `pelmora connect --agent aider`; removed by `pelmora disconnect --agent aider`.",
       "anthropic-api-base: " + url});
  const std::optional<std::string> backup = write_config(path, text, false, start.backup);
  // The newest file goes first and its older entry is dropped. Connecting A, then B, saves B, A;
  // connecting A again saves A, B. Disconnect relies on this order for the path it reports.
  std::vector<RecordedFile> saved = {
      {key, Json::object({{"url", url}, {"original", start.original}, {"written", text}})}};
  for (RecordedFile& file : files) {
    if (file.config != key) saved.push_back(std::move(file));
  }
  save_files(name(), saved);
  return Json::object({{"agent", "aider"},
                       {"url", url},
                       {"config", path.string()},
                       {"backup", backup ? Json(*backup) : Json(nullptr)},
                       {"mechanism", "anthropic-api-base (managed block)"}});
}

Json AiderAdapter::disconnect() const {
  std::vector<RecordedFile> files = recorded_files(load_state(name()));
  if (files.empty()) {
    // Without a record, the file at the configured path loses its managed
    // block, if it has one.
    const fs::path path = config_path();
    std::error_code missing;
    // A failed existence check is reported as unchanged, just like a missing file.
    if (!fs::exists(path, missing) || missing) return Json::object({{"agent", "aider"}, {"changed", false}});
    settings::Lock lock(path);
    const std::optional<std::string> current = read_config(path);
    // Without the opening mark the file is not rewritten at all.
    const bool changed = current && current->find(MARK_BEGIN) != std::string::npos;
    if (changed) {
      const std::string rest = strip_managed_block(*current);
      write_config(path, rest, false, Backup::of_text(rest));
    }
    return Json::object({{"agent", "aider"}, {"changed", changed}, {"config", path.string()}});
  }
  // Every file a connect edited is put back from its own entry; one that
  // fails keeps its entry (and those after it) for the next try.
  const std::string latest = files.front().config;
  bool changed = false;
  while (!files.empty()) {
    const fs::path path(files.front().config);
    {
      settings::Lock lock(path);
      const std::optional<std::string> current = read_config(path);
      // If the block is already gone, the file is left alone, but its entry is still dropped
      // below.
      if (current && current->find(MARK_BEGIN) != std::string::npos) {
        // The undo call stands left of "||" so that it runs for every file; the other way round,
        // one changed file would skip the rest.
        changed = undo_text_file(path, files.front().entry, &leftover) || changed;
      }
    }
    files.erase(files.begin());
    // Saved after each file, so an exception further on loses no finished work.
    save_files(name(), files);
  }
  return Json::object({{"agent", "aider"}, {"changed", changed}, {"config", latest}});
}

Json AiderAdapter::status() const {
  const fs::path path = config_path();
  const auto pairs = own_block(text_for_status(path));
  const auto found = pairs.find("anthropic-api-base");
  // A block whose value is empty counts as not connected, though "url" then holds the empty text,
  // not null.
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
