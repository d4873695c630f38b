// The local review server over real git repositories made per test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "pelmora_shell/review_mcp.hpp"
#include "support/environment.hpp"
#include "support/mcp_call.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::review_mcp {
namespace {

namespace fs = std::filesystem;
namespace core = brindlecoast::core;
using test_support::ScopedEnv;
using test_support::ScratchDir;

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t chars(std::string_view text) { return core::text::length(text); }

// A Python module of `count` functions of eight lines each, one of them
// named `special` (its body says `marker`).
std::string module(int count, const std::string& special = "foo", const std::string& marker = "value = 1") {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const std::string name = i == count / 2 ? special : "f" + std::to_string(i);
    out += "def " + name + "(x):\n";
    out += "    total = x + " + std::to_string(i) + "\n";
    out += "    total = total * 2\n";
    out += "    total = total - 1\n";
    out += "    " + (name == special ? marker : "value = " + std::to_string(i)) + "\n";
    out += "    total = total + value\n";
    out += "    return total\n";
    out += "\n";
  }
  return out;
}

class Repo {
 public:
  Repo() : dir_("pelmora-review-"), root_(fs::canonical(dir_.path())) {
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "T"});
    git({"config", "commit.gpgsign", "false"});
  }
  const fs::path& root() const { return root_; }
  std::string git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/git", "-C", root_.string()});
    const test_support::ProcessResult run = test_support::run_process(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return std::string(run.out.substr(0, run.out.find_last_not_of('\n') + 1));
  }
  void write(const std::string& rel, std::string_view bytes) const { put(root_ / rel, bytes); }
  void commit(const std::string& message) const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }

 private:
  ScratchDir dir_;
  fs::path root_;
};

