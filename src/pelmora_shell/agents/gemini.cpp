#include "pelmora_shell/agents/gemini.hpp"

#include "pelmora_shell/agents/edits.hpp"

namespace pelmora_shell::agents::gemini {
namespace fs = std::filesystem;

fs::path GeminiAdapter::config_path() {
  if (auto path = env("PELMORA_GEMINI_CONFIG")) return fs::path(*path);
  return home_folder() / ".gemini" / "settings.json";
}

bool GeminiAdapter::detect() const {
  const fs::path path = config_path();
  std::error_code ec;
  if (fs::exists(path, ec)) return true;
  if (fs::is_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec)) return true;
  return has_binary("gemini");
}

Json GeminiAdapter::connect(const ConnectArgs&) const { throw Refusal(std::string(REFUSAL)); }

Json GeminiAdapter::disconnect() const { return Json::object({{"agent", "gemini"}, {"changed", false}}); }

Json GeminiAdapter::status() const {
  return Json::object({{"agent", "gemini"},
                       {"connected", false},
                       {"url", nullptr},
                       {"config", config_path().string()},
                       {"note", "no supported base-url override"}});
}

const GeminiAdapter& adapter() {
  static const GeminiAdapter instance;
  return instance;
}

}  // namespace pelmora_shell::agents::gemini
