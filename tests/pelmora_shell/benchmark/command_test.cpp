// The benchmark command: its path and name rules, and whole runs of the
// built executable over session files the test writes, in a scratch home
// with no key set: outputs, the report file, skipped sessions, interrupts
// and secrets.

#include "pelmora_shell/benchmark/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark/profiles.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

namespace bench = pelmora_shell::benchmark;
namespace core = brindlecoast::core;
namespace fs = std::filesystem;
using test_support::ScratchDir;

TEST(BenchmarkCommand, PathsAndNames) {
  // Only a leading home folder followed by a separator becomes "~".
  const std::tuple<const char*, const char*, const char*> tildes[] = {
      {"/home/alice/.pelmora/benchmarks/x.md", "/home/al", "/home/alice/.pelmora/benchmarks/x.md"},
      {"/home/al/.pelmora/b.md", "/home/al", "~/.pelmora/b.md"},
      {"/home/al/.pelmora/b.md", "/home/al/", "~/.pelmora/b.md"},
      {"/srv/home/al/b.md", "/home/al", "/srv/home/al/b.md"},
      {"/x/b.md", "/", "/x/b.md"},
  };
  // A home with or without a trailing slash gives the same result, and "/" as home shortens
  // nothing.
  for (const auto& [path, home, shown] : tildes) EXPECT_EQ(bench::tilde(path, home), shown) << path << " " << home;
  const std::tuple<const char*, const char*, const char*> paths[] = {
      {"shop", "/srv/projects", "/srv/projects/shop"},       {"./a/../b//", "/srv", "/srv/b"},
      {"/x/./y/..", "/ignored", "/x"},               {"../../..", "/a", "/"},
      {"//net/x", "/", "//net/x"},                   {"", "/srv/w", "/srv/w"},
  };
  // A relative path is joined to cwd and its dots are resolved: "./a/../b//" under /srv becomes
  // /srv/b, and ".." at the root stays there. An empty path is cwd itself. A leading double slash
  // is kept, as POSIX lets it have a meaning of its own.
  for (const auto& [path, cwd, absolute] : paths) EXPECT_EQ(bench::absolute_path(path, cwd), absolute) << path;
  const std::string repos[][2] = {{"/srv/my shop (v2)!", "my-shop--v2--"}, {"/srv/caf\xc3\xa9.x_y-z", "caf-.x_y-z"},
                                  {"/", "repo"}};
  // The name is the last path component, with spaces, brackets and the like turned into hyphens
  // while dot, underscore and hyphen stay. The two bytes of the accented letter give one hyphen,
  // so it is whole characters that are replaced. The root has no last component and falls back to
  // "repo".
  for (const auto& [repo, name] : repos) EXPECT_EQ(bench::report_name(&repo), name) << repo;
  EXPECT_EQ(bench::report_name(nullptr), "all-projects");
}

// The session of the readers' own fixture: one request of 5,310 input
// tokens, 5,000 of them cache reads, at 2025-03-07 10:00:01.5 UTC.
void write_session(const fs::path& path, const std::string& cwd = "/w") {
  fs::create_directories(path.parent_path());
  // The 300 written tokens are all put under the one-hour lifetime. The total is 10 + 5000 + 300 =
  // 5310, the largest_context the tests look for.
  const std::string usage =
      R"("usage":{"input_tokens":10,"cache_read_input_tokens":5000,"cache_creation_input_tokens":300,)"
      R"("cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":300}})";
  std::string text = R"({"type":"user","cwd":")" + cwd +
                     R"(","timestamp":"2025-03-07T10:00:00Z","message":{"role":"user","content":"hi"}})" "\n";
  // One answer spread over three lines with the same id and the same usage. It counts as one
  // request, so the total stays at 5310 and does not triple.
  for (const char* block : {R"({"type":"thinking","thinking":"t"})", R"({"type":"text","text":"x"})",
                            R"({"type":"tool_use","id":"tu_1","name":"Read","input":{}})"}) {
    text += R"({"type":"assistant","timestamp":"2025-03-07T10:00:01.5Z","message":{"id":"msg_1","role":"assistant",)"
            R"("model":"claude-sonnet-4-6","content":[)" + std::string(block) + "]," + usage + "}}\n";
  }
  test_support::write_file(path, text);
  // 2025-03-07 12:00 UTC.
  const struct timespec times[2] = {{1741348800, 0}, {1741348800, 0}};
  // A fixed modification time keeps the file's date the same on every run. When this ASSERT fails
  // it leaves the helper, not the test that called it.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The folders of one pretend machine, and the means to run the command in it. Members are
