// Finding Claude Code's and Codex's sessions, and the small readers beside
// the finders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using test_support::ScopedEnv;
using test_support::ScratchDir;

// Writes `text` at `path` (folders made) and dates it `age` seconds back.
std::string put(const fs::path& path, const std::string& text, double age = 1000) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, text);
  // The finders sort and cut by modification time. Ages compared for order lie ten seconds or more
  // apart, so a clock tick between two calls does not swap files.
  const double when = static_cast<double>(::time(nullptr)) - age;
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(when));
  times[0].tv_usec = times[1].tv_usec = 0;
  ::utimes(path.c_str(), times);
  return path.string();
}

// The folder is pasted in unescaped, so it must hold no quote or backslash. The closing newline
// lets callers join several records into one file.
std::string cwd_line(const std::string& cwd) { return "{\"type\":\"user\",\"cwd\":\"" + cwd + "\"}\n"; }

// Rollouts hold the folder one level down, inside the payload, so they need a reader of their own.
std::string rollout_meta(const std::string& cwd) {
  return "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"" + cwd + "\"}}\n";
}

// Keeps the order of the paths, so a comparison with a vector also checks sorting, while the
// scratch folder's name stays out of the expectations.
std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) out.push_back(fs::path(path).filename().string());
  return out;
}

TEST(SessionRoots, VariablesWinAndEmptyMeansTheCurrentFolder) {
  {
    ScopedEnv claude("CLAUDE_CONFIG_DIR", "/cfg");
    ScopedEnv codex("CODEX_HOME", "~/cx");
    EXPECT_EQ(bench::projects_dir(), fs::path("/cfg/projects"));
    EXPECT_EQ(bench::codex_dir(), fs::path("~/cx/sessions"));  // no expansion
  }
  {
    // An empty variable still counts as set and gives a relative path. The nullopt cases further
    // down fall back to HOME instead.
    ScopedEnv claude("CLAUDE_CONFIG_DIR", "");
    EXPECT_EQ(bench::projects_dir(), fs::path("projects"));
  }
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
  ScopedEnv codex("CODEX_HOME", std::nullopt);
  EXPECT_EQ(bench::projects_dir(), fs::path("/home/u/.claude/projects"));
  EXPECT_EQ(bench::codex_dir(), fs::path("/home/u/.codex/sessions"));
}

TEST(FindSessions, MissingRootsGiveNothing) {
  ScratchDir dir;
  EXPECT_TRUE(bench::find_sessions({.root = (dir / "none").string()}).empty());
  EXPECT_TRUE(bench::find_codex_sessions({.root = (dir / "none").string()}).empty());
  put(dir / "file", "x");
  // A root that is a plain file is treated like a missing one: an empty result, not an error.
  EXPECT_TRUE(bench::find_sessions({.root = (dir / "file").string()}).empty());
  // A caller's root wins over the variables.
  ScopedEnv claude("CLAUDE_CONFIG_DIR", dir.path().string());
  put(dir / "projects" / "-p" / "s.jsonl", cwd_line("/p"));
  EXPECT_EQ(names(bench::find_sessions({})), std::vector<std::string>{"s.jsonl"});
  // Paths are the root as given, joined with the file's place below it.
  EXPECT_EQ(bench::find_sessions({.root = (dir / "projects").string() + "//"}),
            std::vector<std::string>{(dir / "projects" / "-p" / "s.jsonl").string()});
  // The root is not normalised: the ".." stays in the result, although trailing slashes are folded
  // in the case above.
  EXPECT_EQ(bench::find_sessions({.root = (dir / "projects" / ".." / "projects").string()}),
            std::vector<std::string>{(dir / "projects" / ".." / "projects" / "-p" / "s.jsonl").string()});
  // The variable still points at a folder with a session here, so this shows that a given root
  // which does not exist causes no fallback.
  EXPECT_TRUE(bench::find_sessions({.root = (dir / "none").string()}).empty());
}

