// Stale reads over requests that Claude Code, Codex and opencode really
// sent (tests/data/cache_pairs: read a file, edit it, read it again, run a
// command): with the lossy contract, code elision and stale reads on, every
// client's conversation goes out with its superseded read as a marker, and
// each marker's handle gives back the read's exact text from the store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine/pass_hooks.hpp"
#include "brindlecoast/service/read_lifecycle.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;

struct Capture {
  std::string name;
  std::vector<Json> bodies;  // the requests that offer tools, in order
};

std::vector<Capture> captures() {
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  const std::filesystem::path folder = std::filesystem::path(root ? root : ".") / "tests" / "data" / "cache_pairs";
  std::vector<Capture> out;
  for (const char* name : {"claude_code", "codex", "opencode"}) {
    std::ifstream in(folder / (std::string(name) + ".jsonl"), std::ios::binary);
    EXPECT_TRUE(in) << name;
    Capture capture{name, {}};
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      Json body = core::loads(core::loads(line).at("body").as_string());
      const Json* tools = body.find("tools");
      if (tools != nullptr && tools->is_array() && !tools->as_array().empty())
        capture.bodies.push_back(std::move(body));
    }
    out.push_back(std::move(capture));
  }
  return out;
}

const JsonArray& conversation(const Json& body) {
  const Json* input = body.find("input");
  return input != nullptr ? input->as_array() : body.at("messages").as_array();
}

TEST(StaleReadsOnCapturedTraffic, EveryClientsRereadGoesOutAsARecoverableMarker) {
  for (const Capture& capture : captures()) {
    ManualClock clock;
    Engine engine(DEFAULT_CACHE_BYTES, 3600, clock.fn());
    engine.code_elision = builtin_code_elision();
    MemoryDurable store(clock.fn());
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
    // The last request holds the read, the edit and the second read.
    EXPECT_EQ(markers_in_last, 1u) << capture.name;
  }
}

}  // namespace
}  // namespace brindlecoast::service::engine