// A tally in a scratch folder, read back line by line.
struct Tally {
  ScratchDir dir{"pelmora-tally-"};
  fs::path path = dir / "data" / "mcp-tally.jsonl";
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// No GitHub Actions variables from the environment the tests run in.
struct NoActions {
  ScopedEnv event{"GITHUB_EVENT_PATH", std::nullopt};
  ScopedEnv ref{"GITHUB_BASE_REF", std::nullopt};
};

// ---- Base of the change -------------------------------------------------------

TEST(ReviewBase, CandidatesAndTheirMergeBase) {
  NoActions clean;
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commit("one");
  const std::string first = repo.git({"rev-parse", "HEAD"});
  // On main with nothing else: every candidate is HEAD itself.
  EXPECT_EQ(base_ref(repo.root(), std::nullopt), "HEAD~1");
  for (int i = 2; i <= 4; ++i) {
    repo.write("a.txt", std::to_string(i) + "\n");
    repo.commit("c" + std::to_string(i));
  }
  const std::string fork = repo.git({"rev-parse", "HEAD"});
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("b.txt", "feature\n");
  repo.commit("feature");
  repo.git({"checkout", "-q", "main"});
  repo.write("a.txt", "main moved on\n");
  repo.commit("main moved on");
  repo.git({"checkout", "-q", "feature"});

  // The fork point, not main's tip.
  EXPECT_EQ(base_ref(repo.root(), std::nullopt), fork);
  EXPECT_EQ(base_ref(repo.root(), first), first);
  // A descendant of HEAD, an unknown name, and a name git would read as an
  // option fall through to the other candidates.
  ScratchDir out("pelmora-opt-");
  const fs::path written = out / "written";
  for (const std::string& given :
       {std::string("HEAD"), std::string("no-such-ref"), "--output=" + written.string(), std::string("-h")}) {
    EXPECT_EQ(base_ref(repo.root(), given), fork) << given;
  }
  EXPECT_FALSE(fs::exists(written));
}

TEST(ReviewBase, ActionsEventAndBaseBranch) {
  NoActions clean;
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commit("one");
  const std::string first = repo.git({"rev-parse", "HEAD"});
  repo.write("a.txt", "two\n");
  repo.commit("two");
  repo.git({"branch", "release", "HEAD"});
  repo.git({"update-ref", "refs/remotes/origin/release", "HEAD"});
  repo.write("a.txt", "three\n");
  repo.commit("three");
  const std::string second = repo.git({"rev-parse", "HEAD~1"});

  ScratchDir dir("pelmora-event-");
  const auto event_for = [&](const std::string& sha) {
    put(dir / "event.json", R"({"pull_request": {"base": {"sha": ")" + sha + R"("}}})");
    return (dir / "event.json").string();
  };
  {
    ScopedEnv event("GITHUB_EVENT_PATH", event_for(first));
    EXPECT_EQ(_event_base(repo.root()), first);
    EXPECT_EQ(base_ref(repo.root(), std::nullopt), first);
    // A given base is used without consulting the event.
    EXPECT_EQ(base_ref(repo.root(), second), second);
  }
  struct Case {
    std::string what;
    std::string content;  // written as the event file; "<dir>" names the folder
  };
  const std::vector<Case> cases = {
      {"a folder", "<dir>"},
      {"invalid JSON", "{not json"},
      {"not an object", "[1, 2]"},
      {"no base", R"({"pull_request": {}})"},
      {"sha not a text", R"({"pull_request": {"base": {"sha": 5}}})"},
      {"an option", R"({"pull_request": {"base": {"sha": "--help"}}})"},
  };
  for (const Case& c : cases) {
    std::string path = (dir / "event.json").string();
    if (c.content == "<dir>") {
      path = dir.path().string();
    } else {
      put(path, c.content);
    }
    ScopedEnv event("GITHUB_EVENT_PATH", path);
    EXPECT_EQ(_event_base(repo.root()), std::nullopt) << c.what;
  }
  // The pull request's base branch comes before origin/main.
  ScopedEnv ref("GITHUB_BASE_REF", "release");
  EXPECT_EQ(base_ref(repo.root(), std::nullopt), second);
}

TEST(ReviewBase, GitOutputDecodedWithReplacement) {
  Repo repo;
  repo.write("l.txt", "caf\xe9\r\n");
  repo.commit("latin");
  const std::string shown = _git({"show", "HEAD:l.txt"}, repo.root());
  EXPECT_EQ(shown, "caf\xEF\xBF\xBD\n");
  EXPECT_EQ(_git({"rev-parse", "--verify", "--quiet", "nothing"}, repo.root()), "");
}

// ---- Pieces of the review ------------------------------------------------------

TEST(ReviewPieces, AddedLines) {
  const std::string diff =
      "diff --git a/a.py b/a.py\n"
      "--- a/a.py\n"
      "+++ b/a.py\n"
      "@@ -1,3 +1,3 @@ def foo():\n"
      " context line here\n"
      "-removed_line()\n"
      "+added_line()\n"
      "+}\n"
      "+++only plus\n"
      "---only minus\n"
      "diff --git a/gone.py b/gone.py\n"
      "--- a/gone.py\n"
      "+++ /dev/null\n"
      "-deleted_content()\n"
      "+++ b/new name.py\n"
      "+  spaced out  \n"
      "+++ b/a.py\n"
      "+again_for_a()\n";
  const Touched touched = _added_lines(diff);
  ASSERT_EQ(touched.size(), 2u);
  EXPECT_EQ(touched[0].first, "a.py");
  EXPECT_EQ(touched[0].second, (std::set<std::string>{"removed_line()", "added_line()", "again_for_a()"}));
  EXPECT_EQ(touched[1].first, "new name.py");
  EXPECT_EQ(touched[1].second, (std::set<std::string>{"spaced out"}));
}

std::string numbered_rows(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "\n" : "") + std::string("row ") + std::to_string(i);
  return out;
}

TEST(ReviewPieces, Windows) {
  const std::string view = numbered_rows(300);
  // Rows 100 and 201 are 101 apart: one run from 50 to 251.
  std::string got = _windows(view, {"row 100", "row 201"});
  EXPECT_EQ(got.substr(0, got.find('\n')), "… 50 lines not shown …");
  EXPECT_EQ(got.find("lines not shown", 30), got.rfind("lines not shown"));
  EXPECT_NE(got.find("row 251\n… 48 lines not shown …"), std::string::npos);
  // 102 apart: one row between the windows.
  got = _windows(view, {"row 100", "row 202"});
  EXPECT_NE(got.find("row 150\n… 1 lines not shown …\nrow 152"), std::string::npos);
  // A hit in row 0 and in the last row: no leading or trailing gap.
  got = _windows(view, {"row 0", "row 299"});
  EXPECT_EQ(got.substr(0, 6), "row 0\n");
  EXPECT_EQ(got.substr(got.size() - 7), "row 299");
  // No hit at all: one gap counting every row; U+2028 cuts a row.
  EXPECT_EQ(_windows(view, {"absent"}), "… 300 lines not shown …");
  EXPECT_EQ(_windows("a\xE2\x80\xA8" "b", {"zz"}), "… 2 lines not shown …");
}