TEST(FindSessions, RepositoryFoldersByPrefixAndTranscriptsByTheirRecordedFolder) {
  ScratchDir dir;
  const fs::path root = dir / "p";
  // Project folders are named after the path with other characters turned into dashes. That makes
  // -srv-app a text prefix of -srv-apple too, so the recorded folder has to settle what belongs to
  // the repository.
  put(root / "-srv-app" / "a.jsonl", cwd_line("/srv/app"), 50);
  put(root / "-srv-app-web" / "b.jsonl", cwd_line("/srv/app/web"), 40);
  put(root / "-srv-apple" / "c.jsonl", cwd_line("/srv/apple"), 30);
  put(root / "-srv-other" / "d.jsonl", cwd_line("/srv/app"), 20);  // not a folder of the repository
  put(root / "-srv-app" / "e.jsonl", std::string(201, '\n') + cwd_line("/srv/app"), 60);  // line 202
  put(root / "-srv-app" / "f.jsonl",
      "not json\n{\"cwd\":\"\"}\n{\"cwd\":7}\n" + std::string(197, '\n') + cwd_line("/srv/app"), 70);  // line 201
  put(root / "stray.jsonl", cwd_line("/srv/app"), 10);  // beside the project folders: never a transcript
  // Newest first: ages 40, 50 and 70. d.jsonl is younger and records the right folder, but its
  // project folder's name rules it out.
  EXPECT_EQ(names(bench::find_sessions({.repo = "/srv/app", .root = root.string()})),
            (std::vector<std::string>{"b.jsonl", "a.jsonl", "f.jsonl"}));
  // Without a repository nothing is opened: the stray line counts not.
  EXPECT_EQ(bench::find_sessions({.root = root.string(), .limit = 0}).size(), 6u);
}

TEST(FindSessions, ARepositoryReachedThroughALinkMatchesBothNames) {
  ScratchDir dir;
  fs::create_directories(dir / "srv" / "app");
  fs::create_symlink(dir / "srv" / "app", dir / "link");
  const std::string real = (dir / "srv" / "app").string();
  const std::string link = (dir / "link").string();
  const std::set<std::string> expected{real, link};
  // Both the path as written and its resolved target are kept, since a session may have been
  // recorded under either.
  EXPECT_EQ(bench::_names(link), expected);
  EXPECT_EQ(bench::_names(link + "/./"), expected);
  // Mirrors the project folder naming, for example /srv/app to -srv-app. The cast is needed
  // because isalnum is undefined for negative char values.
  auto encode = [](std::string path) {
    for (char& c : path) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    return path;
  };
  const fs::path root = dir / "p";
  put(root / encode(real) / "r.jsonl", cwd_line(real), 10);
  put(root / encode(link) / "l.jsonl", cwd_line(link), 20);
  EXPECT_EQ(names(bench::find_sessions({.repo = link, .root = root.string()})),
            (std::vector<std::string>{"r.jsonl", "l.jsonl"}));
}

TEST(FindSessions, TheLimitCountsSessionsAndTakesTheirSubagentsAlong) {
  ScratchDir dir;
  const fs::path root = dir / "p";
  put(root / "-w" / "A.jsonl", cwd_line("/w"), 10);
  put(root / "-w" / "B.jsonl", cwd_line("/w"), 20);
  put(root / "-w" / "C.jsonl", cwd_line("/w"), 30);
  // Subagent transcripts sit in a folder named after their session's file stem. They are dated
  // newer than the main ones, so a plain sort by age would put them first; the expected order has
  // the main transcripts ahead.
  put(root / "-w" / "A" / "subagents" / "a1.jsonl", cwd_line("/w"), 1);
  put(root / "-w" / "C" / "subagents" / "c1.jsonl", cwd_line("/w"), 1);
  put(root / "-w" / "Z" / "subagents" / "z1.jsonl", cwd_line("/w"), 1);  // no main transcript
  struct Case {
    std::int64_t limit;
    std::vector<std::string> mains;
    std::set<std::string> subagents;  // in the file system's order, which is not fixed
  };
  // A negative limit works like a slice end: -1 drops the oldest of three sessions, and -5 goes
  // past the start and leaves nothing. z1.jsonl is in no row, because it has no main transcript to
  // bring it along.
  for (const Case& c : std::vector<Case>{{2, {"A.jsonl", "B.jsonl"}, {"a1.jsonl"}},
                                         {0, {"A.jsonl", "B.jsonl", "C.jsonl"}, {"a1.jsonl", "c1.jsonl"}},
                                         {-1, {"A.jsonl", "B.jsonl"}, {"a1.jsonl"}},  // all but the oldest
                                         {-5, {}, {}}}) {
    const std::vector<std::string> found = names(bench::find_sessions({.root = root.string(), .limit = c.limit}));
    // Must stop the test when it fails, because the iterator arithmetic below would otherwise run
    // past the end of found.
    ASSERT_GE(found.size(), c.mains.size());
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + static_cast<long>(c.mains.size())), c.mains)
        << "limit " << c.limit;
    EXPECT_EQ(std::set<std::string>(found.begin() + static_cast<long>(c.mains.size()), found.end()), c.subagents)
        << "limit " << c.limit;
  }
}

