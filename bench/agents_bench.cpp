// bench-deps: pelmora_shell_agents pelmora_shell_agent_commands
// Agent adapters: connect and disconnect of a large configuration file (the
// file read, stripped, rewritten with a backup, and restored), and the
// `pelmora agents` table with every agent detected.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pelmora_shell/agent_commands.hpp"
#include "pelmora_shell/agents/aider.hpp"
#include "pelmora_shell/agents/codex.hpp"
#include "pelmora_shell/agents/opencode.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = pelmora_shell::agents;

// A scratch machine: its own home, sidecar folder and PATH.
struct Scratch {
  // Owns the whole temporary tree: the folders `h`, `bin` and `s` sit below it, and the destructor
  // deletes it with everything in it.
  fs::path root;
  Scratch() {
    std::string name = (fs::temp_directory_path() / "pelmora-agents-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place and returns the same buffer, so `name` has to be a
    // writable string, not a literal or a const one.
    root = ::mkdtemp(name.data());
    fs::create_directories(root / "h");
    fs::create_directories(root / "bin");
    ::setenv("HOME", (root / "h").c_str(), 1);
    ::setenv("PELMORA_AGENT_STATE_DIR", (root / "s").c_str(), 1);
    ::setenv("PATH", (root / "bin").c_str(), 1);
    // A value inherited from the calling shell could point an adapter at a file outside `root`.
    // Because these are cleared here, a benchmark that needs one must set it after constructing
    // its Scratch, not before.
    for (const char* name : {"PELMORA_CODEX_CONFIG", "CODEX_HOME", "PELMORA_AIDER_CONFIG", "PELMORA_OPENCODE_CONFIG",
                             "XDG_CONFIG_HOME", "PELMORA_EDITOR_APPDATA", "PELMORA_GEMINI_CONFIG",
                             "PELMORA_CLAUDE_SETTINGS", "PELMORA_CLAUDE_CONFIG"}) {
      ::unsetenv(name);
    }
  }
  // The error_code overload is used because an exception leaving a destructor would end the run.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Backups pile up, one per write of a file that is not Pelmora's own; the
  // timed loop keeps the folder small.
  void drop_backups(const fs::path& folder) const {
    // Looks at direct entries only, and throws when `folder` does not exist, so the config must
    // have been written first.
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().find(".pelmora-backup-") != std::string::npos) fs::remove(entry.path());
    }
  }
};

// Replaces earlier content. The temporary stream closes at the end of its statement, so the bytes
// are handed to the file system before the caller goes on. Binary mode keeps the file as long as
// `text`.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// At least `bytes` long, overshooting by less than one line. The counter keeps the keys distinct,
// as TOML rejects duplicates. The two fixed lines take 39 bytes, so a smaller request returns just
// those.
std::string toml_of(std::size_t bytes) {
  std::string text = "model = \"o3\"\nmodel_provider = \"openai\"\n";
  for (std::size_t i = 0; text.size() < bytes; ++i) text += "key_" + std::to_string(i) + " = \"value number " + std::to_string(i) + "\"\n";
  return text;
}

// Valid JSON for any size, since the closing brackets are added after the length check; the result
// can exceed `bytes` by one element plus two characters. `1.50` has a trailing zero that printing
// a parsed double would normally lose.
std::string json_of(std::size_t bytes) {
  std::string text = "{\"theme\": \"dark\", \"items\": [";
  for (std::size_t i = 0; text.size() < bytes; ++i) text += (i ? ", " : "") + std::string("{\"n\": ") + std::to_string(i) + ", \"x\": 1.50}";
  return text + "]}";
}

// The same session id appears as the third member and as the header's value; change both together.
const agents::ConnectArgs ARGS{"http://127.0.0.1:8787", std::nullopt, std::string("m-0123456789abcdef"),
                               agents::HeaderList{{"x-pelmora-session", "m-0123456789abcdef"}}};

