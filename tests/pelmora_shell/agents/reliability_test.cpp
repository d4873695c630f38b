// Exact undo over generated files, connects killed at random points, and
// connects racing on one file.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/agents/aider.hpp"
#include "pelmora_shell/agents/codex.hpp"
#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/fixture.hpp"
#include "pelmora_shell/agents/opencode.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::agents {
namespace {

namespace fs = std::filesystem;
namespace core = brindlecoast::core;
using testing::Machine;
using test_support::read_file;
using test_support::write_file;

// These are owned strings, so they can be joined to literals in the pieces below and passed to
// count().
const std::string B = std::string(MARK_BEGIN);
const std::string E = std::string(MARK_END);

// Turns a CRLF pair, and also a lone CR, into one LF: CR LF CR gives two line breaks. The Codex
// test compares against this form, since it expects a restored configuration to have LF endings
// whatever it had before.
std::string lf(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Step over the LF of a pair; otherwise it would be copied on the next pass and double the
      // line break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A Codex configuration made of the forms that trip up line-based edits.
std::string codex_file(std::mt19937& rng) {
  // Several pieces hide a line that looks like something else: a table header inside a multi-line
  // string, a selector inside a comment. Two carry a managed block from an earlier connect, one of
  // them with no-break spaces around its opening mark.
  const std::vector<std::string> root = {
      "model = \"o3\"",
      "model_provider = \"openai\"  # mine",
      "  model_provider=\"azure\"",
      "# model_provider = \"commented\"",
      "note = \"caf\xC3\xA9 \xC2\xA0 x\"",
      "s = \"\"\"\nfirst\n  [not a table]\n\"\"\"",
      "n = 9223372036854775807",
      "\xC2\xA0" + B + "\xC2\xA0\nstale = 1\n" + E,
      B + "\nold = 2\n" + E,
      "xs = [1, 2]",
  };
  // At most one table is added, and after the root keys, because in TOML a key that follows a
  // header belongs to that table.
  const std::vector<std::string> tables = {
      "[profiles.a]\nmodel_provider = \"y\"", "[model_providers.openai]\nname = \"OpenAI\"", "[tools]\nweb = true"};
  std::string text;
  const std::string ending = rng() % 3 == 0 ? "\r\n" : "\n";
  const int lines = static_cast<int>(rng() % 6);
  std::set<std::size_t> used;
  for (int i = 0; i < lines; ++i) {
    const std::size_t pick = rng() % root.size();
    // A piece is used once, so a file may have fewer pieces than draws. Two different pieces both
    // set model_provider, so a file can still define that key twice, which is not valid TOML.
    if (!used.insert(pick).second) continue;
    text += root[pick] + ending;
  }
  if (rng() % 2) text += tables[rng() % tables.size()] + ending;
  // Cuts the whole ending, two bytes for CRLF and one for LF, so no stray CR is left behind.
  if (!text.empty() && rng() % 3 == 0) text.resize(text.size() - ending.size());  // no final line break
  std::string converted;
  for (char c : text) {
    // Pieces of several lines hold bare LFs inside them. Those gain a CR here, while an LF that
    // came from `ending` already follows one and must not get a second.
    if (c == '\n' && ending == "\r\n" && (converted.empty() || converted.back() != '\r')) converted += "\r";
    converted.push_back(c);
  }
  return converted;
}

// The seed is fixed, so a failing round comes back on the next run; the trace prints the file it
// started from.
TEST(AgentsUndo, CodexFilesComeBackAndEditsSurvive) {
  std::mt19937 rng(41);
  for (int round = 0; round < 150; ++round) {
    Machine m;
    const fs::path config = m / "c" / "config.toml";
    fs::create_directories(config.parent_path());
    m.set("PELMORA_CODEX_CONFIG", config.string());
    const bool exists = rng() % 5 != 0;
    const std::string before = exists ? codex_file(rng) : "";
    SCOPED_TRACE(before);
    if (exists) write_file(config, before);
    // The key's value holds a quote and a backslash, which break the TOML that connect writes
    // unless they are escaped.
    const HeaderList headers{{"x-pelmora-key", "k\"\\"}, {"x-pelmora-session", "m-1"}};
    try {
      codex::adapter().connect({"http://127.0.0.1:1/", std::nullopt, std::nullopt, headers});
    } catch (const Refusal&) {
      // Refused: nothing written, no backup, no record.
      EXPECT_EQ(exists ? read_file(config) : "", before);
      EXPECT_EQ(m.files(config.parent_path()).size(), exists ? 1u : 0u);
      EXPECT_FALSE(load_state("codex"));
      continue;
    }
    // A second connect with another address has to replace the first block, not add one. The
    // disconnect after it must go back to the text before the first connect, not to the one
    // between the two.
    codex::adapter().connect({"http://127.0.0.1:2", std::nullopt, std::nullopt, headers});
    EXPECT_EQ(count(read_file(config), B), 1u);
    codex::adapter().disconnect();
    if (exists) {
      EXPECT_EQ(read_file(config), lf(before));
    } else {
      EXPECT_FALSE(fs::exists(config));
    }
    // Edited since connect: the user's line stays, Pelmora's lines go.
    codex::adapter().connect({"http://127.0.0.1:3", std::nullopt, std::nullopt, headers});
    write_file(config, read_file(config) + "user_edit = 1\n");
    codex::adapter().disconnect();
    // Once the file has been edited, the saved original cannot simply be put back, so the managed
    // lines are cut out instead. A stale block the file held from the start goes with them, and a
    // last line without a break gains one: model = "o3" is then followed by user_edit on its own
    // line.
    std::string base = strip_managed_block(lf(before));
    if (!base.empty() && base.back() != '\n') base += "\n";
    EXPECT_EQ(read_file(config), base + "user_edit = 1\n");
  }
}

// Unlike the Codex test, this one compares raw bytes, so a stale block and a missing final line
// break must both come back. Pieces may repeat within a file.
TEST(AgentsUndo, AiderFilesComeBackByteForByte) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"model: x", "anthropic-api-base: http://mine", "# c\xC2\xA0",
                                           "  " + B + "\nanthropic-api-base: http://old\n" + E, "k: \"a # b\"",
                                           "list:\n  - 1\n  - 2"};
  for (int round = 0; round < 100; ++round) {
    Machine m;
    const fs::path config = m / "h" / ".aider.conf.yml";
    std::string before;
    for (int i = static_cast<int>(rng() % 5); i > 0; --i) before += pieces[rng() % pieces.size()] + "\n";
    if (!before.empty() && rng() % 2) before.pop_back();
    write_file(config, before);
    aider::adapter().connect({"http://127.0.0.1:1", {}, {}, {}});
    aider::adapter().connect({"http://localhost:2", {}, {}, {}});
    aider::adapter().disconnect();
    EXPECT_EQ(read_file(config), before);
  }
}