TEST(FindSessions, TheCutoffGoesByModificationTimeAlone) {
  ScratchDir dir;
  const fs::path root = dir / "p";
  // The ages of 23 and 25 hours lie on either side of the one-day cutoff. The 2001 stamp inside
  // the file would exclude it if contents were consulted.
  put(root / "-w" / "new.jsonl", cwd_line("/w") + "{\"timestamp\":\"2001-01-01T00:00:00Z\"}\n", 23 * 3600);
  put(root / "-w" / "old.jsonl", cwd_line("/w"), 25 * 3600);
  put(root / "-w" / "new" / "subagents" / "s.jsonl", cwd_line("/w"), 25 * 3600);  // older than the cutoff
  // Recent in itself, but a subagent needs its session to pass the cutoff as well as its own age.
  put(root / "-w" / "old" / "subagents" / "t.jsonl", cwd_line("/w"), 60);         // its session is cut
  EXPECT_EQ(names(bench::find_sessions({.root = root.string(), .since_days = 1})),
            std::vector<std::string>{"new.jsonl"});
  const fs::path codex = dir / "c";
  put(codex / "2025" / "rollout-new.jsonl", rollout_meta("/w"), 23 * 3600);
  put(codex / "2025" / "rollout-old.jsonl", rollout_meta("/w"), 25 * 3600);
  // The newest file here, yet left out because its name does not start with "rollout-".
  put(codex / "notes.jsonl", rollout_meta("/w"), 10);
  EXPECT_EQ(names(bench::find_codex_sessions({.root = codex.string(), .since_days = 1})),
            std::vector<std::string>{"rollout-new.jsonl"});
  EXPECT_EQ(names(bench::find_codex_sessions({.root = codex.string()})),
            (std::vector<std::string>{"rollout-new.jsonl", "rollout-old.jsonl"}));
}