// ---- Reading, shortening, expanding ------------------------------------------

TEST(ReviewRead, ConfinementAndLinks) {
  Repo repo;
  Tally tally;
  ScratchDir outside("pelmora-outside-");
  put(outside / "secret.py", "SECRET\n");
  repo.write("in.py", "inside\n");
  repo.write("dir/keep.txt", "x\n");
  fs::create_symlink(outside / "secret.py", repo.root() / "out.py");
  fs::create_symlink(repo.root() / "in.py", repo.root() / "alias.py");
  Session session(repo.root(), tally.path);
  for (const std::string& path :
       {std::string("../x"), std::string("dir"), std::string("missing.py"), std::string("out.py"),
        (outside / "secret.py").string(), std::string("in.py\0x", 7)}) {
    try {
      session.read_code(path);
      ADD_FAILURE() << path;
    } catch (const core::InvalidValue& refused) {
      // The message is cut at a NUL; what comes before it is the path.
      const std::string expected = path + ": not a file in this repository";
      EXPECT_EQ(refused.what(), expected.substr(0, expected.find('\0')));
    }
  }
  EXPECT_EQ(session.read_code("alias.py"), "inside\n");
  EXPECT_EQ(session.read_code((repo.root() / "in.py").string()), "inside\n");
  EXPECT_EQ(session._safe("alias.py"), repo.root() / "in.py");
}

// A file whose shortened text is far over the budget: its first lines,
// then an outline whose handles give back the rest exactly.
TEST(ReviewRead, LargeFileStaysWithinTheBudget) {
  Repo repo;
  Tally tally;
  Session session(repo.root(), tally.path);
  std::string big = module(15000);  // about 2 MB
  repo.write("big.py", big);
  repo.write("big.js", big);
  const std::regex run(R"(^- lines ([0-9]+)-([0-9]+) h=([0-9a-f]{12}))");
  for (const char* path : {"big.py", "big.js"}) {
    const std::string shown = session.read_code(path);
    EXPECT_LE(brindlecoast::standalone::codec::tokens(shown), READ_CODE_TOKENS) << path;
    // What read_code shows without a budget: the shortened text.
    Session unbudgeted(repo.root(), tally.path);
    const std::string whole = unbudgeted._shorten(path, big);
    ASSERT_GT(whole.size(), 100'000u) << path;
    const std::size_t notice = shown.find("\n[read_code budget: lines 1-");
    ASSERT_NE(notice, std::string::npos) << path;
    ASSERT_GT(notice, 0u) << path;
    std::string rebuilt = shown.substr(0, notice);
    EXPECT_EQ(whole.substr(0, rebuilt.size()), rebuilt) << path;
    // The runs follow one another, and their handles expand to the rest.
    std::istringstream lines(shown.substr(notice + 1));
    std::string line;
    std::getline(lines, line);
    std::size_t next_line = static_cast<std::size_t>(std::count(rebuilt.begin(), rebuilt.end(), '\n')) + 1;
    std::size_t runs = 0;
    while (std::getline(lines, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, run)) << line;
      EXPECT_EQ(std::stoul(m[1]), next_line) << line;
      next_line = std::stoul(m[2]) + 1;
      const std::string handle = m[3];
      rebuilt += session.expand(std::vector<std::string>{handle}).substr(4 + handle.size() + 1);
      ++runs;
    }
    EXPECT_GT(runs, 1u);
    EXPECT_LE(runs, 64u);
    EXPECT_EQ(rebuilt, whole) << path;
  }
  // The outline names the definitions of each run.
  EXPECT_NE(session.read_code("big.py").find(": def f"), std::string::npos);
  // A function named far past the lines shown comes in full, in its run.
  const std::string named = session.read_code("big.py", "f14000");
  EXPECT_LE(brindlecoast::standalone::codec::tokens(named), READ_CODE_TOKENS);
  EXPECT_NE(named.find(" in full:\ndef f14000(x):\n    total = x + 14000\n    total = total * 2\n"
                       "    total = total - 1\n    value = 14000\n    total = total + value\n    return total\n"),
            std::string::npos);
  // A text within the budget comes back as it is.
  EXPECT_EQ(session._fit(module(40)), module(40));
}