// initialised in the order they are declared, so root has to stay first and home has to come
// before data, or paths would be built from members not yet made.
struct Machine {
  ScratchDir root{"pelmora-bench-cmd-"};
  fs::path home = root / "h";
  // Below home, which is why the command prints report paths starting with ~/p/benchmarks/.
  fs::path data = home / "p";
  // A TMPDIR of its own lets a test check that a run leaves nothing behind in it.
  fs::path tmp = root / "tmp";
  fs::path projects = root / "pr";
  std::vector<std::string> extra_env;

  // data is not made here: a run that writes a report creates what it needs, and a run that finds
  // nothing must leave no benchmarks folder.
  Machine() {
    fs::create_directories(home);
    fs::create_directories(tmp);
  }

  // env -i drops the inherited environment, so keys or settings of whoever runs the tests cannot
  // change a result. The command sees the variables listed here and those in extra_env.
  test_support::ProcessResult run(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                     "PELMORA_HOME=" + data.string(), "TZ=UTC", "TMPDIR=" + tmp.string()};
    // These have to come before the executable: env takes NAME=value words up to the first other
    // word and runs that as the command. A repeated name would override the fixed one.
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    argv.push_back(test_support::built_executable("bin/pelmora"));
    argv.push_back("benchmark");
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv);
  }

  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, and having no report is a valid outcome. The
    // order of the entries is unspecified, so a caller that needs the newest compares names.
    if (fs::exists(data / "benchmarks")) {
      for (const auto& entry : fs::directory_iterator(data / "benchmarks")) out.push_back(entry.path());
    }
    return out;
  }
};

