// Properties that must hold for any body: every changed text decodes back,
// exact-evidence requests come back untouched, the caller's body is never
// changed and the next turn sends the same bytes. Then hostile bodies and the
// worker pool as the optimizer hook.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/optimizer/process.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "engine_testing.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;
namespace codec = standalone::codec;
namespace process = optimizer::process;

// The first `limit` bytes of a sample tool output, cut at a line end.
std::string sample(const std::string& name, std::size_t limit) {
  // Without PELMORA_SOURCE_DIR the path is taken from the current directory. A file that cannot be
  // opened raises no error here: nothing is copied from the stream and the result is an empty
  // string.
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(root ? root : ".") / "bench" / "data" / "tool_outputs" / name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str().substr(0, limit);
  // The cut may fall inside a line, so the partial tail goes: "ab\ncd" becomes "ab\n". With no
  // line end at all, rfind gives npos, npos + 1 wraps to 0 and the whole text is erased.
  text.erase(text.rfind('\n') + 1);
  return text;
}

// The three body builders give different conversation shapes, and the contents mix large outputs
// with short, empty and multi-byte ones, so the properties are tried both on texts worth rewriting
// and on texts with little or nothing to gain.
std::vector<Json> fixtures() {
  const std::string build = sample("build_log.txt", 6000);
  const std::string tests = sample("test_log.txt", 6000);
  const std::string grep = sample("grep_n.txt", 6000);
  const std::string prose = sample("prose_pydoc.txt", 5000);
  return {
      messages_body({records_text(48), build, "ok", ""}),
      responses_body({tests, records_text(60, "stuck"), grep}),
      chat_body({grep, prose, log_text(80)}),
      messages_body({"caf\xC3\xA9 \xF0\x9F\x98\x80 unicode output", log_text(80), build}, "why did the build fail?"),
  };
}

// A deterministic stream of choices.
class Choices {
 public:
  explicit Choices(std::uint64_t seed) : state_(seed) {}
  std::size_t operator()(std::size_t n) {
    // Unsigned overflow wraps by definition, so a seed gives the same sequence on every platform.
    // The low bits of such a generator repeat quickly, which is why the draw is made from the bits
    // above 33. A draw from zero choices returns 0 but still advances the state.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return n == 0 ? 0 : static_cast<std::size_t>((state_ >> 33) % n);
  }

 private:
  std::uint64_t state_;
};

// Returns a reference into the body, so edits through it change that body. "input" is tried before
// "messages", and a member that is not a list is passed over.
JsonArray& conversation(Json& body) {
  for (const char* member : {"input", "messages"}) {
    if (Json* list = body.find(member); list && list->is_array()) return list->as_array();
  }
  throw core::InvalidValue("fixture without a conversation");
}