TEST(ReviewRead, ShortensAndExpandsExactly) {
  Repo repo;
  Tally tally;
  Session session(repo.root(), tally.path);
  const std::string big = module(40);  // 320 lines
  std::string crlf;
  for (char c : big) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  repo.write("big.py", crlf);
  repo.write("small.py", module(14).substr(0, module(14).size() - 2));  // 111 lines
  repo.write("big.js", module(40));
  repo.write("broken.py", module(40) + "def (:\n");

  EXPECT_EQ(session.read_code("small.py", "f1"), slurp(repo.root() / "small.py"));
  EXPECT_EQ(session.read_code("big.js"), module(40));
  EXPECT_EQ(session.read_code("broken.py"), module(40) + "def (:\n");
  EXPECT_TRUE(session.tables().empty());

  // CR LF read as LF; named functions in full, the others shortened.
  const std::string shown = session.read_code("big.py", " foo , f3,, ");
  EXPECT_EQ(shown.find('\r'), std::string::npos);
  EXPECT_NE(shown.find("def foo(x):\n    total = x + 20\n"), std::string::npos);
  EXPECT_NE(shown.find("def f3(x):\n    total = x + 3\n"), std::string::npos);
  EXPECT_EQ(shown.find("total = x + 4\n"), std::string::npos);
  EXPECT_LT(chars(shown), chars(big));
  const std::regex marker("h=([0-9a-f]{12})");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(shown, found, marker));
  const std::string handle = found[1];
  const std::string body = session.tables().at(handle);
  EXPECT_NE(big.find(body), std::string::npos);

  // Bare, bracketed and spaced handles are the same; an empty one and an
  // unknown one report themselves.
  const std::string expanded = session.expand(std::vector<std::string>{handle});
  EXPECT_EQ(expanded, "--- " + handle + "\n" + body);
  EXPECT_EQ(session.expand(std::vector<std::string>{" [" + handle + "] "}), expanded);
  EXPECT_EQ(session.expand(std::vector<std::string>{handle, "", "feedface0000"}),
            expanded + "\n--- : unknown handle\n--- feedface0000: unknown handle");
  EXPECT_EQ(session.expand(std::nullopt), "(no handles given)");
  EXPECT_EQ(session.expand(std::vector<std::string>{}), "(no handles given)");

  // Every body touched (the empty text is in each): nothing shortened.
  Session fresh(repo.root(), tally.path);
  EXPECT_EQ(fresh._shorten("x.py", big, {}, {""}), big);
  EXPECT_TRUE(fresh.tables().empty());

  const std::vector<std::string> lines = tally.lines();
  ASSERT_FALSE(lines.empty());
  const std::regex read_line(R"(^\{"t": [0-9.]+, "tool": "read_code", "returned_chars": [0-9]+, "baseline_chars": [0-9]+\}$)");
  EXPECT_TRUE(std::regex_match(lines.front(), read_line)) << lines.front();
  const std::regex expand_line(R"(^\{"t": [0-9.]+, "tool": "expand", "returned_chars": 18, "baseline_chars": 18\}$)");
  EXPECT_TRUE(std::regex_match(lines.back(), expand_line)) << lines.back();
}

TEST(ReviewRead, UnwritableTallyChangesNothing) {
  Repo repo;
  repo.write("a.py", "x = 1\n");
  ScratchDir dir("pelmora-tally-");
  put(dir / "blocker", "a file where the folder should be\n");
  Session session(repo.root(), dir / "blocker" / "sub" / "mcp-tally.jsonl");
  EXPECT_EQ(session.read_code("a.py"), "x = 1\n");
  EXPECT_EQ(session.expand(std::nullopt), "(no handles given)");
}

TEST(ReviewRead, TallyPathFollowsPelmoraHome) {
  {
    ScopedEnv home("PELMORA_HOME", "/some/where");
    EXPECT_EQ(tally_path(), fs::path("/some/where/mcp-tally.jsonl"));
  }
  ScopedEnv home("PELMORA_HOME", "");
  ScopedEnv user("HOME", "/home/someone");
  EXPECT_EQ(tally_path(), fs::path("/home/someone/.pelmora/mcp-tally.jsonl"));
}

