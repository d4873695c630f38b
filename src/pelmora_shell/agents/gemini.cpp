#include "pelmora_shell/agents/gemini.hpp"

#include "pelmora_shell/agents/edits.hpp"

namespace pelmora_shell::agents::gemini {
namespace fs = std::filesystem;

fs::path GeminiAdapter::config_path() {
  if (auto path = env("PELMORA_GEMINI_CONFIG")) return fs::path(*path);
  return home_folder() / ".gemini" / "settings.json";
}

bool GeminiAdapter::detect() const { return config_or_binary(config_path(), "gemini"); }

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