Json mutate(const Json& fixture, Choices& choose) {
  // All edits go to this copy, so the fixture can be drawn again in a later round.
  Json body = fixture;
  JsonArray& items = conversation(body);
  switch (choose(9)) {
    case 0:
      break;
    case 1:  // drop a message of the history
      // Drawing from size - 1 leaves the last message out of reach: with five messages the index
      // is 0 to 3, and the latest ask survives.
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(choose(items.size() - 1)));
      break;
    case 2: {  // the same message twice
      const std::size_t at = choose(items.size());
      // The copy goes in directly before its original, so the two equal messages end up side by
      // side.
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), items[at]);
      break;
    }
    case 3: {  // outputs change places, or one output changes
      // The walk finishes before any text is edited, and the pointers lead into this copy of the
      // body. Swapping or extending strings in place keeps the number of slots the same.
      std::vector<std::string*> slots;
      codec::TextSlots walk = codec::text_slots(body);
      while (auto slot = walk.next()) slots.push_back(&slot->text());
      // With fewer than two slots there is nothing to swap, and the edit branch is taken without
      // drawing a choice between the two.
      if (slots.size() >= 2 && choose(2) == 0) {
        std::swap(*slots[0], *slots[slots.size() - 1]);
      } else if (!slots.empty()) {
        *slots[choose(slots.size())] += " (edited)";
      }
      break;
    }
    case 4: {  // a breakpoint somewhere
      Json& message = items[choose(items.size())];
      if (!message.is_object()) break;
      Json* content = message.find("content");
      // A content list whose first block is an object takes the breakpoint on that block. String
      // content, an empty list or a missing "content" takes it on the message itself.
      if (content && content->is_array() && !content->as_array().empty() && content->as_array()[0].is_object()) {
        content->as_array()[0]["cache_control"] = Json::object({{"type", "ephemeral"}});
      } else {
        message["cache_control"] = Json::object({{"type", "ephemeral"}});
      }
      break;
    }
    case 5: {  // another latest ask
      static const char* const asks[] = {"list the rows of failed jobs", "compute the checksum of that file",
                                         "show the output verbatim", "why did it fail?"};
      // The last item is replaced, not followed by a new one, so the conversation keeps its
      // length.
      items.back() = Json::object({{"role", "user"}, {"content", Json(asks[choose(4)])}});
      break;
    }
    case 6:  // items that are not messages
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(choose(items.size())),
                   choose(2) ? Json("stray text") : Json::array({1, Json()}));
      break;
    case 7:  // the client cut its history
      // The first and last items stay. With five items the draw is 0 to 3, so at most indexes 1 to
      // 3 go, and a draw of 0 removes nothing.
      items.erase(items.begin() + 1, items.begin() + static_cast<std::ptrdiff_t>(1 + choose(items.size() - 1)));
      break;
    case 8:  // a longer conversation
      // Placed before the last item, so the latest ask is still the one that ends the
      // conversation.
      items.insert(items.end() - 1, Json::object({{"role", "assistant"}, {"content", "let me check"}}));
      break;
  }
  return body;
}

// Applies the same body twice on the given engine and checks both results against the input. A
// failed ASSERT returns only from this helper, so a caller that loops has to look at
// HasFatalFailure itself. `what` names the case in every message.
void expect_sound(Engine& engine, const Json& body, const ApplyOptions& options, const std::string& what) {
  const Json copy = body;
  const ApplyResult first = engine.apply(body, "conversation", options);
  ASSERT_TRUE(body.identical(copy)) << what;
  if (options.fidelity == "verbatim" || codec::requires_verbatim_history(body)) {
    EXPECT_FALSE(first.body) << what;
    EXPECT_TRUE(first.changes.empty()) << what;
  }
  // Weaker than the check above: no change may be reported, but whether a body is returned is left
  // open.
  if (codec::requires_verbatim(body)) {
    EXPECT_TRUE(first.changes.empty()) << what;
  }
  const Json& sent = sent_body(first, body);
  const std::vector<std::string> in = tool_texts(body);
  const std::vector<std::string> out = tool_texts(sent);
  // The loop below pairs slots by index, so a differing count has to stop the helper first.
  ASSERT_EQ(in.size(), out.size()) << what;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == out[i]) continue;
    ++changed;
    // A changed text must itself be strict JSON that the codec can expand. If it expands to a
    // string, that string must equal the original text byte for byte.
    const Json restored = codec::decode(core::strict_loads(out[i]), 8'000'000);
    if (restored.is_string()) {
      EXPECT_EQ(restored.as_string(), in[i]) << what << " slot " << i;
    } else {
      // A decoded value only proves that the data survived, not its layout: "[1, 2]" and "[1,2]"
      // parse to equal values. That is why this outcome is ruled out under byte_exact.
      EXPECT_NE(options.fidelity, "byte_exact") << what << " slot " << i;
      EXPECT_EQ(restored, core::strict_loads(in[i])) << what << " slot " << i;
    }
  }
  // The bound runs one way. No change may be reported without a text that differs, but a differing
  // text need not have a record of its own, as when its form was remembered from an earlier round.
  EXPECT_LE(first.changes.size(), changed) << what;

  // The second call meets whatever the first one left in the engine, and the serialized bytes must
  // still match, not just the values.
  const ApplyResult second = engine.apply(body, "conversation", options);
  EXPECT_EQ(core::dumps(sent_body(second, body)), core::dumps(sent)) << what;
  EXPECT_TRUE(body.identical(copy)) << what;
}