// A folder of the path swapped back and forth for a link to a folder
// outside: every read returns the inside file or fails, never the outside.
TEST(ReviewRead, FolderSwappedForLinkNeverLeadsOutside) {
  Repo repo;
  Tally tally;
  ScratchDir outside("pelmora-outside-");
  put(outside / "d" / "f.py", "OUTSIDE\n");
  repo.write("d/f.py", "inside\n");
  Session session(repo.root(), tally.path);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path folder = repo.root() / "d";
    const fs::path aside = repo.root() / "d.real";
    while (!stop.load()) {
      std::error_code ignored;
      fs::rename(folder, aside, ignored);
      fs::create_directory_symlink(outside / "d", folder, ignored);
      fs::remove(folder, ignored);
      fs::rename(aside, folder, ignored);
    }
  });
  int inside = 0;
  for (int i = 0; i < 2000; ++i) {
    try {
      const std::string got = session.read_code("d/f.py");
      ASSERT_EQ(got, "inside\n");
      ++inside;
    } catch (const core::Error&) {
      // Refused or failed mid-swap: fine, as long as nothing outside came back.
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(inside, 0);
}

// ---- The review ----------------------------------------------------------------

TEST(ReviewContext, OneCommitRepositoryHasNoChange) {
  NoActions clean;
  Repo repo;
  Tally tally;
  repo.write("a.py", "x = 1\n");
  repo.commit("one");
  Session session(repo.root(), tally.path);
  EXPECT_EQ(session.review_context(), "No changes between HEAD~1 and HEAD.");
  EXPECT_TRUE(tally.lines().empty());
}

TEST(ReviewContext, BranchWithTestsRulesAndLinks) {
  NoActions clean;
  Repo repo;
  Tally tally;
  repo.write("a.py", module(38));  // 304 lines
  repo.write("tests/test_a.py", "from a import foo\n\ndef test_foo():\n    assert foo(1) == 1\n");
  repo.write("tests/test_other.py", "def test_other():\n    assert True\n");
  repo.write("CLAUDE.md", "Keep it small.\n");
  repo.commit("base");
  const std::string fork = repo.git({"rev-parse", "HEAD"});
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("a.py", module(38, "foo", "value = compute_answer(x)"));
  repo.write("caf\xC3\xA9.py", "print('caf\xC3\xA9 au lait')\n");
  repo.write("latin.txt", "na\xEFve line of text\n");
  fs::create_symlink("/etc/hostname", repo.root() / "leak.py");
  repo.commit("feature: change foo");

  Session session(repo.root(), tally.path);
  const std::string got = session.review_context();
  const std::string head = "# Change under review: " + fork.substr(0, 12) + "..HEAD\n\n## Commits\n";
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_NE(got.find("- tests/test_a.py: foo  (read_code it, naming the tests you need)"), std::string::npos);
  EXPECT_EQ(got.find("test_other"), std::string::npos);
  EXPECT_NE(got.find("## Project rules (CLAUDE.md)\nKeep it small.\n"), std::string::npos);
  // The changed function in full, another one shortened.
  EXPECT_NE(got.find("## a.py (changed code in full; other functions as signatures -- expand any handle)"),
            std::string::npos);
  EXPECT_NE(got.find("    value = compute_answer(x)\n    total = total + value"), std::string::npos);
  EXPECT_NE(got.find("pelmora:body h="), std::string::npos);
  // A non-ASCII path is named as it is and gets its section; a Latin-1 line
  // arrives replaced; the link's target never shows.
  EXPECT_NE(got.find("## caf\xC3\xA9.py ("), std::string::npos);
  EXPECT_NE(got.find("+na\xEF\xBF\xBDve line"), std::string::npos);
  EXPECT_EQ(got.find("## leak.py"), std::string::npos);
  const std::string hostname = slurp("/etc/hostname");
  if (!hostname.empty() && hostname.size() > 3) {
    const std::string host(hostname.substr(0, hostname.find('\n')));
    EXPECT_EQ(got.find("+" + host), std::string::npos);
  }
  const std::vector<std::string> lines = tally.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"tool\": \"review_context\", \"returned_chars\": " + std::to_string(chars(got))),
            std::string::npos);

  // Only some files: the diff narrows, the diffstat does not.
  const std::string only = session.review_context(std::nullopt, std::vector<std::string>{"  latin.txt ", " "});
  EXPECT_EQ(only.find("## a.py ("), std::string::npos);
  EXPECT_NE(only.find("a.py"), std::string::npos);
  EXPECT_EQ(session.review_context(std::nullopt, std::vector<std::string>{"CLAUDE.md"}),
            "No changes between " + fork.substr(0, 12) + " and HEAD.");
}

