/*
 * Checks how the product's route and MCP entry are taken out of Claude Code's two JSON files. The
 * URL and JSON predicates are tried first on literal values; the operations built on them then run
 * against scratch files that environment variables point to. Afterwards each file is judged
 * absent, untouched or rewritten, with the backups beside it as evidence of a write. Most tests
 * call the functions in this process and capture its output, while the last starts a built
 * executable to see exit status, output and file mode together.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/connect.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::connect {
namespace {

namespace core = brindlecoast::core;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;

// Neither message has a newline: the same text serves as a line on standard output, as a warning
// and as the body of a notification.
const std::string kDisconnected = "Pelmora disconnected; new Claude Code sessions use the direct Anthropic API.";
const std::string kNothing = "Nothing to remove; Claude Code is using its direct API route.";

// Claude Code's two files in a scratch home, and a `notify-send` on PATH that
// records what it was asked to show.
struct ClaudeFiles {
  // First on purpose: the default initialisers below run in declaration order, and the paths, then
  // the variables, are derived from it.
  ScratchDir dir;
  fs::path settings = dir / ".claude" / "settings.json";
  fs::path config = dir / ".claude.json";
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv settings_env{"PELMORA_CLAUDE_SETTINGS", settings.string()};
  ScopedEnv config_env{"PELMORA_CLAUDE_CONFIG", config.string()};
  // PATH holds nothing but the scratch `bin`, so a notification can't reach the desktop of whoever
  // runs the tests.
  ScopedEnv path{"PATH", (dir / "bin").string()};

  // A file given as nullopt is not created, which is how a case says that the user doesn't have
  // it.
  ClaudeFiles(const std::optional<std::string>& settings_text = std::nullopt,
              const std::optional<std::string>& config_text = std::nullopt) {
    put(settings, settings_text);
    put(config, config_text);
    fs::create_directories(dir / "bin");
    // Each call appends one `title|body` line, so a second, unwanted notification would show up as
    // a second line. The interpreter is named by its full path because PATH can't find it.
    write_file(dir / "bin" / "notify-send",
               "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> '" + (dir / "notified").string() + "'\n");
    fs::permissions(dir / "bin" / "notify-send", fs::perms::owner_all);
  }

  // nullopt leaves the disk as it is; it does not delete a file that is already there.
  void put(const fs::path& file, const std::optional<std::string>& text) const {
    if (!text) return;
    fs::create_directories(file.parent_path());
    write_file(file, *text);
  }

  // The files beside `file` that a write leaves (backups).
  std::size_t backups(const fs::path& file) const {
    std::size_t n = 0;
    // Iterating over a missing folder would throw, and a case without settings never creates
    // `.claude`.
    if (!fs::exists(file.parent_path())) return 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().rfind(file.filename().string() + ".pelmora-backup-", 0) == 0) ++n;
    }
    return n;
  }
};

// An operation's result and what it wrote to both output streams.
struct Captured {
  bool result;
  std::string out;
  std::string err;
};

// The operation must return: an exception would skip the two calls that end the captures and leave
// them open for the next test. Cases that expect a throw therefore call their operation directly.
Captured captured(const std::function<bool()>& operation) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool result = operation();
  std::string out = testing::internal::GetCapturedStdout();
  return Captured{result, std::move(out), testing::internal::GetCapturedStderr()};
}

// What a file must hold after the operation: gone, as it was (not
// written), or written once with this JSON.
struct After {
  // `json` has a meaning only for Written; the other two kinds leave it empty.
  enum { Absent, Same, Written } kind;
  std::string json;
};
const After kAbsent{After::Absent, ""};
const After kSame{After::Same, ""};
After written(std::string json) { return After{After::Written, std::move(json)}; }

// `before` is the text the file had at the start, nullopt if there was none. It supplies the
// expected content for Same and decides whether a Written file must have a backup.
void expect_file(const ClaudeFiles& files, const fs::path& file, const std::optional<std::string>& before,
                 const After& want) {
  SCOPED_TRACE(file.filename().string());
  switch (want.kind) {
    case After::Absent:
      EXPECT_FALSE(fs::exists(file));
      break;
    case After::Same:
      EXPECT_EQ(read_file(file), before.value_or(""));
      // Equal bytes alone would miss a rewrite with the same content; a backup beside the file
      // would give it away.
      EXPECT_EQ(files.backups(file), 0u) << "written without a change";
      break;
    case After::Written:
      // Parsed values are compared, so indentation and spacing don't matter here; the command test
      // at the end pins the exact bytes.
      EXPECT_TRUE(load_settings(file).identical(core::loads(want.json).as_object())) << read_file(file);
      // Exactly one backup means that the file was written once. Two separate writes, say one for
      // the route and one for the MCP entry, would leave two.
      EXPECT_EQ(files.backups(file), before ? 1u : 0u);
      break;
  }
}

struct IsLocalCase {
  const char* url;
  bool local;
  bool legacy;
};

TEST(ClaudeRouteTest, LoopbackAndLegacyUrls) {
  const IsLocalCase cases[] = {
      {"http://127.0.0.1:8825", true, true},
      {"http://localhost:8835/path/", true, true},
      {"http://[::1]:8830", true, true},
      {"HTTP://LOCALHOST:8830", true, true},
      {"http://user:pw@localhost:8830/x", true, true},
      {"http://localhost:08825", true, true},
      {"ws://127.0.0.1:8826", true, true},
      {"http://localhost:8836", true, false},
      {"http://127.0.0.1:8824", true, false},
      {"http://localhost", true, false},
      {"http://localhost:", true, false},
      {"http://localhost:9000", true, false},
      {"http://localhost:88x5", true, false},
      {"http://localhost:+8825", true, false},
      {"http://127.0.0.1:99999", true, false},
      {"http://[::1]", true, false},
      {"localhost:8825", false, false},
      {"http://127.0.0.2:8830", false, false},
      {"http://localhost.example.com:8830", false, false},
      {"https://gateway.pelmora.invalid", false, false},
      {"", false, false},
  };
  for (const IsLocalCase& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_local(c.url), c.local);
    EXPECT_EQ(_legacy_local(c.url), c.legacy);
  }
  // An unclosed bracket leaves no host to judge, so both functions throw instead of answering
  // false.
  EXPECT_THROW(is_local("http://[::1:8830"), core::InvalidValue);
  EXPECT_THROW(_legacy_local("http://[::1:8830"), core::InvalidValue);
}

TEST(ClaudeRouteTest, ManagedRoutes) {
  const std::string gateway(DEFAULT_GATEWAY);
  struct Case {
    std::string env;
    bool managed;
  };
  // Without a URL nothing is managed, even if the key header is there. With one, any of three
  // signs is enough: the key header on some line of the custom headers, spelled in lower case; a
  // loopback host on any port; or the gateway's exact text once trailing slashes are cut. So the
  // gateway with `/v1` fails on its own but passes when the header is added.
  const Case cases[] = {
      {R"({})", false},
      {R"({"ANTHROPIC_BASE_URL": ""})", false},
      {R"({"ANTHROPIC_BASE_URL": null, "ANTHROPIC_CUSTOM_HEADERS": "x-pelmora-key: k"})", false},
      {R"({"ANTHROPIC_BASE_URL": "http://localhost:9000"})", true},
      {R"({"ANTHROPIC_BASE_URL": "http://127.0.0.1"})", true},
      {R"({"ANTHROPIC_BASE_URL": ")" + gateway + R"("})", true},
      {R"({"ANTHROPIC_BASE_URL": ")" + gateway + R"(///"})", true},
      {R"({"ANTHROPIC_BASE_URL": ")" + gateway + R"(/v1"})", false},
      {R"({"ANTHROPIC_BASE_URL": ")" + gateway + R"(:443"})", false},
      {R"({"ANTHROPIC_BASE_URL": "HTTPS://GATEWAY.PELMORA.INVALID"})", gateway == "HTTPS://GATEWAY.PELMORA.INVALID"},
      {R"({"ANTHROPIC_BASE_URL": ")" + gateway +
           R"(/v1", "ANTHROPIC_CUSTOM_HEADERS": "x-other: 1\nx-pelmora-key: k"})",
       true},
      {R"({"ANTHROPIC_BASE_URL": "https://proxy.example.com", "ANTHROPIC_CUSTOM_HEADERS": "x-pelmora-key: k"})",
       true},
      {R"({"ANTHROPIC_BASE_URL": "https://proxy.example.com", "ANTHROPIC_CUSTOM_HEADERS": "X-Pelmora-Key: k"})",
       false},
      {R"({"ANTHROPIC_BASE_URL": "https://proxy.example.com"})", false},
      // The header test comes first: a URL the splitter refuses is not read.
      {R"({"ANTHROPIC_BASE_URL": "http://[::1", "ANTHROPIC_CUSTOM_HEADERS": "x-pelmora-key: k"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    EXPECT_EQ(_managed_route(core::loads(c.env).as_object()), c.managed);
  }
  // A value of the wrong type is an error, not an unmanaged route. The last one has a URL that
  // doesn't match, so the malformed headers can't go unnoticed.
  for (const char* bad : {R"({"ANTHROPIC_BASE_URL": 5})", R"({"ANTHROPIC_BASE_URL": ["http://localhost"]})",
                          R"({"ANTHROPIC_BASE_URL": "https://a.example", "ANTHROPIC_CUSTOM_HEADERS": {"a": 1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(_managed_route(core::loads(bad).as_object()), core::WrongType);
  }
  // The same broken URL as in the last case above, now without the header: this time it has to be
  // parsed, and fails.
  EXPECT_THROW(_managed_route(core::loads(R"({"ANTHROPIC_BASE_URL": "http://[::1"})").as_object()),
               core::InvalidValue);
}

TEST(ClaudeRouteTest, McpEntries) {
  struct Case {
    const char* config;
    bool loopback;
    bool dropped;
    const char* after;
  };
  // The two answers differ on purpose. Loopback asks whether the entry's URL is a legacy one, so
  // port 9000 gives false; dropping goes by the name `pelmora` and removes the entry whatever its
  // URL is. When that was the last server, `mcpServers` goes as well.
  const Case cases[] = {
      {R"({"a": 1})", false, false, R"({"a": 1})"},
      {R"({"mcpServers": null})", false, false, R"({"mcpServers": null})"},
      {R"({"mcpServers": {}})", false, false, R"({"mcpServers": {}})"},
      {R"({"mcpServers": {"pelmora": {"url": "http://127.0.0.1:8825/mcp"}}})", true, true, R"({})"},
      {R"({"mcpServers": {"pelmora": {"url": "http://127.0.0.1:9000/mcp"}, "other": {}}})", false, true,
       R"({"mcpServers": {"other": {}}})"},
      {R"({"mcpServers": {"pelmora": {}}})", false, true, R"({})"},
      {R"({"mcpServers": {"pelmora": "http://127.0.0.1:8825"}})", false, true, R"({})"},
      // A null entry counts as none, goes all the same, and leaves the
      // emptied object in place.
      {R"({"mcpServers": {"pelmora": null}})", false, false, R"({"mcpServers": {}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    core::JsonObject config = core::loads(c.config).as_object();
    // Has to come before the drop, which changes the object in place and would leave no entry to
    // look at.
    EXPECT_EQ(_loopback_mcp(config), c.loopback);
    EXPECT_EQ(_drop_pelmora_server(config), c.dropped);
    EXPECT_TRUE(config.identical(core::loads(c.after).as_object())) << core::dumps(core::Json(config));
  }
  // _drop_pelmora_server leaves a non-object alone; _loopback_mcp refuses a
  // malformed non-empty member or URL.
  core::JsonObject listed = core::loads(R"({"mcpServers": ["pelmora"]})").as_object();
  EXPECT_FALSE(_drop_pelmora_server(listed));
  EXPECT_THROW(_loopback_mcp(listed), core::WrongType);
  EXPECT_THROW(_loopback_mcp(core::loads(R"({"mcpServers": {"pelmora": {"url": 8825}}})").as_object()),
               core::WrongType);
}

struct DisconnectCase {
  const char* name;
  std::optional<std::string> settings;
  std::optional<std::string> config;
  std::optional<std::string> reason;
  bool notify;
  // The return value speaks of the route alone: removing just an MCP entry rewrites a file and
  // still yields false.
  bool removed;
  After settings_after;
  After config_after;
  std::string out;
  std::string err;
  // What the `notify-send` script recorded, one line per call; empty if it was never called.
  std::string notified;
};

TEST(ClaudeDisconnectTest, RemovesThisProductsRouteAndSaysSo) {
  // Only a run of members, without the outer braces, so that it can be spliced into an `env`
  // object next to others.
  const std::string route = R"("ANTHROPIC_BASE_URL": "http://127.0.0.1:8830", "ANTHROPIC_CUSTOM_HEADERS": "x-pelmora-key: k")";
  const std::string legacy_mcp = R"({"mcpServers": {"pelmora": {"url": "http://127.0.0.1:8825/mcp"}}, "projects": {}})";
  // The message depends on three things. After a removal it is the reason if given, otherwise the
  // standard sentence. With no route to remove, a reason is told only as a notification and
  // otherwise kept quiet, while a missing or empty reason gives the "Nothing to remove" line. A
  // notification takes the place of standard output: the text goes to `notify-send` and, after
  // "WARNING: ", to standard error.
  const DisconnectCase cases[] = {
      {"no files", std::nullopt, std::nullopt, std::nullopt, false, false, kAbsent, kAbsent, kNothing + "\n", "", ""},
      {"a route beside other settings", R"({"theme": "dark", "env": {"KEEP": "1", )" + route +
           R"(}, "mcpServers": {"pelmora": {"url": "x"}, "other": {"command": "o"}}})",
       legacy_mcp, std::nullopt, false, true,
       written(R"({"theme": "dark", "env": {"KEEP": "1"}, "mcpServers": {"other": {"command": "o"}}})"),
       written(R"({"projects": {}})"), kDisconnected + "\n", "", ""},
      {"a route alone takes env with it", R"({"env": {)" + route + R"(}, "x": [1]})", std::nullopt, std::nullopt,
       false, true, written(R"({"x": [1]})"), kAbsent, kDisconnected + "\n", "", ""},
      {"another host with the key header", R"({"env": {"ANTHROPIC_BASE_URL": "https://p.example", )"
                                           R"("ANTHROPIC_CUSTOM_HEADERS": "x-pelmora-key: k\nx-a: b"}})",
       std::nullopt, std::nullopt, false, true, written(R"({})"), kAbsent, kDisconnected + "\n", "", ""},
      {"a loopback port error is still local", R"({"env": {"ANTHROPIC_BASE_URL": "http://localhost:88x5"}})",
       std::nullopt, std::nullopt, false, true, written(R"({})"), kAbsent, kDisconnected + "\n", "", ""},
      {"a null MCP entry leaves an empty mcpServers",
       R"({"env": {)" + route + R"(}, "mcpServers": {"pelmora": null}})", std::nullopt, std::nullopt, false, true,
       written(R"({"mcpServers": {}})"), kAbsent, kDisconnected + "\n", "", ""},
      {"no route, an MCP entry on the gateway", R"({"env": {"ANTHROPIC_BASE_URL": "https://api.example"}})",
       R"({"mcpServers": {"pelmora": {"url": "https://gateway.pelmora.invalid/mcp"}}})", std::nullopt, false,
       false, kSame, written(R"({})"), kNothing + "\n", "", ""},
      {"no route, a pelmora entry in settings.json", R"({"mcpServers": {"pelmora": {}, "o": {}}})", std::nullopt,
       std::nullopt, false, false, written(R"({"mcpServers": {"o": {}}})"), kAbsent, kNothing + "\n", "", ""},
      {"no route, a reason, no notification", R"({"a": 1})", std::nullopt, "gone", false, false, kSame, kAbsent, "",
       "", ""},
      {"no route, a reason, a notification", R"({"a": 1})", std::nullopt, "gone", true, false, kSame, kAbsent, "",
       "WARNING: gone\n", "Pelmora|gone\n"},
      {"no route, an empty reason", R"({"a": 1})", std::nullopt, "", true, false, kSame, kAbsent, kNothing + "\n",
       "", ""},
      {"a route and a reason, no notification", R"({"env": {)" + route + R"(}})", std::nullopt,
       "Signed out; Pelmora stopped routing.", false, true, written("{}"), kAbsent,
       "Signed out; Pelmora stopped routing.\n", "", ""},
      {"a route, a notification", R"({"env": {)" + route + R"(}})", std::nullopt, std::nullopt, true, true,
       written("{}"), kAbsent, "", "WARNING: " + kDisconnected + "\n", "Pelmora|" + kDisconnected + "\n"},
  };
  for (const DisconnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New files for each case, so the backup counts start at zero and no marker or notification
    // carries over.
    ClaudeFiles files(c.settings, c.config);
    const Captured got = captured([&] { return disconnect(c.reason, c.notify); });
    EXPECT_EQ(got.result, c.removed);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(read_file(files.dir / "notified"), c.notified);
    expect_file(files, files.settings, c.settings, c.settings_after);
    expect_file(files, files.config, c.config, c.config_after);
  }
}

TEST(ClaudeDisconnectTest, MalformedFilesStopBeforeTheyAreWritten) {
  const std::string route = R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:8830"}})";
  const std::string entry = R"({"mcpServers": {"pelmora": {"url": "http://127.0.0.1:8830"}}})";
  {
    SCOPED_TRACE("settings.json first: ~/.claude.json is not touched");
    // "[]" parses but is no object, hence a refusal; the unfinished "{" in the next block doesn't
    // parse and raises the JSON library's own error.
    ClaudeFiles files("[]", entry);
    EXPECT_THROW(disconnect(std::nullopt, false), CommandRefusal);
    expect_file(files, files.config, entry, kSame);
  }
  {
    SCOPED_TRACE("a bad ~/.claude.json stops settings.json's write");
    ClaudeFiles files(route, "{");
    EXPECT_THROW(disconnect(std::nullopt, false), core::InvalidValue);
    // The route was fit for removal, yet settings.json is written last, so an unreadable second
    // file leaves it as it was.
    expect_file(files, files.settings, route, kSame);
  }
  {
    SCOPED_TRACE("a malformed env is judged after the MCP entry went");
    ClaudeFiles files(R"({"env": null})", entry);
    EXPECT_THROW(disconnect(std::nullopt, false), core::WrongType);
    expect_file(files, files.settings, R"({"env": null})", kSame);
    // By the time `env` is found to be null the other file has been rewritten, and that write is
    // not undone. A second run would then find no entry there.
    expect_file(files, files.config, entry, written("{}"));
  }
}

// No reason, notification or output fields as in DisconnectCase: this operation takes no arguments
// and has to stay silent.
struct RetireCase {
  const char* name;
  std::optional<std::string> settings;
  std::optional<std::string> config;
  bool removed;
  After settings_after;
  After config_after;
};

TEST(RetireLocalRouteTest, RemovesOnlyDeadLoopbackLeftovers) {
  const std::string gateway(DEFAULT_GATEWAY);
  const RetireCase cases[] = {
      {"no files", std::nullopt, std::nullopt, false, kAbsent, kAbsent},
      {"both leftovers, each file written once",
       R"({"env": {"ANTHROPIC_BASE_URL": "http://localhost:8835/", "ANTHROPIC_CUSTOM_HEADERS": "h", "K": 1},)"
       R"( "mcpServers": {"pelmora": {"url": "https://anywhere.example"}}, "z": 0})",
       R"({"mcpServers": {"pelmora": {"url": "http://[::1]:8830/mcp"}, "o": {}}, "p": 1})", true,
       written(R"({"env": {"K": 1}, "z": 0})"), written(R"({"mcpServers": {"o": {}}, "p": 1})")},
      {"the hosted gateway stays", R"({"env": {"ANTHROPIC_BASE_URL": ")" + gateway + R"("}})",
       R"({"mcpServers": {"pelmora": {"url": ")" + gateway + R"(/mcp"}}})", false, kSame, kSame},
      {"another local proxy stays", R"({"env": {"ANTHROPIC_BASE_URL": "http://localhost:9000"}})",
       R"({"mcpServers": {"pelmora": {"url": "http://localhost:88x5"}}})", false, kSame, kSame},
      {"another host with the key header stays",
       R"({"env": {"ANTHROPIC_BASE_URL": "https://p.example:8830", "ANTHROPIC_CUSTOM_HEADERS": "x-pelmora-key: k"}})",
       std::nullopt, false, kSame, kAbsent},
      {"a null entry is no leftover", std::nullopt, R"({"mcpServers": {"pelmora": null}})", false, kAbsent, kSame},
  };
  for (const RetireCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeFiles files(c.settings, c.config);
    const Captured got = captured(retire_local_route);
    EXPECT_EQ(got.result, c.removed);
    // Joined, so that text on either stream fails the check.
    EXPECT_EQ(got.out + got.err, "") << "the callers tell the user";
    expect_file(files, files.settings, c.settings, c.settings_after);
    expect_file(files, files.config, c.config, c.config_after);
  }
}

// The order is the reverse of disconnect's: settings.json is cleaned and written before the second
// file is read, so its route is gone even though the call throws. "7" is valid JSON but no object,
// which makes it a refusal.
TEST(RetireLocalRouteTest, ABadConfigFailsAfterSettingsWereCleaned) {
  ClaudeFiles files;
  const std::string route = R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:8825"}})";
  files.put(files.settings, route);
  files.put(files.config, "7");
  EXPECT_THROW(retire_local_route(), CommandRefusal);
  expect_file(files, files.settings, route, written("{}"));
}

// A try block instead of EXPECT_THROW, because the exit status and the wording carried by the
// exception are checked as well.
TEST(LegacyConnectTest, RefusesWithTheAdviceAndTouchesNothing) {
  ClaudeFiles files;
  try {
    connect("http://127.0.0.1:8830", "code");
    ADD_FAILURE() << "connect returned";
  } catch (const CommandRefusal& refusal) {
    EXPECT_EQ(refusal.status(), 1);
    EXPECT_EQ(std::string(refusal.what()),
              "`pelmora connect` no longer routes Claude Code. Start it with `pelmora run claude` instead: that one "
              "process goes through Pelmora, and nothing is written to Claude Code's settings.");
  }
  // Even the folder must be missing: a connect that prepared `.claude` before refusing would fail
  // here.
  EXPECT_FALSE(fs::exists(files.settings.parent_path()));
  EXPECT_FALSE(fs::exists(files.config));
}

TEST(ClaudeRouteTest, PathsFollowTheVariablesOrTheHomeFolder) {
  ClaudeFiles files;
  EXPECT_EQ(settings_path(), files.settings);
  EXPECT_EQ(claude_config_path(), files.config);
  // These shadow the values set by `files` and are destroyed before it, so the variables unwind in
  // the reverse order of their setting.
  const ScopedEnv home("HOME", std::string("/h"));
  // One variable is cleared and the other set to an empty string, which tries both ways of falling
  // back to the home folder.
  const ScopedEnv settings("PELMORA_CLAUDE_SETTINGS", std::nullopt);
  const ScopedEnv config("PELMORA_CLAUDE_CONFIG", std::string(""));
  EXPECT_EQ(settings_path(), fs::path("/h/.claude/settings.json"));
  EXPECT_EQ(claude_config_path(), fs::path("/h/.claude.json")) << "an empty value names no file";
}

// The command end to end: the line on standard output, the file as private
// as it was.
TEST(ClaudeDisconnectCommandTest, PrintsItsLineAndKeepsTheFilesMode) {
  ClaudeFiles files;
  files.put(files.settings, R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:8830"}, "model": "opus"})");
  ::chmod(files.settings.c_str(), 0600);
  const std::string devtool = test_support::built_executable("tests/devtool");
  // The child process finds the scratch files through the variables that `files` has set in this
  // one.
  test_support::ProcessResult result = test_support::run_process({devtool, "disconnect"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kDisconnected + "\n");
  EXPECT_EQ(result.err, "");
  struct stat st {};
  ASSERT_EQ(::stat(files.settings.c_str(), &st), 0);
  // The rewrite must not widen access: a file that only its owner could read stays that way.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exact bytes this time: two spaces of indentation, a final newline, and no `env` left once its
  // only member is gone.
  EXPECT_EQ(read_file(files.settings), "{\n  \"model\": \"opus\"\n}\n");

  // Running it again is no error: status 0 and the line that says there was nothing to do.
  result = test_support::run_process({devtool, "disconnect"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kNothing + "\n");

  // A refusal names the file on standard error and keeps standard output empty, so a script
  // reading that stream never takes the message for a result.
  files.put(files.settings, "[1]");
  result = test_support::run_process({devtool, "disconnect"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, files.settings.string() + " must contain a JSON object\n");
}

}  // namespace
}  // namespace pelmora_shell::connect