TEST(FindSessions, LinkLoopsFoldersAndFifosNamedLikeSessionsNeitherHangNorFail) {
  ScratchDir dir;
  const fs::path root = dir / "p";
  put(root / "-w" / "s.jsonl", cwd_line("/w"), 100);
  // Points back at an ancestor, so a walk that followed folder links would go round without end.
  fs::create_directory_symlink(root, root / "-w" / "loop");
  fs::create_directory_symlink(root / "-w", root / "-w-linked");  // a linked project folder is not entered
  fs::create_directories(root / "-w" / "d.jsonl");
  // A plain blocking open of a FIFO for reading waits until a writer appears. A finder that did so
  // would hang this test, not fail it.
  ASSERT_EQ(::mkfifo((root / "-w" / "f.jsonl").c_str(), 0600), 0);
  fs::create_symlink(root / "-w" / "s.jsonl", root / "-w" / "linked.jsonl");  // a linked file matches
  fs::create_symlink(root / "-w" / "gone", root / "-w" / "dangling.jsonl");
  // Without a repository the match goes by name, so even a folder called d.jsonl is listed, while
  // the link to a missing target is not. Sorting removes the dependence on the times of the
  // entries just created.
  std::vector<std::string> all = names(bench::find_sessions({.root = root.string(), .limit = 0}));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"d.jsonl", "f.jsonl", "linked.jsonl", "s.jsonl"}));
  // With a repository each is opened: the folder and the FIFO read as
  // unreadable, so they record no folder.
  all = names(bench::find_sessions({.repo = "/w", .root = root.string()}));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"linked.jsonl", "s.jsonl"}));
  const fs::path codex = dir / "c";
  put(codex / "rollout-1.jsonl", rollout_meta("/w"));
  fs::create_directory_symlink(codex, codex / "again");
  ASSERT_EQ(::mkfifo((codex / "rollout-2.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(names(bench::find_codex_sessions({.repo = "/w", .root = codex.string()})),
            std::vector<std::string>{"rollout-1.jsonl"});
}

TEST(RecordedFolder, RolloutsReadThePayloadWithinFiftyOneLines) {
  ScratchDir dir;
  struct Case {
    std::string text;
    std::optional<std::string> cwd;
  };
  const std::vector<Case> cases = {
      {rollout_meta("/a"), "/a"},
      {"{\"cwd\":\"/top\"}\n", std::nullopt},  // only the payload counts
      {std::string(50, '\n') + rollout_meta("/51"), "/51"},
      {std::string(51, '\n') + rollout_meta("/52"), std::nullopt},
      {"{\"payload\":[1]}\n{\"payload\":\"x\"}\n" + rollout_meta("/b"), "/b"},
      {"[1]\n" + rollout_meta("/c"), "/c"},
  };
  for (const Case& c : cases) {
    const std::string path = put(dir / "rollout-x.jsonl", c.text);
    EXPECT_EQ(bench::_codex_cwd(path), c.cwd) << c.text.substr(0, 60);
  }
  // A missing file and a folder both read as having no recorded folder, so one bad path does not
  // stop a search.
  EXPECT_EQ(bench::_session_cwd((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(bench::_session_cwd(dir.path().string()), std::nullopt);
}

TEST(Inside, PlainTextPrefixesAtASeparator) {
  const std::set<std::string> names{"/srv/app"};
  EXPECT_TRUE(bench::_inside("/srv/app", names));
  EXPECT_TRUE(bench::_inside("/srv/app/web", names));
  // The name must be followed by a separator or end there: "/srv/apple" starts with the same
  // letters but is another folder.
  EXPECT_FALSE(bench::_inside("/srv/apple", names));
  EXPECT_FALSE(bench::_inside("/srv/App", names));
  EXPECT_FALSE(bench::_inside("", names));
  EXPECT_FALSE(bench::_inside(std::nullopt, names));
  // Dots, doubled slashes and ".." are resolved before comparing, and a set with one entry results
  // when the written and resolved paths agree.
  EXPECT_EQ(bench::_names("/srv/./app//web/../"), (std::set<std::string>{"/srv/app"}));
}

TEST(When, StampsToSeconds) {
  // The C library keeps its own copy of the zone, so tzset has to follow each change of TZ;
  // otherwise the local-time cases would use the earlier zone.
  ScopedEnv zone("TZ", "UTC");
  ::tzset();
  struct Case {
    core::Json stamp;
    std::optional<double> seconds;
  };
  // Offsets are subtracted to reach UTC: 12:00:01.5+02:00 and 08:30:01.5-01:30 both mean
  // 10:00:01.5, and +01:00:30 takes off 3,630 seconds. Out-of-range fields, an hour without
  // minutes, a bare decimal point and a date without dashes give no value, and so does a number,
  // even one that would be a valid count of seconds.
  const std::vector<Case> cases = {
      {"2025-03-07T10:00:01.5Z", 1741341601.5},
      {"2025-03-07T10:00:01.5+00:00", 1741341601.5},
      {"2025-03-07T12:00:01.5+02:00", 1741341601.5},
      {"2025-03-07T08:30:01.5-01:30", 1741341601.5},
      {"2025-03-07T10:00:01.123456789Z", 1741341601.123456},  // microseconds kept, the rest dropped
      {"2025-03-07 10:00Z", 1741341600.0},
      {"2025-03-07", 1741305600.0},                 // midnight, local
      {"2025-03-07T10:00:01", 1741341601.0},        // local (UTC here)
      {"2025-03-07T10:00:01+01:00:30", 1741337971.0},
      {"2024-02-29T00:00:00Z", 1709164800.0},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-07T24:00:00Z", std::nullopt},
      {"2025-03-07T10:00:60Z", std::nullopt},
      {"2025-03-07T10Z", std::nullopt},
      {"2025-03-07T10:00:00.Z", std::nullopt},
      {"2025-03-07T10:00:00+24:00", std::nullopt},
      {"20250307", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {core::Json(), std::nullopt},
      {core::Json(1741341601), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bench::_when(c.stamp), c.seconds) << core::dumps(c.stamp);
  {
    // POSIX zone strings count westward, so -2 means two hours ahead of UTC.
    ScopedEnv ahead("TZ", "EET-2");
    ::tzset();
    // A stamp without a zone follows the local one: 12:00:01 here is 10:00:01 UTC. The next stamp
    // carries a Z, so it ignores TZ and lands 7,200.25 seconds later.
    EXPECT_EQ(bench::_when("2025-03-07T12:00:01"), 1741341601.0);
    EXPECT_EQ(bench::_when("2025-03-07T12:00:01.25Z"), 1741348801.25);
  }
  ::tzset();
}

}  // namespace