// Forty large changed files with multibyte text and U+2028: the result keeps
// to the budget, every cut is marked, and the shortened bodies expand to
// their exact text.
TEST(ReviewContext, LargeChangeStaysInBudget) {
  NoActions clean;
  Repo repo;
  Tally tally;
  const auto file = [](int n, bool changed) {
    std::string out;
    for (int f = 0; f < 60; ++f) {
      out += "def fn_" + std::to_string(n) + "_" + std::to_string(f) + "(x):\n";
      for (int l = 0; l < 6; ++l) {
        out += "    s = \"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80 " + std::to_string(f * 10 + l) + "\"";
        if (l == 2) out += "  # \xE2\x80\xA8 sep";
        if (changed && f % 7 == 0) out += "  # changed " + std::to_string(n);
        out += "\n";
      }
      out += "    return s\n\n";
    }
    return out;
  };
  for (int n = 0; n < 40; ++n) repo.write("pkg/m" + std::to_string(n) + ".py", file(n, false));
  repo.commit("base");
  repo.git({"checkout", "-q", "-b", "feature"});
  for (int n = 0; n < 40; ++n) repo.write("pkg/m" + std::to_string(n) + ".py", file(n, true));
  repo.commit("change all");

  Session session(repo.root(), tally.path);
  const std::string got = session.review_context();
  EXPECT_LE(chars(got), OUTPUT_BUDGET);
  EXPECT_NE(got.find("\n… diff truncated ("), std::string::npos);
  EXPECT_NE(got.find("## Not shown ("), std::string::npos);
  EXPECT_NE(got.find("only the parts around the change ("), std::string::npos);
  EXPECT_TRUE(core::text::is_valid(got));
  ASSERT_FALSE(session.tables().empty());
  for (const auto& [handle, body] : session.tables()) {
    EXPECT_EQ(session.expand(std::vector<std::string>{handle}), "--- " + handle + "\n" + body);
    bool found = false;
    for (int n = 0; n < 40 && !found; ++n) found = file(n, true).find(body) != std::string::npos;
    EXPECT_TRUE(found) << handle;
  }
}

// The diff as review_context asks git for it, between `base` and HEAD.
std::string diff_of(const Repo& repo, const std::string& base) {
  return _git({"diff", "--no-color", "--no-ext-diff", "--no-textconv", "-U5", base, "HEAD", "--"}, repo.root());
}

// A diff of exactly 18,000 characters is shown whole; at 18,001 it is cut to
// its first 18,000 characters and the notice gives the whole length. The
// padding is two-byte text, so a count in bytes lands elsewhere.
TEST(ReviewContext, DiffCutAtItsExactLength) {
  NoActions clean;
  for (const std::size_t length : {MAX_DIFF, MAX_DIFF + 1}) {
    Repo repo;
    Tally tally;
    repo.write("notes.txt", "first line of the notes\n");
    repo.commit("base");
    const std::string fork = repo.git({"rev-parse", "HEAD"});
    repo.git({"checkout", "-q", "-b", "feature"});
    std::string rows;
    for (int i = 0; i < 200; ++i) rows += "r\xC3\xA9sum\xC3\xA9 line " + std::to_string(i) + "\n";
    const auto change = [&](std::size_t pad) {
      std::string tail;
      for (std::size_t i = 0; i < pad; ++i) tail += "\xC3\xA9";
      repo.write("notes.txt", "first line of the notes\n" + rows + tail + "\nlast\n");
    };
    change(10);
    repo.commit("grow the notes");
    const std::size_t measured = chars(diff_of(repo, fork));
    ASSERT_LT(measured, length);
    change(10 + length - measured);
    repo.git({"commit", "-q", "-a", "--amend", "-m", "grow the notes"});
    const std::string diff = diff_of(repo, fork);
    ASSERT_EQ(chars(diff), length);

    Session session(repo.root(), tally.path);
    const std::string got = session.review_context();
    const std::size_t from = got.find("## Diff\n");
    const std::size_t to = got.find("\n\n## notes.txt (");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string shown = got.substr(from + 8, to - from - 8);
    if (length == MAX_DIFF) {
      EXPECT_EQ(shown, diff);
    } else {
      // The diff ends in a line feed: its first 18,000 characters are all
      // but that one.
      EXPECT_EQ(shown, diff.substr(0, diff.size() - 1) +
                           "\n… diff truncated (18001 chars in all): call review_context with files=[...] for the "
                           "rest, a few files at a time");
    }
  }
}