TEST(EngineProperties, FixturesAndTheirMutationsStaySound) {
  // One engine and one conversation name serve all rounds, so each body also meets forms
  // remembered under other mutations and other fidelity settings.
  Engine engine;
  const std::vector<Json> bodies = fixtures();
  // "value_preserving" is listed twice, so it is drawn with weight two in five.
  const char* const contracts[] = {"value_preserving", "byte_exact", "lossy_code", "value_preserving", "verbatim"};
  Choices choose(20240301);
  for (int round = 0; round < 40; ++round) {
    const std::size_t fixture = choose(bodies.size());
    const Json body = mutate(bodies[fixture], choose);
    ApplyOptions options;
    options.budget_ms = 60'000;
    options.fidelity = contracts[choose(5)];
    if (choose(4) == 0) options.protected_tools = {"bash", "shell"};
    expect_sound(engine, body, options, "round " + std::to_string(round) + " fixture " + std::to_string(fixture) +
                                            " " + options.fidelity);
    if (HasFatalFailure()) return;
  }
}

// ---- Hostile bodies --------------------------------------------------------------

TEST(EngineHostileBodies, NestingAtTheReadersLimit) {
  // The four enclosing levels plus these brackets reach kMaxJsonDepth exactly, the deepest body
  // the strict reader should still accept.
  const std::size_t depth = core::kMaxJsonDepth - 4;  // body, list, message, content list
  std::string nested(depth, '[');
  nested += "\"deep\"";
  nested += std::string(depth, ']');
  // The dumped message list loses its opening bracket through substr(1), so its messages continue
  // the list begun here. Its own closing bracket then ends that list and the last brace ends the
  // body.
  const std::string text = R"({"messages":[{"role":"user","content":[)" + nested + R"(]},)" +
                           core::dumps(messages_body({records_text(48)}).at("messages")).substr(1) + "}";
  const Json body = core::strict_loads(text);
  Engine engine;
  ApplyOptions options;
  options.budget_ms = 60'000;
  expect_sound(engine, body, options, "deep");
}

TEST(EngineHostileBodies, AHundredThousandMessages) {
  JsonArray items;
  items.reserve(100'001);
  for (int i = 0; i < 50'000; ++i) {
    items.push_back(Json::object({{"role", "user"}, {"content", Json("message " + std::to_string(i))}}));
    items.push_back(Json::object({{"role", "assistant"}, {"content", "noted"}}));
  }
  items.push_back(Json::object({{"role", "user"}, {"content", "what now?"}}));
  const Json body = Json::object({{"model", "m"}, {"messages", Json(std::move(items))}});
  Engine engine;
  const ApplyResult first = engine.apply(body, "conversation", ApplyOptions{});
  EXPECT_TRUE(first.changes.empty());
  // There are 50'002 distinct messages: 50'000 numbered ones, one "noted" and the closing
  // question. The hits count positions instead, so "noted" alone accounts for 50'000 of them.
  const ApplyResult second = engine.apply(body, "conversation", ApplyOptions{});
  // Each distinct message is remembered once; every position is settled.
  EXPECT_EQ(second.hits, 100'001);
}

TEST(EngineHostileBodies, ItemsOfEveryKindWhereMessagesBelong) {
  const std::vector<std::string> bodies = {
      R"({"messages":["text",42,null,true,[1,2],{"role":"user","content":"hi"}]})",
      R"({"messages":[{"role":"user","content":[1,"x",null,{"type":"tool_result","content":7}]}]})",
      R"({"messages":[{"role":"assistant","tool_calls":["not an object"]},{"role":"tool","tool_call_id":"a","content":"out"}]})",
      R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})",
      R"({"input":[{"type":"function_call_output","call_id":["list"],"output":"x"}]})",
      R"({"input":{"not":"a list"},"messages":7,"contents":[{"parts":[{"functionResponse":3}]}]})",
      R"([1,2,3])",
      R"("just text")",
  };
  Engine engine;
  for (const std::string& text : bodies) {
    const Json body = core::strict_loads(text);
    const Json copy = body;
    // The second turn shows that whatever the first one remembered, even after a refusal, does not
    // upset the same body when it returns.
    for (int turn = 0; turn < 2; ++turn) {
      // InvalidValue is the only exception accepted. Any other type escapes and fails the test,
      // and the check that the body is unchanged runs after a refusal too.
      try {
        const ApplyResult result = engine.apply(body, "conversation", ApplyOptions{});
        EXPECT_TRUE(result.changes.empty()) << text;
      } catch (const core::InvalidValue&) {
        // A clean refusal of a shape the exactness test cannot read.
      }
      EXPECT_TRUE(body.identical(copy)) << text;
    }
  }
}