TEST(AgentsUndo, OpencodeValuesComeBackWithTheirLexemes) {
  std::mt19937 rng(3);
  // Reading and reprinting could alter these members: 1e5 and 0.10 have other spellings, the long
  // integer does not fit 64 bits, "d" appears twice, and one string mixes an escaped and a raw
  // accented letter.
  const std::vector<std::string> members = {
      "\"n\": 1e5",     "\"big\": 123456789012345678901234567890", "\"d\": 1, \"d\": 2", "\"f\": 0.10",
      "\"u\": \"\\u00e9\xC3\xA9\"", "\"provider\": {\"openai\": {\"x\": [1.0, -0]}}",
      "\"provider\": {\"anthropic\": {\"options\": {\"baseURL\": \"http://mine\", \"timeout\": 2.50}}}",
      "\"provider\": null"};
  for (int round = 0; round < 100; ++round) {
    Machine m;
    const fs::path config = m / "oc.json";
    m.set("PELMORA_OPENCODE_CONFIG", config.string());
    std::string before = "{";
    std::set<std::size_t> used;
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
      const std::size_t pick = rng() % members.size();
      // Members 5, 6 and 7 all define "provider", and only the first one drawn is written. A
      // rejected pick stays in `used`: after 5, drawing 6 makes the sum 2, so 6 is skipped.
      if (!used.insert(pick).second || (pick >= 5 && (used.count(5) + used.count(6) + used.count(7)) > 1)) continue;
      before += std::string(before.size() > 1 ? ", " : " ") + members[pick];
    }
    before += " }";
    SCOPED_TRACE(before);
    write_file(config, before);
    opencode::adapter().connect({"http://127.0.0.1:1", {}, {}, HeaderList{{"x-pelmora-session", "m"}}});
    opencode::adapter().connect({"http://127.0.0.1:2", {}, {}, {}});
    opencode::adapter().disconnect();
    EXPECT_EQ(read_file(config), before);
    opencode::adapter().connect({"http://127.0.0.1:3", {}, {}, {}});
    std::string text = read_file(config);
    // Position 1 is just after the opening brace. The inserted text ends in a comma, so it relies
    // on another member following it in the connected file.
    text.insert(1, "\"userEdit\": 1, ");
    write_file(config, text);
    opencode::adapter().disconnect();
    // After an edit the layout may differ, so parsed values are compared, with the user's own
    // member taken out first.
    Json after = core::settings_loads(read_file(config));
    EXPECT_EQ(after.at("userEdit"), Json(1));
    after.as_object().erase("userEdit");
    Json expected = core::settings_loads(before);
    if (const Json* provider = expected.find("provider"); provider && provider->is_null()) {
      expected.as_object().erase("provider");  // a null container was replaced, then pruned
    }
    EXPECT_EQ(after, expected);
  }
}