// The config is written once, before the loop, so each connect starts from what the previous
// disconnect left behind.
void BM_CodexConnectDisconnect(benchmark::State& state) {
  Scratch scratch;
  const fs::path config = scratch.root / "codex" / "config.toml";
  ::setenv("PELMORA_CODEX_CONFIG", config.c_str(), 1);
  const std::string text = toml_of(static_cast<std::size_t>(state.range(0)));
  write(config, text);
  for (auto _ : state) {
    agents::codex::adapter().connect(ARGS);
    agents::codex::adapter().disconnect();
    state.PauseTiming();
    scratch.drop_backups(config.parent_path());
    state.ResumeTiming();
  }
  // Counts the config once per iteration although a connect and a disconnect both ran: 100
  // iterations at 64 KiB report 6,553,600 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  ::unsetenv("PELMORA_CODEX_CONFIG");
}
BENCHMARK(BM_CodexConnectDisconnect)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// No path variable is set here: the file lies in the scratch HOME. The lines are very short, so
// the 1 MiB case has about 105,000 of them, which weighs on per-line work.
void BM_AiderConnectDisconnect(benchmark::State& state) {
  Scratch scratch;
  const fs::path config = scratch.root / "h" / ".aider.conf.yml";
  std::string text;
  for (std::size_t i = 0; text.size() < static_cast<std::size_t>(state.range(0)); ++i) text += "k" + std::to_string(i) + ": v\n";
  write(config, text);
  for (auto _ : state) {
    agents::aider::adapter().connect(ARGS);
    agents::aider::adapter().disconnect();
    state.PauseTiming();
    scratch.drop_backups(config.parent_path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AiderConnectDisconnect)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Edited after connect, so disconnect parses and rewrites the file instead
// of putting the recorded text back.
void BM_OpencodeConnectEditDisconnect(benchmark::State& state) {
  Scratch scratch;
  const fs::path config = scratch.root / "oc" / "opencode.json";
  ::setenv("PELMORA_OPENCODE_CONFIG", config.c_str(), 1);
  const std::string text = json_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    // Must come before drop_backups: on the first iteration this write creates the `oc` folder,
    // and listing a missing folder would throw. It also undoes the edit left by the previous
    // iteration.
    write(config, text);
    scratch.drop_backups(config.parent_path());
    state.ResumeTiming();
    agents::opencode::adapter().connect(ARGS);
    state.PauseTiming();
    std::ifstream in(config, std::ios::binary);
    std::stringstream edited;
    // One trailing space changes the bytes but leaves the JSON valid. The content is fully copied
    // here, before the write below truncates the file that `in` still has open.
    edited << in.rdbuf() << " ";
    write(config, edited.str());
    state.ResumeTiming();
    agents::opencode::adapter().disconnect();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  ::unsetenv("PELMORA_OPENCODE_CONFIG");
}
BENCHMARK(BM_OpencodeConnectEditDisconnect)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_AgentsTableAllDetected(benchmark::State& state) {
  Scratch scratch;
  for (const char* name : {"claude", "codex", "opencode", "aider", "gemini", "pelmora"}) {
    // PATH holds only this `bin` folder, so agents installed on the host do not count. The files
    // are created without the execute bit, hence the chmod after each.
    write(scratch.root / "bin" / name, "#!/bin/sh\n");
    ::chmod((scratch.root / "bin" / name).c_str(), 0755);
  }
  write(scratch.root / "h" / ".claude" / "settings.json", "{\"env\": {}}");
  write(scratch.root / "h" / ".codex" / "config.toml", toml_of(4096));
  write(scratch.root / "h" / ".aider.conf.yml", "model: x\n");
  write(scratch.root / "h" / ".config" / "opencode" / "opencode.json", json_of(4096));
  write(scratch.root / "h" / ".gemini" / "settings.json", "{}");
  for (const char* editor : {"Code", "Cursor", "Windsurf"}) {
    write(scratch.root / "h" / ".config" / editor / "User" / "settings.json", "{\"editor.fontSize\": 13}");
  }
  agents::opencode::adapter().connect(ARGS);  // a record, so status reads the file
  std::ostringstream out;
  for (auto _ : state) {
    // Without this reset the tables would pile up, and the check after the loop would meet
    // repeated headers. It leaves just the last table there.
    out.str("");
    pelmora_shell::agent_commands::list_agents(out);
  }
  std::istringstream rows(out.str());
  std::string row;
  std::getline(rows, row);  // the header
  while (std::getline(rows, row)) {
    // Reads characters 11 to 13 of the row, so a change to the table's column widths has to be
    // matched here. A row shorter than 11 characters makes compare throw.
    if (row.compare(11, 3, "yes") != 0) state.SkipWithError(("not detected: " + row).c_str());
  }
}
BENCHMARK(BM_AgentsTableAllDetected)->Unit(benchmark::kMillisecond);

}  // namespace