// ---- The worker pool as the optimizer hook --------------------------------------------

// Texts go out unchanged and nothing reaches the decision cache.
void expect_untouched(Engine& engine, const std::string& what) {
  const Json body = messages_body({records_text(48), log_text(120)});
  ApplyOptions options;
  options.budget_ms = 10'000;
  // Three things are checked: no change is reported, the tool texts match the input, and no result
  // is stored. A stored outcome of a failed call could otherwise be served on a later turn.
  const ApplyResult result = engine.apply(body, "conversation", options);
  EXPECT_TRUE(result.changes.empty()) << what;
  EXPECT_EQ(tool_texts(sent_body(result, body)), tool_texts(body)) << what;
  EXPECT_EQ(engine.cache_stats().results.entries, 0U) << what;
}

router::Optimizer through(process::ProcessOptimizer& pool) {
  // The pool is captured by reference and has to outlive the engine that holds this hook. The
  // tests declare the pool before the engine, so it is destroyed after it.
  return [&pool](std::string_view text, const router::Options& options) { return pool.optimize(text, options); };
}

TEST(EnginePool, WorkersKilledMidCallBusyOrLateLeaveTextsUnchanged) {
  test_support::ScratchDir scratch("pelmora-engine-pool-");
  struct Case {
    const char* name;
    const char* script;  // after the ready line
  };
  // Both scripts take one request and never answer it. The first kills its own shell with a signal
  // that cannot be trapped; the second sleeps far beyond the budget.
  const std::vector<Case> cases = {
      {"killed mid-call", "read line\nkill -9 $$\n"},
      {"past the hard deadline", "read line\nsleep 30\n"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path script = scratch / (std::string(c.name).substr(0, 4) + ".sh");
    // The doubled backslash leaves \n for the shell's printf, which turns it into the line end
    // that completes the ready line.
    test_support::write_file(script, std::string("printf '{\"ready\":true}\\n'\n") + c.script);
    process::ProcessOptions options;
    options.command = std::vector<std::string>{"/bin/sh", script.string()};
    process::ProcessOptimizer pool(1, std::move(options));
    pool.start();
    Engine engine;
    engine.optimizer = through(pool);
    // c.name is a plain pointer, so it is made a string to compare text rather than addresses. The
    // wording must match the table entry, or the case runs with the 10'000 ms budget of
    // expect_untouched instead of 200 ms.
    if (std::string(c.name) == "past the hard deadline") {
      // The worker's hard deadline is the budget that remains.
      const Json body = messages_body({records_text(48)});
      ApplyOptions short_budget;
      short_budget.budget_ms = 200;
      const ApplyResult result = engine.apply(body, "conversation", short_budget);
      EXPECT_TRUE(result.changes.empty()) << c.name;
      EXPECT_EQ(engine.cache_stats().results.entries, 0U) << c.name;
      continue;
    }
    expect_untouched(engine, c.name);
  }

  process::ProcessOptimizer idle(1);  // never started: no idle worker
  Engine engine;
  engine.optimizer = through(idle);
  expect_untouched(engine, "busy");
}

TEST(EnginePool, RealWorkersServeTheEngine) {
  process::ProcessOptions options;
  options.executable = test_support::built_executable("bin/pelmora");
  process::ProcessOptimizer pool(2, std::move(options));
  pool.start();
  Engine engine;
  engine.optimizer = through(pool);
  const Json body = messages_body({records_text(48), log_text(120)});
  ApplyOptions generous;
  generous.budget_ms = 60'000;
  expect_sound(engine, body, generous, "pool");
  // "x" stays as it is and the records text is the one change. It is counted as a change here
  // although this engine has already handled the same text in the previous body.
  const ApplyResult result = engine.apply(messages_body({"x", records_text(48)}), "conversation", generous);
  EXPECT_EQ(result.changes.size(), 1U);
}

}  // namespace
}  // namespace brindlecoast::service::engine
