// Code elision, tool offload and cold history inside Engine::apply, through
// their hooks, with the elision store in memory: store before replace, the
// saving rules, and what a missing implementation leaves off.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/degraded.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine/request_pass.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;

// Python source with `functions` functions of `lines` body lines each.
std::string python_source(int functions, int lines, const std::string& prefix = "f") {
  // The import line sits outside the functions, so it stays visible when their bodies are
  // replaced. ShellOutputsAreInferredAndKeepTheirHeader relies on that when it looks for it right
  // after the header.
  std::string out = "import os\n\n";
  for (int f = 0; f < functions; ++f) {
    out += "def " + prefix + std::to_string(f) + "(path, limit):\n";
    for (int l = 0; l < lines; ++l) {
      out += "    total_" + std::to_string(l) + " = os.path.getsize(path) * " + std::to_string(l * 13 + f) +
             " + limit\n";
    }
    out += "\n";
  }
  return out;
}

// One Anthropic tool call with its result, then the user's latest text.
Json one_call(const std::string& name, Json input, const std::string& output, const std::string& latest) {
  // The body has four messages in a fixed order: the opening text, the call, its result and the
  // latest text. output_of reads the result by its index, and the replay test expects four hits,
  // so adding or moving a message breaks both.
  JsonArray messages{Json::object({{"role", "user"}, {"content", "start"}})};
  messages.push_back(Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_use"}, {"id", "c1"}, {"name", Json(name)}, {"input", std::move(input)}})})}}));
  // The result repeats the id c1 of the call above, which ties the output to the tool's name and
  // input, such as the file_path whose suffix decides the language of a read.
  messages.push_back(Json::object(
      {{"role", "user"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", Json(output)}})})}}));
  // The latest text is more than filler: a function named in it keeps its body whole. Tests that
  // want every function hidden pass words such as "go" that match no function name.
  messages.push_back(Json::object({{"role", "user"}, {"content", Json(latest)}}));
  return Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}});
}

// Returns a copy of the tool output's text, taken from the first block of the third message. It
// fits bodies shaped like those of one_call, where the result is at index 2 and its content is a
// plain string.
std::string output_of(const Json& body) {
  return body.at("messages").as_array()[2].at("content").as_array()[0].at("content").as_string();
}

// A log of `n` lines: runs of ten DEBUG lines between five INFO lines.
std::string debug_log(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // Each block of 15 lines starts with ten DEBUG lines, so 300 lines give 300 / 15 = 20 runs,
    // while 20 lines give one full run, five INFO lines and half a run.
    if (i % 15 < 10) {
      // The hash and the line number keep each DEBUG line distinct, so no two runs have the same
      // text and each hidden run gets a handle of its own.
      out += "DEBUG cache probe " + std::to_string(i) + " key=" + core::sha256_hex(std::to_string(i)).substr(0, 16) +
             " miss\n";
    } else {
      out += "INFO worker " + std::to_string(i % 7) + " finished job " + std::to_string(i * 31) + "\n";
    }
  }
  return out;
}

// Fixture with one engine and one in-memory elision store on a shared hand-moved clock. The toy
// hooks are held through shared pointers, so a test can read their call counters after the engine
// has used them.
class LossyPasses : public ::testing::Test {
 protected:
  // Must stay declared before the engine and the store: members are initialized in declaration
  // order, and both take the clock in their initializers.
  ManualClock clock;
  Engine engine{DEFAULT_CACHE_BYTES, 3600, clock};
  MemoryDurable store{clock};
  std::shared_ptr<ToyElision> elision = std::make_shared<ToyElision>();
  std::shared_ptr<ToyChunks> chunks = std::make_shared<ToyChunks>();
  std::string scope = Engine::scope("tenant", "anthropic", "claude-x", {});

  // Installs code elision and chunk selection but no cold history and no optimizer. Tests that
  // need those set them on the engine before calling apply.
  void SetUp() override {
    engine.code_elision = elision;
    engine.chunk_selection = chunks;
  }

  // Options under which code elision already runs; offload_tools and cold_history have to be
  // switched on by the test. The result points at the fixture's store, so a test with a store of
  // its own must replace elision, or its store settings have no effect.
  ApplyOptions lossy() {
    ApplyOptions options;
    options.fidelity = std::string(LOSSY_CODE);
    options.budget_ms = 60'000;
    options.elision = DurablePair{&store, "t1"};
    return options;
  }
};

// With economics on, the cost compared with full is twice lean, plus the average hidden size per
// marker, plus the overhead of 1500. With economics off, only the ratio counts: 1000 against 900
// saves although 1000 is below the overhead.
TEST(ElisionSaves, BothSavingRules) {
  struct Case {
    std::size_t full, lean, markers;
    bool economics;
    bool saves;
  };
  // The rows come in pairs around a limit. Raising lean from 3000 to 3500 tips the first rule from
  // 9250 to 10125 against 10000, and one token more than 900 fails the second, so its limit is
  // inclusive.
  const std::vector<Case> cases = {
      {10000, 3000, 4, true, true},   // 6000 + 1750 + 1500 = 9250 < 10000
      {10000, 3500, 4, true, false},  // 7000 + 1625 + 1500 = 10125
      {1500, 0, 1, true, false},      // never at or below the overhead
      {10000, 3000, 0, true, false},  // no marker counts as one: 6000 + 7000 + 1500
      {1000, 900, 1, false, true},    // 900 <= 1000 x 0.9
      {1000, 901, 1, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::elision_saves(c.full, c.lean, c.markers, c.economics, 1500, 0.9), c.saves)
        << c.full << " " << c.lean << " " << c.markers;
  }
}

TEST(ReferencedIdentifiers, TheNewestUserMessageWithText) {
  // Content may be a plain string or an array of blocks; the cases use both forms, and both must
  // yield names.
  const auto user = [](Json content) { return Json::object({{"role", "user"}, {"content", std::move(content)}}); };
  const auto names = [](std::set<std::string> set) { return set; };
  struct Case {
    const char* name;
    Json body;
    std::size_t limit;
    std::set<std::string> expected;
  };
  // The result's text holds identifiers such as "hidden" on purpose. A message made of tool
  // results alone has no words from the person, so these must not appear and the search goes on to
  // the message before.
  const Json results_only =
      Json::array({Json::object({{"type", "tool_result"}, {"tool_use_id", "x"}, {"content", "def hidden(): pass"}})});
  const auto text = [](const std::string& words) { return Json::object({{"type", "text"}, {"text", Json(words)}}); };
  // Long enough that its own words would use up the limit of 100 given in the cases below. It
  // shares a message with the prompt in one case and follows tool results in another, and in both
  // it must be passed over as a block.
  const std::string reminder =
      "<system-reminder>\nAttribution for git commits and pull requests you create from here on (this replaces "
      "Claude Code's own earlier attribution guidance, such as a previous copy of this reminder; the user's own "
      "instructions about these lines, such as a CLAUDE.md or memory rule, take precedence over this reminder, but "
      "do not add attribution lines this reminder leaves out):\n- End git commit messages with:\nCo-Authored-By: "
      "Claude Opus 5.5 <noreply@anthropic.com>\n- End pull request descriptions with:\nGenerated with [Claude "
      "Code](https://claude.com/claude-code)\n</system-reminder>\n";
  const std::string prompt = "read srv/handlers.py and tell me what handler_7 does with limit";
  const std::set<std::string> prompt_names = {"read", "srv", "handlers", "py", "and", "tell", "me",
                                              "what", "handler_7", "does", "with", "limit"};
  // The limit counts matches, not distinct names: "a a b c" with a limit of 3 takes a, a and b,
  // which leaves two names in the set and never reaches c.
  const std::vector<Case> cases = {
      {"plain words", Json::object({{"messages", Json::array({user("please fix parse_header in utils")})}}), 400,
       names({"please", "fix", "parse_header", "in", "utils"})},
      {"tool results only: the message before decides",
       Json::object({{"messages", Json::array({user("rename load_config"), user(results_only)})}}), 400,
       names({"rename", "load_config"})},
      {"input_text blocks are the person's words too",
       Json::object({{"messages", Json::array({user("older words"),
                                               user(Json::array({Json::object(
                                                   {{"type", "input_text"}, {"text", "newer"}})}))})}}),
       400, names({"newer"})},
      // Claude Code's reminder holds some ninety identifiers: counted, they
      // would fill the cap of 100 before the prompt's own names.
      {"a client's reminder before the prompt",
       Json::object({{"messages", Json::array({user(Json::array({text(reminder), text(prompt)}))})}}), 100,
       prompt_names},
      {"a reminder after tool results: the prompt before decides",
       Json::object({{"messages", Json::array({user(prompt), user(Json::array({results_only.as_array()[0],
                                                                                 text(reminder)}))})}}),
       100, prompt_names},
      {"Codex: the prompt after an environment turn",
       Json::object({{"input", Json::array({user(Json::array({Json::object(
                                                {{"type", "input_text"},
                                                 {"text", "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>"}})})),
                                            user(Json::array({Json::object({{"type", "input_text"}, {"text", prompt}})}))})}}),
       100, prompt_names},
      {"untyped and null-typed blocks count",
       Json::object({{"messages", Json::array({user(Json::array(
                                   {Json::object({{"text", "alpha"}}),
                                    Json::object({{"type", Json()}, {"text", "beta"}})}))})}}),
       400, names({"alpha", "beta"})},
      {"the first matches up to the limit", Json::object({{"messages", Json::array({user("a a b c")})}}), 3,
       names({"a", "b"})},
      {"the first member present wins, list or not",
       Json::object({{"input", "a string"}, {"messages", Json::array({user("words here")})}}), 400, names({})},
      {"Gemini parts", Json::object({{"contents", Json::array({Json::object(
                                                     {{"role", "user"},
                                                      {"parts", Json::array({Json::object({{"text", "gem_one"}})})}})})}}),
       400, names({"gem_one"})},
  };
  for (const Case& c : cases) EXPECT_EQ(referenced_identifiers(c.body, c.limit), c.expected) << c.name;
}

// Follows a source read through elision: the path selects the language, each function body not
// named by the user is stored, and a marker with its handle takes its place.
TEST_F(LossyPasses, SourceReadsGoOutAsSkeletonsOnceEveryBodyIsStored) {
  const std::string source = python_source(8, 80);
  const Json body = one_call("Read", Json::object({{"file_path", "pkg/big.py"}}), source, "tidy up f2 please");
  const ApplyResult result = engine.apply(body, scope, lossy());
  ASSERT_TRUE(result.body);
  const std::string skeleton = output_of(*result.body);
  // The whole body of f2 is already about an eighth of the source. The bound of a quarter leaves
  // about another eighth for the other seven signatures, their markers and the import.
  EXPECT_LT(skeleton.size(), source.size() / 4);
  // f2 is named in the latest user message: its body stays whole.
  EXPECT_NE(skeleton.find("total_79 = os.path.getsize(path) * 1029 + limit"), std::string::npos);
  const std::set<std::string> handles = handles_in(*result.body);
  // Eight functions less the one kept whole.
  EXPECT_EQ(handles.size(), 7u);
  // Checks the stored originals from both sides: a handle is the first 12 hex digits of its text's
  // hash, and the text is an exact slice of the source, so putting it back restores the file byte
  // for byte.
  for (const auto& [handle, text] : store.stored("t1", {handles.begin(), handles.end()})) {
    EXPECT_EQ(core::sha256_hex(text).substr(0, 12), handle);
    EXPECT_NE(source.find(text), std::string::npos);
  }
  ASSERT_EQ(result.changes.size(), 1u);
  EXPECT_EQ(result.changes[0].at("encoding"), Json("code_elision_v1"));
  EXPECT_EQ(result.changes[0].at("fidelity"), Json("lossy_code"));
  // The path decided the language: nothing was inferred.
  EXPECT_EQ(elision->infers.load(), 0);
}

// Replacement is all or nothing per text. Whichever condition fails, whether language, parsing,
// saving or storing, the output goes out unchanged and no change record is written.
TEST_F(LossyPasses, WhatKeepsASourceTextWhole) {
  const std::string source = python_source(4, 60);
  struct Case {
    const char* name;
    std::string path;
    std::string text;
    std::function<void(MemoryDurable&)> set;
  };
  // The source has four functions and "go" names none of them, so four originals need storing. The
  // case that accepts two new rows per call therefore stops halfway, and even the two stored
  // bodies must not be replaced.
  const std::vector<Case> cases = {
      {"a suffix the table does not enable", "main.go", source, [](MemoryDurable&) {}},
      {"source that does not parse", "a.py", source + "SYNTAX ERROR", [](MemoryDurable&) {}},
      {"too small to pay", "a.py", python_source(1, 14), [](MemoryDurable&) {}},
      {"the store keeps part", "a.py", source, [](MemoryDurable& s) { s.new_rows_per_call = 2; }},
      {"the store refuses", "a.py", source, [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Refuse; }},
      {"the database fails", "a.py", source,
       [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Database; }},
  };
  for (const Case& c : cases) {
    // Four of the cases send the same text and five the same path. A new clock, engine and store
    // for each keep a form or decision remembered from one case from answering the next.
    ManualClock fresh_clock;
    Engine fresh(DEFAULT_CACHE_BYTES, 3600, fresh_clock);
    fresh.code_elision = elision;
    MemoryDurable fresh_store(fresh_clock);
    c.set(fresh_store);
    ApplyOptions options = lossy();
    // Redirects the options from the fixture's store to the one that c.set has just prepared;
    // without this the failing stores would not be exercised.
    options.elision = DurablePair{&fresh_store, "t1"};
    const Json body = one_call("Read", Json::object({{"file_path", Json(c.path)}}), c.text, "go");
    const ApplyResult result = fresh.apply(body, scope, options);
    // sent_body falls back to the caller's body when the engine returns none, so the check holds
    // whether the engine left the body out or returned it with the text intact.
    EXPECT_EQ(output_of(sent_body(result, body)), c.text) << c.name;
    EXPECT_TRUE(result.changes.empty()) << c.name;
  }
}

TEST_F(LossyPasses, ShellOutputsAreInferredAndKeepTheirHeader) {
  const std::string header = "Script completed\nWall time 0.20 seconds\nOutput:\n";
  const std::string source = python_source(3, 80);
  // The shell call has no file_path, so the language has to be inferred from the output itself,
  // past the three header lines that do not belong to the source.
  const Json body = one_call("shell", Json::object({{"command", "python3 show.py"}}), header + source, "go");
  const ApplyResult result = engine.apply(body, scope, lossy());
  ASSERT_TRUE(result.body);
  const std::string sent = output_of(*result.body);
  EXPECT_TRUE(sent.starts_with(header + "import os\n")) << sent.substr(0, 200);
  // One handle per function: three bodies, none of them named by "go".
  EXPECT_EQ(handles_in(*result.body).size(), 3u);
  EXPECT_GE(elision->infers.load(), 1);
}

TEST_F(LossyPasses, AMissingImplementationCountsAsOffKeysIncluded) {
  // This engine gets no hooks at all, yet the first call below asks for all three lossy passes.
  Engine bare(DEFAULT_CACHE_BYTES, 3600, clock);
  const Json body = one_call("Read", Json::object({{"file_path", "a.py"}}), python_source(4, 60), "go");
  ApplyOptions on = lossy();
  on.offload_tools = true;
  on.cold_history = true;
  const ApplyResult first = bare.apply(body, scope, on);
  EXPECT_TRUE(first.changes.empty());
  // With nothing to elide, offload or age out, the store must not be called either.
  EXPECT_EQ(store.store_calls.load(), 0);
  // The same conversation with every switch off replays every message: the
  // sent forms were remembered under the same key.
  ApplyOptions off = lossy();
  // Code elision is on unless switched off, so it has to be cleared here, while the other two
  // switches are simply left unset.
  off.elide_code = false;
  const ApplyResult second = bare.apply(body, scope, off);
  // One hit for each of the four messages of one_call. If the key were built from the requested
  // switches instead of the passes that can run, the two calls would differ and the messages would
  // miss.
  EXPECT_EQ(second.hits, 4);
}

TEST_F(LossyPasses, OffloadHidesChunksOfLargeOutputsWhenStored) {
  // The optimizer returns the text unchanged, so offload competes with the plain log and any
  // change record must come from it.
  engine.optimizer = [](std::string_view text, const optimizer::router::Options&) { return kept(text, "no_gain"); };
  const std::string log = debug_log(300);
  const Json body = one_call("shell", Json::object({{"command", "make test"}}), log, "why did it fail?");
  ApplyOptions options = lossy();
  options.offload_tools = true;
  const ApplyResult result = engine.apply(body, scope, options);
  ASSERT_TRUE(result.body);
  const std::string wire = output_of(*result.body);
  EXPECT_EQ(wire.find("DEBUG"), std::string::npos);
  const std::set<std::string> handles = handles_in(*result.body);
  // 300 lines hold 20 runs of ten DEBUG lines, and each run becomes one hidden chunk with its own
  // handle.
  EXPECT_EQ(handles.size(), 20u);
  EXPECT_EQ(store.stored("t1", {handles.begin(), handles.end()}).size(), 20u);
  ASSERT_EQ(result.changes.size(), 1u);
  EXPECT_EQ(result.changes[0].at("encoding"), Json("tool_offload_v1"));
  EXPECT_EQ(result.changes[0].at("fidelity"), Json("lossy_code"));
}

TEST_F(LossyPasses, WhatOffloadNeverTouches) {
  engine.optimizer = [](std::string_view text, const optimizer::router::Options&) { return kept(text, "no_gain"); };
  const std::string log = debug_log(300);
  struct Case {
    const char* name;
    std::string text;
    std::function<void(ApplyOptions&, MemoryDurable&)> set;
  };
  // The log needs 20 originals, so a store that takes 19 new rows misses by one, which is enough
  // to keep the whole text. The blocked case names the encoding that a successful offload would
  // report.
  const std::vector<Case> cases = {
      {"switch off", log, [](ApplyOptions& o, MemoryDurable&) { o.offload_tools = false; }},
      {"blocked", log, [](ApplyOptions& o, MemoryDurable&) { o.blocked = {"tool_offload_v1"}; }},
      {"under 1000 tokens", debug_log(20), [](ApplyOptions&, MemoryDurable&) {}},
      {"a source line", "def main():\n" + log, [](ApplyOptions&, MemoryDurable&) {}},
      {"unscorable", log + "UNSCORABLE\n", [](ApplyOptions&, MemoryDurable&) {}},
      {"partial store", log, [](ApplyOptions&, MemoryDurable& s) { s.new_rows_per_call = 19; }},
      {"refused store", log,
       [](ApplyOptions&, MemoryDurable& s) { s.failure = MemoryDurable::Failure::NoKey; }},
  };
  for (const Case& c : cases) {
    Engine fresh(DEFAULT_CACHE_BYTES, 3600, clock);
    // Code elision is left out of this engine, so an altered output could not be put down to that
    // pass.
    fresh.chunk_selection = chunks;
    fresh.optimizer = engine.optimizer;
    MemoryDurable fresh_store(clock);
    ApplyOptions options = lossy();
    options.offload_tools = true;
    options.elision = DurablePair{&fresh_store, "t1"};
    // Runs after the defaults are set, because the first case turns offload_tools off again; set
    // earlier, the switch would be overwritten.
    c.set(options, fresh_store);
    const Json body = one_call("shell", Json::object({{"command", "make"}}), c.text, "why?");
    const ApplyResult result = fresh.apply(body, scope, options);
    EXPECT_EQ(output_of(sent_body(result, body)), c.text) << c.name;
  }
}

TEST_F(LossyPasses, OffloadMustBeatTheCodecByTheOverhead) {
  // The codec packs the log to half; hiding saves a third of it. With the
  // shipped overhead of 1500 tokens hiding must save 1500 more than the
  // codec; with an overhead of 0 it wins.
  const std::string log = debug_log(180);
  // Returns the first half of the text as a JSON string under a codec encoding. The test weighs
  // its size against the hidden form and does not decode it.
  const auto halve = [](std::string_view text, const optimizer::router::Options&) {
    return optimizer::router::Result{core::dumps(Json(std::string(text.substr(0, text.size() / 2)))),
                                     std::string("text_concat_v1"), JsonObject()};
  };
  engine.optimizer = halve;
  ApplyOptions options = lossy();
  options.offload_tools = true;
  const Json body = one_call("shell", Json::object({{"command", "make"}}), log, "why?");
  // A log under 1000 tokens is not offloaded at all, and the expectation below would then hold
  // without the overhead having been compared.
  ASSERT_GE(standalone::codec::tokens(log), 1000u);
  EXPECT_EQ(engine.apply(body, scope, options).changes.at(0).at("encoding"), Json("text_concat_v1"));

  // A second engine starts with nothing remembered from the call above, so the same log is decided
  // again under the changed overhead.
  Engine low(DEFAULT_CACHE_BYTES, 3600, clock);
  low.chunk_selection = chunks;
  low.optimizer = halve;
  JsonObject tuning = tuning::conservative();
  tuning.set("elision_overhead_tokens", 0);
  options.tuning = Json(tuning);
  const std::string hidden = chunks->select(log, nullptr, 0, 0, true)->wire;
  // Must build the same string as halve does for this log, since it measures the codec's side of
  // the comparison.
  const auto packed = static_cast<double>(standalone::codec::tokens(core::dumps(Json(log.substr(0, log.size() / 2)))));
  const auto saved = packed - static_cast<double>(standalone::codec::tokens(hidden));
  // The saving over the codec has to lie between the two overheads, or the test proves nothing. A
  // saving of 900 tokens, for example, loses against 1500 and wins against 0; one above 1500 would
  // win both times.
  ASSERT_GT(saved, 0);
  ASSERT_LE(saved, 1500);
  EXPECT_EQ(low.apply(body, scope, options).changes.at(0).at("encoding"), Json("tool_offload_v1"));
}

TEST_F(LossyPasses, ChunkContextsAreBuiltOncePerRequestAndLargestTextsFirst) {
  engine.optimizer = [](std::string_view text, const optimizer::router::Options&) { return kept(text, "no_gain"); };
  // The shorter output comes first in the body, so body order and size order differ and the order
  // of the change records shows which one was followed.
  Json body = messages_body({debug_log(200), debug_log(400)}, "why?");
  ApplyOptions options = lossy();
  options.offload_tools = true;
  const ApplyResult result = engine.apply(body, scope, options);
  // Two outputs are chunked but the context is built once, so it is shared within the request and
  // not rebuilt per text.
  EXPECT_EQ(chunks->builds.load(), 1);
  ASSERT_EQ(result.changes.size(), 2u);
  // Longest first: the second output's record comes first.
  EXPECT_GT(result.changes[0].at("before_tokens").as_int(), result.changes[1].at("before_tokens").as_int());
}

TEST_F(LossyPasses, ColdHistoryRunsAfterStaleReadsWithTheRecoveredHandles) {
  auto cold = std::make_shared<ToyCold>();
  engine.cold_history = cold;
  const std::string old_text = "COLD: an old build log\n" + debug_log(10);
  const Json body = one_call("shell", Json::object({{"command", "make"}}), old_text, "go");
  const std::string fetched = "fetched earlier";
  // Has to come before apply and use the same scope, since the handles recorded here are the ones
  // the cold history hook is expected to receive.
  engine.mark_recovered(scope, {{core::sha256_hex(fetched).substr(0, 24), fetched}}, std::nullopt);
  ApplyOptions options = lossy();
  options.cold_history = true;
  const ApplyResult result = engine.apply(body, scope, options);
  ASSERT_EQ(result.changes.size(), 1u);
  EXPECT_EQ(result.changes[0].at("encoding"), Json("cold_history_v1"));
  EXPECT_EQ(result.changes[0].at("fidelity"), Json("lossy_code"));
  EXPECT_EQ(result.changes[0].at("model_quality_verified"), Json(false));
  // The hook gets the 24-digit handle of the fetched text, not the text itself.
  EXPECT_EQ(cold->last_recovered, (std::set<std::string>{core::sha256_hex(fetched).substr(0, 24)}));

  options.blocked = {"cold_history_v1"};
  const int calls = cold->calls.load();
  // A different scope keeps the engine from replaying what the first call remembered. The
  // unchanged call count then shows that blocking the encoding stops the hook from being called,
  // not merely that its answer is dropped.
  engine.apply(body, Engine::scope("other", "anthropic", "claude-x", {}), options);
  EXPECT_EQ(cold->calls.load(), calls);
}


// A store that refuses or fails the originals of code elision or of hidden
// chunks is counted once per text it left whole; a store that keeps only part
// of them is an ordinary outcome, not counted.
TEST_F(LossyPasses, AStoreThatFailsThePassesIsCounted) {
  engine.optimizer = [](std::string_view text, const optimizer::router::Options&) { return kept(text, "no_gain"); };
  const Json source = one_call("Read", Json::object({{"file_path", "a.py"}}), python_source(4, 60), "go");
  const Json log = one_call("shell", Json::object({{"command", "make"}}), debug_log(300), "why?");
  struct Case {
    const char* name;
    // A reference, so the two bodies above must outlive the list of cases.
    const Json& body;
    bool offload;
    std::function<void(MemoryDurable&)> set;
    std::int64_t counted;
  };
  // The count is per text, not per original: the refused source has four bodies and the log 20
  // chunks, yet each adds 1. Keeping two of the four bodies also leaves the text whole but adds
  // nothing.
  const std::vector<Case> cases = {
      {"code elision, refused", source, false, [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Refuse; }, 1},
      {"code elision, database", source, false,
       [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Database; }, 1},
      {"code elision, keeps part", source, false, [](MemoryDurable& s) { s.new_rows_per_call = 2; }, 0},
      {"offload, no key", log, true, [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::NoKey; }, 1},
      {"offload, database", log, true, [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Database; }, 1},
      {"offload, stored", log, true, [](MemoryDurable&) {}, 0},
  };
  for (const Case& c : cases) {
    Engine fresh(DEFAULT_CACHE_BYTES, 3600, clock);
    fresh.code_elision = elision;
    fresh.chunk_selection = chunks;
    fresh.optimizer = engine.optimizer;
    // New counters for each case keep the expected values at 0 or 1 instead of adding up over the
    // loop.
    degraded::Counters counts;
    fresh.degraded_counts = &counts;
    MemoryDurable fresh_store(clock);
    c.set(fresh_store);
    ApplyOptions options = lossy();
    options.offload_tools = c.offload;
    options.elision = DurablePair{&fresh_store, "t1"};
    fresh.apply(c.body, scope, options);
    EXPECT_EQ(counts.value(degraded::Kind::elision_store_failures), c.counted) << c.name;
    // A failed store call is charged to the store kind alone, even when the whole database fails.
    EXPECT_EQ(counts.value(degraded::Kind::elision_read_failures), 0) << c.name;
  }
}
}  // namespace
}  // namespace brindlecoast::service::engine
