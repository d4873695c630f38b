// Stale reads over requests that Claude Code, Codex and opencode really
// sent: the captures in tests/data/cache_pairs (read a file, edit it, read it
// again, run a command) and the recorded corpus in tests/data/agents. With
// the lossy contract, code elision and stale reads on, every obsolete read
// of a conversation goes out as a marker, and only those: each marker's
// handle gives back the read's exact text from the store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine/pass_hooks.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/read_lifecycle.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"
#include "support/agent_corpus.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;

struct Capture {
  std::string name;
  std::vector<Json> bodies;  // the requests that offer tools, in order
  // Markers in the last request: the reads a later read or edit of the same
  // file made obsolete.
  std::size_t markers = 0;
};

bool offers_tools(const Json& body) {
  const Json* tools = body.find("tools");
  return tools != nullptr && tools->is_array() && !tools->as_array().empty();
}

std::vector<Capture> captures() {
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  const std::filesystem::path folder = std::filesystem::path(root ? root : ".") / "tests" / "data" / "cache_pairs";
  std::vector<Capture> out;
  for (const char* name : {"claude_code", "codex", "opencode"}) {
    std::ifstream in(folder / (std::string(name) + ".jsonl"), std::ios::binary);
    EXPECT_TRUE(in) << name;
    Capture capture{name, {}, 1};
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      Json body = core::loads(core::loads(line).at("body").as_string());
      if (offers_tools(body)) capture.bodies.push_back(std::move(body));
    }
    out.push_back(std::move(capture));
  }
  // In the corpus, read_edit_read reads one file, edits it and reads it
  // again; ten_turns reads store/cache.go four times and web/router.js three
  // times (each time in full), and the other files once. Claude Code's Bash
  // "tail -n 200 logs/server.log" names a relative path in a shell that
  // keeps its folder, so it is no read; Codex's is, of a file read once.
  const std::map<std::string, std::size_t> obsolete = {{"read_edit_read", 1}, {"ten_turns", 5}};
  for (const auto& [client, name] : test_support::agent_corpus_index()) {
    const auto found = obsolete.find(name);
    Capture capture{client + "/" + name, {}, found == obsolete.end() ? 0 : found->second};
    for (const test_support::AgentRequest& request : test_support::agent_conversation(client, name).requests) {
      if (request.tools) capture.bodies.push_back(core::strict_loads(request.body));
    }
    out.push_back(std::move(capture));
  }
  return out;
}

const JsonArray& conversation(const Json& body) {
  const Json* input = body.find("input");
  return input != nullptr ? input->as_array() : body.at("messages").as_array();
}

TEST(StaleReadsOnCapturedTraffic, EveryObsoleteReadGoesOutAsARecoverableMarker) {
  for (const Capture& capture : captures()) {
    ManualClock clock;
    Engine engine(DEFAULT_CACHE_BYTES, 3600, clock);
    engine_hooks::install(engine);
    MemoryDurable store(clock);
    ApplyOptions options;
    options.fidelity = std::string(LOSSY_CODE);
    options.stale_reads = true;
    options.elide_code = true;
    options.budget_ms = 60'000;
    options.elision = DurablePair{&store, "t1"};
    const std::string scope = Engine::scope("tenant", capture.name, "m", {});
    ASSERT_FALSE(capture.bodies.empty()) << capture.name;

    std::size_t markers_in_last = 0;
    for (const Json& body : capture.bodies) {
      const ApplyResult result = engine.apply(body, scope, options);
      const Json& sent = sent_body(result, body);
      // Only texts change: the slots of the two lists pair up in order.
      const std::vector<read_lifecycle::ConstSlot> before = read_lifecycle::read_result_slots(conversation(body), 0);
      const std::vector<read_lifecycle::ConstSlot> after = read_lifecycle::read_result_slots(conversation(sent), 0);
      ASSERT_EQ(before.size(), after.size()) << capture.name;
      std::size_t markers = 0;
      for (std::size_t i = 0; i < before.size(); ++i) {
        const std::string& text = after[i].holder->at(after[i].key).as_string();
        if (text.rfind("[pelmora:stale-read h=", 0) != 0) continue;
        ++markers;
        const std::set<std::string> handles = handles_in(Json(text));
        ASSERT_EQ(handles.size(), 1u) << capture.name;
        EXPECT_EQ(store.stored("t1", {*handles.begin()}),
                  (Elisions{{*handles.begin(), before[i].holder->at(before[i].key).as_string()}}))
            << capture.name << ": the marker's handle must give back the read it replaced";
      }
      // Whatever else went out lossy (code bodies) is stored too.
      const std::set<std::string> handles = handles_in(sent);
      EXPECT_EQ(store.stored("t1", {handles.begin(), handles.end()}).size(), handles.size()) << capture.name;
      markers_in_last = markers;
    }
    EXPECT_EQ(markers_in_last, capture.markers) << capture.name;
  }
}

}  // namespace
}  // namespace brindlecoast::service::engine