// A changed file's view of exactly 5,000 characters is shown whole; at
// 5,001 only the windows around the change are; windows still longer than
// 5,000 characters are cut there with a final "…".
TEST(ReviewContext, FileViewCutAtItsExactLength) {
  NoActions clean;
  struct Case {
    std::size_t length;  // of the changed file's text
    std::size_t row;     // characters of each row but the last
  };
  for (const Case c : {Case{FILE_VIEW, 20}, Case{FILE_VIEW + 1, 20}, Case{12000, 110}}) {
    Repo repo;
    Tally tally;
    const auto rows = [&](bool changed) {
      std::string out;
      std::size_t length = 0;
      for (int i = 0; length + c.row < c.length; ++i) {
        std::string row = i == 20 && changed ? "the changed row" : "row " + std::to_string(i) + " ";
        while (chars(row) < c.row - 1) row += "\xC3\xA9";
        out += row + "\n";
        length += c.row;
      }
      std::string last;
      while (length + chars(last) < c.length) last += "\xC3\xA9";
      return out + last;
    };
    repo.write("notes.txt", rows(false));
    repo.commit("base");
    repo.git({"checkout", "-q", "-b", "feature"});
    const std::string text = rows(true);
    ASSERT_EQ(chars(text), c.length);
    repo.write("notes.txt", text);
    repo.commit("change a row");
    const std::string got = Session(repo.root(), tally.path).review_context();
    const std::size_t heading = got.find("\n## notes.txt (");
    ASSERT_NE(heading, std::string::npos) << c.length;
    const std::size_t body = got.find('\n', heading + 1) + 1;
    const std::string note = got.substr(heading + 1, body - heading - 2);
    const std::string view = got.substr(body, got.find("\n\n", body) - body);
    if (c.length == FILE_VIEW) {
      EXPECT_EQ(note, "## notes.txt (changed code in full; other functions as signatures -- expand any handle)");
      EXPECT_EQ(view, text);
      continue;
    }
    const std::string lines = std::to_string(std::count(text.begin(), text.end(), '\n') + 1);
    EXPECT_EQ(note, "## notes.txt (only the parts around the change (" + lines + " lines in all) -- read_code for more)");
    const std::string windows = _windows(text, {"the changed row"});
    if (chars(windows) <= FILE_BUDGET) {
      EXPECT_EQ(view, windows);
      EXPECT_NE(view.find("lines not shown"), std::string::npos);
    } else {
      EXPECT_EQ(view, std::string(core::text::slice(windows, 0, FILE_BUDGET)) + "\n…");
    }
  }
}