TEST(BenchmarkCommand, NoSessionFound) {
  Machine m;
  // Both roots point at a folder that does not exist. A missing root counts as no sessions and not
  // as a failure to read: status 1, the message on standard output and nothing on standard error.
  const auto result = m.run({"--projects", (m.root / "none").string(), "--codex", (m.root / "none").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "No Claude Code or Codex sessions found on this machine.\n"
            "Run a few sessions here with your coding agent (with or without Pelmora), then try again.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(m.data / "benchmarks"));
  // An empty keep-list keeps nothing; a repository is named in the message.
  write_session(m.projects / "-w" / "s1.jsonl");
  test_support::write_file(m.root / "only", " \n");
  // The relative path is resolved against the working directory the child inherits from the test,
  // so rel/../repo is named as that folder plus /repo.
  const auto kept = m.run({"--projects", m.projects.string(), "--codex", (m.root / "none").string(), "--only",
                           (m.root / "only").string(), "rel/../repo"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.out.substr(0, kept.out.find('\n')),
            "No Claude Code or Codex sessions found for " + fs::current_path().string() + "/repo.");
}

TEST(BenchmarkCommand, BriefReportJsonAndTheReportFile) {
  Machine m;
  write_session(m.projects / "-w" / "s1.jsonl");
  const auto brief = m.run({"--projects", m.projects.string(), "--agent", "claude"});
  ASSERT_EQ(brief.status, 0) << brief.err;
  // rfind(text, 0) == 0 asks whether the string starts with the text. Progress goes to standard
  // error, which keeps standard output to the report itself.
  EXPECT_EQ(brief.err.rfind("Replaying your 5 longest sessions per agent on this machine (1 in all; no model calls, "
                            "nothing uploaded). This usually takes a few minutes.\n"
                            "  Claude Code  2025-03-07  w  (largest context 5k tokens)\n"
                            "  replaying 1/1 ...\r",
                            0),
            0u)
      << brief.err;
  // The session's one request is its first, so none of it counts as a cache read: the 5,000 reads
  // in the file join the new input, 5,310 tokens shown as 5k, and cache reads are 0k with a dash
  // in place of a percentage.
  const std::string expected =
      "Pelmora benchmark — your 1 longest sessions (1 Claude Code), replayed offline\n"
      "\n"
      "  Claude Code   0% lower input cost   ($0.03 → $0.03 at API prices)\n"
      "\n"
      "                     without   with Pelmora\n"
      "  Tokens sent             5k             5k   +0%\n"
      "  New input               5k             5k   +0%\n"
      "  Cache reads             0k             0k   —\n"
      "\n"
      "  0 of 1 sessions changed; none cost more.\n"
      "\n"
      "  On an API key this is money saved; on a Claude or ChatGPT subscription it is room before\n"
      "  your usage limits instead (pelmora benchmark --details).\n"
      "  Shorter sessions save less: the saving grows with how long a conversation runs.\n"
      "\n"
      "  Full report: ";
  ASSERT_EQ(brief.out.substr(0, expected.size()), expected);
  const std::string closing = brief.out.substr(expected.size());
  // The file name holds the time of the run, so this part is matched as a pattern. It ends in
  // all-projects because no repository was given.
  EXPECT_TRUE(std::regex_match(closing, std::regex("~/p/benchmarks/[0-9]{8}-[0-9]{6}-all-projects\\.md   ·   pelmora "
                                                   "benchmark --details\n")))
      << closing;
  ASSERT_EQ(m.reports().size(), 1u);

  const auto json = m.run({"--projects", m.projects.string(), "--agent", "claude", "--json"});
  ASSERT_EQ(json.status, 0);
  const core::Json summary = core::loads(json.out);
  EXPECT_EQ(core::dumps(summary.at("picked").at("claude").at(0)),
            R"({"project":"w","date":"2025-03-07","largest_context":5310})");
  // This home has no key and no login file, so the way of billing cannot be told.
  EXPECT_EQ(summary.at("billing").at("mode"), core::Json("unknown"));
  EXPECT_EQ(summary.as_object().item(summary.as_object().size() - 1).first, "verdict");
  EXPECT_EQ(summary.at("per_agent").at("claude").at("requests"), core::Json(1));
  // With a single session the span is one whole day, not zero.
  EXPECT_EQ(summary.at("span_days"), core::Json(1.0));
  // The shipped default of a new session heads the figures, with this
  // machine's own (unchanged) settings.
  EXPECT_EQ(summary.at("headline"), core::Json("default"));
  EXPECT_EQ(summary.at("optimization"), core::Json("default"));
  EXPECT_FALSE(summary.as_object().contains("standard"));
  EXPECT_EQ(core::dumps(summary.at("per_agent").at("claude").at("settings")),
            core::dumps(pelmora_shell::benchmark::shipped_profiles().claude.to_json()));
  // The file holds the brief, the full report and the same JSON.
  fs::path latest;
  // Names start with date and time in fixed-width digits, so the greatest name is the latest run,
  // here the one with --json.
  for (const fs::path& report : m.reports()) {
    if (latest.empty() || report.filename() > latest.filename()) latest = report;
  }
  const std::string file = test_support::read_file(latest);
  EXPECT_EQ(file.rfind("```\nPelmora benchmark — your 1 longest sessions", 0), 0u);
  EXPECT_NE(file.find("\n```\n\n## Details\n\n```\nPelmora benchmark: your 1 longest Claude Code session (all "
                      "projects)\n"),
            std::string::npos);
  // The file embeds the very text the command printed. json.out ends in a newline of its own, so
  // the closing fence starts on a new line.
  EXPECT_NE(file.find("\n```json\n" + json.out + "```\n"), std::string::npos);
  EXPECT_EQ(file.substr(file.size() - 6), "}\n```\n");

  const auto details = m.run({"--projects", m.projects.string(), "--agent", "claude", "--details"});
  EXPECT_EQ(details.out.substr(0, details.out.find('\n')),
            "Pelmora benchmark: your 1 longest Claude Code session (all projects)");
  EXPECT_TRUE(std::regex_search(details.out, std::regex("\n\n  Report: ~/p/benchmarks/[0-9-]+-all-projects\\.md\n$")));
  // Newest mode names its count twice and picks nothing.
  const auto newest = m.run({"--projects", m.projects.string(), "--agent", "claude", "--sessions", "0", "--json"});
  EXPECT_EQ(newest.err.rfind("Replaying 1 past conversations on this machine (1 in all;", 0), 0u);
  const core::Json newest_summary = core::loads(newest.out);
  EXPECT_TRUE(newest_summary.at("longest").is_null());
  EXPECT_EQ(core::dumps(newest_summary.at("picked")), "{}");
  // No temporary file is left beside the reports, none in TMPDIR.
  for (const fs::path& report : m.reports()) EXPECT_EQ(report.extension(), ".md") << report;
  EXPECT_TRUE(fs::is_empty(m.tmp));
  // Each report has the mode of a new file of 0644 under the umask the
  // command inherited.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const fs::path& report : m.reports()) {
    struct stat info {};
    ASSERT_EQ(::stat(report.c_str(), &info), 0) << report;
    // With a umask of 022 this gives 0644, with 077 it gives 0600. A report that kept the 0600 of
    // a private temporary file would fail here under 022.
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask) << report;
  }
}

TEST(BenchmarkCommand, OptionsAndTheLimitsMode) {
  Machine m;
  write_session(m.projects / "-w" / "s1.jsonl");
  const auto ambiguous = m.run({"--l"});
  EXPECT_EQ(ambiguous.status, 2);
  EXPECT_NE(ambiguous.err.find("ambiguous option: --l could match --longest, --limits"), std::string::npos);
  EXPECT_EQ(m.run({"--longest", "2.5"}).status, 2);
  EXPECT_EQ(m.run({"--agent", "gemini"}).status, 2);
  const auto help = m.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("--projects"), std::string::npos);
  EXPECT_NE(help.out.find("replay the N longest sessions per agent (default 5)"), std::string::npos);
  // A hidden option answers to its prefix; Python's integers read.
  const auto prefixed = m.run({"--p", m.projects.string(), "--ag", "claude", "--longest", " -1_0 ", "--json"});
  ASSERT_EQ(prefixed.status, 0) << prefixed.err;
  // The value " -1_0 " reads as -10, with spaces around it and an underscore between digits
  // allowed as in Python's int(), and a count that low is raised to 1.
  EXPECT_EQ(core::loads(prefixed.out).at("longest"), core::Json(1));

  // Counted before the run, as the earlier one with --json has written a report already; --limits
  // must add none.
  const std::size_t reports = m.reports().size();
  const auto limits = m.run({"--limits", "--projects", m.projects.string()});
  EXPECT_EQ(limits.status, 0);
  EXPECT_EQ(std::count(limits.out.begin(), limits.out.end(), '\n'), 7);
  EXPECT_EQ(limits.out.substr(0, limits.out.find('\n')), "Pelmora usage-limit fit (" + (m.data / "limits.jsonl").string() + ")");
  EXPECT_EQ(m.reports().size(), reports);
}