TEST(AgentsUndo, KilledConnectLeavesOldOrNew) {
  Machine m;
  const fs::path config = m / "config.toml";
  m.set("PELMORA_CODEX_CONFIG", config.string());
  const std::string before = "model = \"o3\"\nmodel_provider = \"openai\"\n";
  write_file(config, before);
  // A kill may leave one of three texts: the original or the connected form for either address.
  // Both forms are built from the original, so a connect that stacked its edits on an earlier one
  // would fall outside the set.
  std::set<std::string> possible = {before};
  for (const char* url : {"http://127.0.0.1:1", "http://127.0.0.1:2"}) {
    const auto rewrite = codex::CodexAdapter::rewrite_selector(before);
    possible.insert(append_managed_block(rewrite.text, codex::CodexAdapter::block(url, std::nullopt)));
  }
  std::mt19937 rng(9);
  for (int round = 0; round < 20; ++round) {
    // Nothing is reset between rounds: each child starts from the file and record that the last
    // kill left behind.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end of its own. The address alternates and every third pass disconnects (i
      // = 2, 5, 8), so a kill can land in a first connect, a replacement or an undo.
      for (int i = 0;; ++i) {
        try {
          codex::adapter().connect({i % 2 ? "http://127.0.0.1:1" : "http://127.0.0.1:2", {}, {}, {}});
          if (i % 3 == 2) codex::adapter().disconnect();
        } catch (...) {
          ::_exit(3);
        }
      }
    }
    ::usleep(static_cast<useconds_t>(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Tells the intended kill from exit status 3, which the child uses when an adapter call
    // throws. As the child has been reaped by now, nothing is still writing the files read below.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed on its own";
    EXPECT_TRUE(possible.count(read_file(config))) << read_file(config);
    // The record is whole or absent, never half written.
    const fs::path record = m / "s" / "codex.json";
    if (fs::exists(record)) EXPECT_TRUE(load_state("codex")) << read_file(record);
  }
}

// Either address may win the race, so the checks count blocks and selectors and do not look at the
// URL.
TEST(AgentsConcurrent, RacingConnectsLeaveOneBlock) {
  Machine m;
  const fs::path config = m / "config.toml";
  m.set("PELMORA_CODEX_CONFIG", config.string());
  write_file(config, "model = \"o3\"\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        codex::adapter().connect({"http://127.0.0.1:" + std::to_string(t + 1), {}, {}, {}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = read_file(config);
  EXPECT_EQ(count(text, B), 1u);
  EXPECT_EQ(count(text, "model_provider = \"pelmora\""), 1u);
  // The record must hold the text from before both threads. A connect that took the other's edited
  // file for the original would make the undo below restore a connected file.
  EXPECT_EQ(load_state("codex")->at("original"), Json("model = \"o3\"\n"));
  codex::adapter().disconnect();
  EXPECT_EQ(read_file(config), "model = \"o3\"\n");
}

}  // namespace
}  // namespace pelmora_shell::agents
