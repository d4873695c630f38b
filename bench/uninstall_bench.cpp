// bench-deps: pelmora_shell_uninstall pelmora_shell_agents
// The uninstaller: deleting a large data folder through folder descriptors,
// taking the installer's lines out of a 1 MB shell profile, and the whole
// removal on a machine with every agent connected, the key's revocation
// answered at once so that only the command's own work is timed.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pelmora_shell/agents/aider.hpp"
#include "pelmora_shell/agents/codex.hpp"
#include "pelmora_shell/agents/opencode.hpp"
#include "pelmora_shell/agents/vscode.hpp"
#include "pelmora_shell/uninstall.hpp"

namespace {

namespace fs = std::filesystem;
namespace uninstall = pelmora_shell::uninstall;
namespace agents = pelmora_shell::agents;

// A temporary folder that serves as the machine for one benchmark: HOME and PATH point into it.
// The environment belongs to the whole process and is not restored by the destructor, so every
// benchmark here makes its own Scratch before touching any path.
struct Scratch {
  fs::path root;
  Scratch() {
    std::string name = (fs::temp_directory_path() / "pelmora-uninstall-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the name is a mutable string
    // and data() is passed.
    root = ::mkdtemp(name.data());
    fs::create_directories(root / "h");
    ::setenv("HOME", (root / "h").c_str(), 1);
    ::setenv("PATH", (root / "bin").c_str(), 1);
    // Drops values inherited from the calling shell, so that none of them can lead the measured
    // code to folders outside the scratch root.
    for (const char* variable :
         {"PELMORA_HOME", "PELMORA_KEY_FILE", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "CODEX_HOME",
          "PELMORA_CODEX_CONFIG", "PELMORA_AIDER_CONFIG", "PELMORA_OPENCODE_CONFIG", "PELMORA_EDITOR_APPDATA",
          "PELMORA_GEMINI_CONFIG", "PELMORA_CLAUDE_SETTINGS", "PELMORA_CLAUDE_CONFIG", "PELMORA_AGENT_STATE_DIR"}) {
      ::unsetenv(variable);
    }
  }
  ~Scratch() {
    // The error_code overload keeps the destructor from throwing; a failed cleanup just leaves the
    // folder behind.
    std::error_code error;
    fs::remove_all(root, error);
  }
};

// Creates missing parent folders and replaces any earlier content, so calling it again each
// iteration restores the starting state. The stream is a temporary and is closed by the end of the
// statement.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// 100,000 small files in 100 folders, plus the folders: 100,101 entries.
void fill(const fs::path& tree) {
  for (int d = 0; d < 100; ++d) {
    const fs::path folder = tree / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 1000; ++f) std::ofstream(folder / std::to_string(f)) << "x";
  }
}

void BM_RemoveTree100k(benchmark::State& state) {
  Scratch scratch;
  const fs::path tree = scratch.root / "data";
  for (auto _ : state) {
    state.PauseTiming();
    // The measured call deletes the tree, so it has to be filled again each round, with the clock
    // stopped.
    fill(tree);
    state.ResumeTiming();
    if (!uninstall::_remove_tree(tree)) state.SkipWithError("not removed");
  }
  // 100 folders of 1000 files are 100,000 files; the 100 folders and the tree itself make 100,101.
  state.SetItemsProcessed(state.iterations() * 100101);
}
// The iteration count is fixed at 3 because each one needs an untimed fill of 100,000 files.
BENCHMARK(BM_RemoveTree100k)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_StripProfile1MB(benchmark::State& state) {
  Scratch scratch;
  const fs::path profile = scratch.root / "h" / ".profile";
  std::string text;
  while (text.size() < (1u << 20)) text += "export SOMETHING_" + std::to_string(text.size()) + "=\"a value of some length\"\n";
  // The block to be found sits at the very end, behind the full 1 MB of other lines.
  text += "\n# Added by the Pelmora installer\nexport PATH=\"$HOME/.local/bin:$PATH\"\n";
  for (auto _ : state) {
    state.PauseTiming();
    // Stripping changes the file, so the block is put back before each timed call.
    write(profile, text);
    state.ResumeTiming();
    if (!uninstall::_strip_profile(profile)) state.SkipWithError("no block");
  }
}
BENCHMARK(BM_StripProfile1MB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The whole command on a connected, signed-in machine, with a data folder of
// a few thousand entries (session records, a database, logs).
void BM_UninstallBeyondRevocation(benchmark::State& state) {
  Scratch scratch;
  const fs::path h = scratch.root / "h";
  // Both program folders are overridden to lie under the scratch home.
  const uninstall::PathOverrides paths{.bin_dirs = std::vector<fs::path>{h / "usr-local-bin", h / ".local" / "bin"}};
  const uninstall::Actions actions{.revoke = [](const std::string&, const std::string&) { return true; }};
  for (auto _ : state) {
    state.PauseTiming();
    write(h / ".pelmora" / "pilot.key", "mg_test");
    write(h / ".pelmora" / "local.sqlite", std::string(4 << 20, 'x'));
    for (int i = 0; i < 2000; ++i) write(h / ".pelmora" / "sessions" / (std::to_string(i) + ".json"), "{}");
    write(h / ".local" / "share" / "pelmora" / "pelmora", std::string(1 << 20, 'b'));
    fs::create_directories(h / ".local" / "bin");
    // The target is relative to the link's own folder: from .local/bin it leads to
    // .local/share/pelmora/pelmora, written above. create_symlink throws if the link exists, so
    // each round depends on the previous uninstall having removed it.
    fs::create_symlink("../share/pelmora/pelmora", h / ".local" / "bin" / "pelmora");
    write(h / ".cache" / "pelmora" / "c", "x");
    write(h / ".profile", "a\n\n# Added by the Pelmora installer\nexport PATH=\"$HOME/.local/bin:$PATH\"\n");
    // For each agent the plain configuration is written first and connected afterwards, so connect
    // edits an existing file, and leftovers of the previous round are overwritten.
    write(h / ".codex" / "config.toml", "model = \"o3\"\n");
    agents::codex::adapter().connect({"http://127.0.0.1:8787", std::nullopt, std::nullopt, std::nullopt});
    write(h / ".aider.conf.yml", "model: x\n");
    agents::aider::adapter().connect({"http://127.0.0.1:8787", std::nullopt, std::nullopt, std::nullopt});
    write(h / ".config" / "opencode" / "opencode.json", "{}\n");
    agents::opencode::adapter().connect({"http://127.0.0.1:8787", std::nullopt, std::nullopt, std::nullopt});
    write(h / ".config" / "Code" / "User" / "settings.json", "{\"a\": 1}\n");
    agents::vscode::adapter().connect_with("/opt/pelmora");
    write(h / ".claude" / "settings.json",
          "{\"env\": {\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:8825\", \"ANTHROPIC_CUSTOM_HEADERS\": \"x\"}}");
    state.ResumeTiming();
    const uninstall::Report report = uninstall::uninstall([](const std::string&) {}, std::nullopt, actions, paths);
    // This setup yields exactly 11 removed entries and none kept. Adding or dropping an item in
    // the setup may change that number, and the check then has to follow.
    if (report.removed.size() != 11 || !report.kept.empty()) state.SkipWithError("not a whole removal");
  }
}
BENCHMARK(BM_UninstallBeyondRevocation)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