// A joined result of exactly 36,000 characters comes back whole; one of
// 36,001 comes back as its first 35,800 characters and the closing notice,
// 35,896 in all, cut between two characters and not inside one.
TEST(ReviewContext, FinalCutAtItsExactLength) {
  NoActions clean;
  Repo repo;
  Tally tally;
  const auto text_file = [](int n) {
    std::string out;
    for (int i = 0; i < 400; ++i) out += "entry " + std::to_string(n) + "." + std::to_string(i) + " \xE2\x80\x94 plain\n";
    return out;
  };
  for (int n = 0; n < 3; ++n) repo.write("t" + std::to_string(n) + ".txt", text_file(n));
  repo.commit("base");
  repo.git({"checkout", "-q", "-b", "feature"});
  for (int n = 0; n < 3; ++n) {
    std::string changed = text_file(n);
    for (int i = 0; i < 290; ++i) changed += "added " + std::to_string(n) + "." + std::to_string(i) + " line\n";
    repo.write("t" + std::to_string(n) + ".txt", changed);
  }
  repo.commit("change the three");
  // The rules come last, so their length sets the result's to the character.
  const auto rules = [&](std::size_t count) {
    std::string out = "Rules: ";
    for (std::size_t i = 0; i < count; ++i) out += "\xC3\xA9";
    repo.write("CLAUDE.md", out);
  };
  rules(100);
  const std::size_t measured = chars(Session(repo.root(), tally.path).review_context());
  ASSERT_LT(measured, OUTPUT_BUDGET) << "the change leaves no room to tune";
  const std::size_t fitting = 100 + OUTPUT_BUDGET - measured;
  ASSERT_LE(fitting + 8, MAX_RULES);

  rules(fitting);
  const std::string whole = Session(repo.root(), tally.path).review_context();
  ASSERT_EQ(chars(whole), OUTPUT_BUDGET);
  EXPECT_EQ(whole.substr(whole.size() - 4), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(whole.find("cut to stay one inline result"), std::string::npos);

  rules(fitting + 1);
  const std::string cut = Session(repo.root(), tally.path).review_context();
  const std::string notice =
      "\n… cut to stay one inline result: call review_context with files=[...] or read_code for the rest";
  EXPECT_EQ(chars(cut), 35896u);
  EXPECT_TRUE(core::text::is_valid(cut));
  EXPECT_EQ(cut, std::string(core::text::slice(whole, 0, OUTPUT_BUDGET - 200)) + notice);
  const std::vector<std::string> lines = tally.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines.back().find("\"returned_chars\": 35896, "), std::string::npos) << lines.back();
}

// ---- Through the command line and the pinned MCP client ------------------------

TEST(ReviewServer, ToolsThroughMcpCall) {
  NoActions clean;
  Repo repo;
  Tally tally;
  repo.write("a.py", "x = 1\n");
  repo.commit("one");
  // The client hands its server HOME but not PELMORA_HOME.
  ScopedEnv data("PELMORA_HOME", std::nullopt);
  ScopedEnv home("HOME", tally.dir.path().string());
  tally.path = tally.dir / ".pelmora" / "mcp-tally.jsonl";
  const std::string program = test_support::built_executable("bin/pelmora");
  const std::string input =
      "{\"list\":true}\n"
      "{\"call\":\"review_context\",\"args\":{}}\n"
      "{\"call\":\"expand\",\"args\":{\"handles\":[]}}\n"
      "{\"call\":\"read_code\",\"args\":{\"path\":\"../x\"}}\n"
      "{\"call\":\"read_code\",\"args\":{\"path\":\"a.py\"}}\n";
  const test_support::ProcessResult run =
      test_support::mcp_call({"--", program, "mcp", repo.root().string()}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<core::Json> answers = test_support::answers(run);
  ASSERT_EQ(answers.size(), 5u) << run.out;
  const core::JsonArray& tools = answers[0].find("tools")->as_array();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].find("name")->as_string(), "review_context");
  EXPECT_EQ(tools[1].find("name")->as_string(), "read_code");
  EXPECT_EQ(tools[2].find("name")->as_string(), "expand");
  EXPECT_EQ(tools[0].find("annotations"), nullptr);
  EXPECT_EQ(tools[2].find("description")->as_string(),
            "The exact original text behind [elided ...] handles from review_context or read_code.");
  const auto text = [&](std::size_t i) { return answers[i].find("content")->as_array()[0].find("text")->as_string(); };
  EXPECT_EQ(text(1), "No changes between HEAD~1 and HEAD.");
  EXPECT_EQ(text(2), "(no handles given)");
  EXPECT_NE(text(3).find("../x: not a file in this repository"), std::string::npos);
  EXPECT_TRUE(answers[3].find("isError")->as_bool());
  EXPECT_EQ(text(4), "x = 1\n");
  const std::vector<std::string> lines = tally.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The end of input ends the server quietly, with status 0.
  const test_support::ProcessResult ended = test_support::run_process({program, "mcp"}, "", repo.root().string());
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, "");
  EXPECT_NE(lines[0].find("\"tool\": \"expand\", \"returned_chars\": 18, \"baseline_chars\": 18}"), std::string::npos);
}

}  // namespace
}  // namespace pelmora_shell::review_mcp