// A Codex rollout of one call: 40,000 input tokens, 30,000 of them cached.
void write_rollout(const fs::path& path, const std::string& cwd) {
  fs::create_directories(path.parent_path());
  // The shared start of the response_item lines. It leaves the outer object open, so each payload
  // below ends in one brace more than it opens.
  const std::string stamp = R"({"timestamp":"2025-01-01T00:00:02Z","type":"response_item","payload":)";
  test_support::write_file(
      path, R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"cwd":")" + cwd + "\"}}\n" +
                R"({"type":"turn_context","payload":{"model":"gpt-5"}})" "\n" + stamp +
                R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})" "\n" + stamp +
                R"({"type":"function_call","name":"shell","arguments":"{}","call_id":"c1"}})" "\n"
                R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":)"
                R"({"input_tokens":40000,"cached_input_tokens":30000}}}})" "\n");
}

TEST(BenchmarkCommand, BothAgentsAndARepository) {
  Machine m;
  write_session(m.projects / "-w" / "s1.jsonl");
  const fs::path codex = m.root / "codex";
  write_rollout(codex / "2025" / "rollout-1.jsonl", "/w");
  // Differs from the first rollout in its cwd alone, so a run for /w has to leave it out and a run
  // over all projects has to count it.
  write_rollout(codex / "2025" / "rollout-2.jsonl", "/elsewhere");
  const std::vector<std::string> roots = {"--projects", m.projects.string(), "--codex", codex.string()};
  auto with_roots = [&](std::vector<std::string> args) {
    args.insert(args.begin(), roots.begin(), roots.end());
    return m.run(args);
  };
  // The trailing slash is dropped: the sessions' cwd is /w, and so is the repo in the summary.
  const auto json = with_roots({"/w/", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const core::Json summary = core::loads(json.out);
  EXPECT_EQ(summary.at("repo"), core::Json("/w"));
  EXPECT_EQ(core::dumps(summary.at("agents")), R"({"claude":1,"codex":1})");
  EXPECT_EQ(summary.at("per_agent").as_object().item(1).first, "codex");
  // The first request of a session reads nothing from the cache.
  EXPECT_EQ(summary.at("per_agent").at("codex").at("new_input_without"), core::Json(40000));
  EXPECT_EQ(core::dumps(summary.at("picked").at("codex")), R"([{"project":"w","date":)" +
                                                              core::dumps(summary.at("picked").at("codex").at(0).at("date")) +
                                                              R"(,"largest_context":40000}])");
  EXPECT_NE(json.err.find("\n  Codex        "), std::string::npos) << json.err;
  const auto brief = with_roots({"/w"});
  EXPECT_EQ(brief.out.substr(0, brief.out.find('\n')),
            "Pelmora benchmark — your 2 longest sessions in /w (1 Claude Code, 1 Codex), replayed offline");
  EXPECT_TRUE(std::regex_search(brief.out, std::regex("Full report: ~/p/benchmarks/[0-9-]+-w\\.md   ")));
  const auto full = with_roots({"/w", "--details"});
  EXPECT_NE(full.out.find("\n  This covers one repository."), std::string::npos);
  // --all drops the repository: every project, the other rollout included.
  const core::Json all = core::loads(with_roots({"--all", "/w", "--json"}).out);
  EXPECT_EQ(all.at("repo"), core::Json("all projects"));
  EXPECT_EQ(all.at("agents").at("codex"), core::Json(2));
  const core::Json codex_only = core::loads(with_roots({"--agent", "codex", "--json"}).out);
  EXPECT_FALSE(codex_only.at("per_agent").as_object().contains("claude"));
  bool named_all = false;
  for (const fs::path& report : m.reports()) named_all = named_all || report.string().ends_with("-all-projects.md");
  EXPECT_TRUE(named_all);
}

// A chosen session that can no longer be read is skipped and said so; the
// others still make the report.
TEST(BenchmarkCommand, SkipsASessionThatCannotBeRead) {
  // bench::main is called in this process and not through the executable, because a replaced
  // reader cannot be handed to another program. The environment is therefore set on the test
  // process itself.
  ScratchDir root;
  write_session(root / "pr" / "-a" / "s1.jsonl", "/a");
  write_session(root / "pr" / "-b" / "s2.jsonl", "/b");
  test_support::ScopedEnv home("HOME", (root / "h").string());
  test_support::ScopedEnv data("PELMORA_HOME", (root / "p").string());
  test_support::ScopedEnv tz("TZ", "UTC");
  test_support::ScopedEnv key("ANTHROPIC_API_KEY", std::nullopt);
  std::ostringstream out;
  std::ostringstream err;
  bench::Sources sources;
  // Both session files exist, so both get chosen; the error comes when the second is read for the
  // replay. Other paths go on to the real reader.
  sources.requests = [](const std::string&, const std::string& path, std::optional<std::int64_t> max) {
    if (path.find("s2.jsonl") != std::string::npos) throw core::IoFailure("No such file or directory: 's2.jsonl'");
    return bench::requests_of(path, max);
  };
  const int status = bench::main({"--projects", (root / "pr").string(), "--agent", "claude", "--json"}, out, err, sources);
  ASSERT_EQ(status, 0) << err.str();
  EXPECT_NE(err.str().find("pelmora: skipped " + (root / "pr" / "-b" / "s2.jsonl").string() +
                           ": No such file or directory: 's2.jsonl'\n"),
            std::string::npos)
      << err.str();
  const core::Json summary = core::loads(out.str());
  // sessions counts what was replayed and picked lists what was chosen beforehand, so the skipped
  // session is missing from the first and present in the second.
  EXPECT_EQ(summary.at("sessions"), core::Json(1));
  EXPECT_EQ(summary.at("picked").at("claude").size(), 2u);
}

// An interrupt during the replay ends the run as the signal would: nothing
// on standard output, no report, the replay's store gone from TMPDIR.
TEST(BenchmarkCommand, InterruptLeavesNothing) {
  for (int signal : {SIGINT, SIGTERM}) {
    ScratchDir root;
    write_session(root / "pr" / "-a" / "s1.jsonl", "/a");
    fs::create_directories(root / "tmp");
    // The signal is meant to end the process, so the run happens in a child and the test looks at
    // how that child died.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("HOME", (root / "h").c_str(), 1);
      ::setenv("PELMORA_HOME", (root / "p").c_str(), 1);
      ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
      std::ofstream out(root / "out");
      std::ofstream err(root / "err");
      bench::Sources sources;
      // The signal is sent from inside the reader, so it arrives once the replay has begun, at the
      // same point each time.
      sources.requests = [signal](const std::string&, const std::string& path, std::optional<std::int64_t> max) {
        ::kill(::getpid(), signal);
        return bench::requests_of(path, max);
      };
      bench::main({"--projects", (root / "pr").string(), "--agent", "claude"}, out, err, sources);
      // Reached if the signal did not end the run. Status 0 then fails the check for a signal
      // below, and _Exit keeps the child from returning into the test runner and going on with the
      // remaining tests.
      std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must die of the signal itself; a run that caught it and exited with a status such
    // as 130 would not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(test_support::read_file(root / "out"), "");
    EXPECT_FALSE(fs::exists(root / "p" / "benchmarks"));
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
  }
}

// Every key variable and member holds a secret: none of it appears in what
// the command prints or writes.
TEST(BenchmarkCommand, SecretsStayOut) {
  Machine m;
  std::random_device device;
  // A new value for each run behind a fixed word. The checks search for the word, so a shortened
  // secret that keeps its start is found too.
  const std::string secret = "SECRET-" + std::to_string(device()) + std::to_string(device());
  write_session(m.projects / "-w" / "s1.jsonl");
  fs::create_directories(m.home / ".claude");
  fs::create_directories(m.home / ".codex");
  test_support::write_file(m.home / ".claude/settings.json",
                           R"({"apiKeyHelper": ")" + secret + R"(", "env": {"ANTHROPIC_API_KEY": ")" + secret + R"("}})");
  test_support::write_file(m.home / ".claude/.credentials.json", R"({"token": ")" + secret + R"("})");
  test_support::write_file(m.home / ".claude.json", R"({"oauthAccount": ")" + secret + R"("})");
  test_support::write_file(m.home / ".codex/auth.json", R"({"OPENAI_API_KEY": ")" + secret + R"(", "tokens": ")" + secret + R"("})");
  // Variables set in the test process would not reach the command, as run() starts it from an
  // empty environment.
  m.extra_env = {"ANTHROPIC_API_KEY=" + secret, "ANTHROPIC_AUTH_TOKEN=" + secret, "OPENAI_API_KEY=" + secret,
                 "PELMORA_API_KEY=" + secret};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json"}, std::vector<std::string>{"--details"}, std::vector<std::string>{}}) {
    std::vector<std::string> all = {"--projects", m.projects.string(), "--codex", (m.root / "none").string()};
    all.insert(all.end(), args.begin(), args.end());
    const auto result = m.run(all);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("SECRET"), std::string::npos);
    EXPECT_EQ(result.err.find("SECRET"), std::string::npos);
  }
  for (const fs::path& report : m.reports()) EXPECT_EQ(test_support::read_file(report).find("SECRET"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(m.tmp));
  // With traces of both a key and a login the mode is "both", where a bare home gives "unknown".
  // The command does take notice of these places, so the missing secret above is not for want of
  // looking.
  const core::Json billing = core::loads(m.run({"--projects", m.projects.string(), "--json"}).out).at("billing");
  EXPECT_EQ(billing.at("mode"), core::Json("both"));
}

}  // namespace
