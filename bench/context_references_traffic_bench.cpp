// bench-deps: pelmora_server pelmora_net pelmora_codec
// Context references on agent traffic through the proxy (durable state on
// SQLite, a session per run, lossy_code, x-pelmora-context-references: 1) to
// an upstream on loopback that keeps what arrives. A Claude Code style
// conversation reads a document, runs the tests, reads the document again
// and reruns the tests with one line of their output changed, a human turn
// after each tool turn. Per run: the
// tool-result tokens the client sent and those forwarded, the tokens the
// whole repeat cost on the wire, and the turns that did not forward every
// message the turn before sent byte for byte. The second run adds
// shaping at level 2 with the effort clamp, extended thinking and cache
// marks, and counts the turns whose simulated cache read (system, tools and
// thinking settings equal, then the leading messages equal) covered fewer
// messages than the turn before sent.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "bench_support.hpp"
#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "served_app.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace codec = brindlecoast::standalone::codec;

std::string sample_lines(const std::string& name, std::size_t chars) {
  const std::string text = bench_support::read_sample(bench_support::data_dir("tool_outputs") / name);
  std::size_t end = text.find('\n', chars);
  return text.substr(0, end == std::string::npos ? text.size() : end + 1);
}

// The turns' tool results: a document read, a test run, the same read
// again, the tests again with one line changed.
std::vector<std::pair<std::string, std::string>> steps() {
  const std::string document = sample_lines("prose_pydoc.txt", 8000);
  const std::string tests = sample_lines("test_log.txt", 6000);
  std::string rerun = tests;
  const std::size_t middle = rerun.find('\n', rerun.size() / 2) + 1;
  rerun.insert(middle, "FAILED tests/test_cache.py::test_expiry - AssertionError: 3 != 4\n");
  return {{"cat docs/cache.md", document}, {"pytest -q", tests}, {"cat docs/cache.md", document}, {"pytest -q", rerun}};
}

Json tool_use(const std::string& id, const std::string& command) {
  return Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", "Bash"},
                                              {"input", Json::object({{"command", command}})}})})}});
}
Json tool_result(const std::string& id, const std::string& text) {
  return Json::object({{"role", "user"},
                       {"content", Json::array({Json::object(
                                       {{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}})})}});
}

std::int64_t result_tokens(const Json& body) {
  std::int64_t total = 0;
  for (const Json& message : body.at("messages").as_array()) {
    const Json* content = message.find("content");
    if (content == nullptr || !content->is_array()) continue;
    for (const Json& block : content->as_array()) {
      const Json* type = block.find("type");
      if (type && *type == Json("tool_result") && block.at("content").is_string()) {
        total += static_cast<std::int64_t>(codec::tokens(block.at("content").as_string()));
      }
    }
  }
  return total;
}

void run(benchmark::State& state, bool shaped) {
  namespace fs = std::filesystem;
  for (auto _ : state) {
    brindlecoast::bench::KeepingUpstream upstream;
    const fs::path folder = fs::temp_directory_path() / ("pelmora-refs-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    brindlecoast::service::config::Config config;
    config.anthropic_url = "http://127.0.0.1:" + std::to_string(upstream.port());
    config.optimizer_workers = 0;
    config.optimizer_warmup_ms = 0;
    config.optimizer_budget_ms = 5000;
    config.durable_state_enabled = true;
    config.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
    config.database_url = "sqlite:///" + (folder / "local.sqlite").string();
    auto clock = std::make_shared<brindlecoast::core::ManualClock>(1'700'000'000.0);
    auto made = brindlecoast::standalone::server::create_app(config, nullptr, clock);
    Json policy = Json::object({{"requests_per_minute", 100000000}, {"tokens_per_minute", 2000000000},
                                {"max_inflight", 64}, {"sessions_enabled", true},
                                {"context_reference_models", Json::array({Json("claude-x")})}});
    if (shaped) {
      policy["output_shaping_level"] = Json(2);
      policy["output_effort_clamp"] = Json(true);
    }
    made->context().store().update_policy("local", policy);
    brindlecoast::bench::ServedApp served(std::move(made), brindlecoast::bench::patient_options(), folder);
    const std::string headers = "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n"
                                "x-pelmora-fidelity: lossy_code\r\nx-pelmora-session: bench-s1\r\n"
                                "x-pelmora-context-references: 1\r\n";
    JsonArray messages{Json::object({{"role", "user"}, {"content", "Find why the cache tests fail."}})};
    std::int64_t client = 0, forwarded = 0, repeat = 0, breaks = 0, short_reads = 0, failed = 0, turns = 0;
    std::vector<std::string> previous;  // the messages the turn before sent
    std::string previous_beside;
    // One turn: the request the client sends now, and what arrived.
    const auto turn = [&](std::size_t step) {
      Json body = Json::object({{"model", "claude-x"}, {"max_tokens", 64}, {"stream", false}});
      if (shaped) {
        body["system"] = Json::array({Json::object(
            {{"type", "text"}, {"text", "You are a coding agent."}, {"cache_control", Json::object({{"type", "ephemeral"}})}})});
        body["thinking"] = Json::object({{"type", "enabled"}, {"budget_tokens", 8000}});
      }
      body["messages"] = Json(messages);
      ++turns;
      clock->advance(20);
      if (brindlecoast::bench::post_messages(served.port(), headers, brindlecoast::core::dumps(body)) != 200) ++failed;
      client += result_tokens(body);
      for (const std::string& arrived : upstream.take()) {
        const Json sent = brindlecoast::core::loads(arrived);
        forwarded += result_tokens(sent);
        std::vector<std::string> now;
        for (const Json& m : sent.at("messages").as_array()) now.push_back(brindlecoast::core::dumps(m));
        std::size_t same = 0;
        while (same < previous.size() && same < now.size() && now[same] == previous[same]) ++same;
        if (same < previous.size()) ++breaks;
        std::string beside;
        for (const char* key : {"system", "tools", "thinking"}) {
          if (const Json* v = sent.find(key)) beside += brindlecoast::core::dumps(*v);
        }
        if (!previous.empty() && (beside != previous_beside || same < previous.size())) ++short_reads;
        if (step == 3) {
          const Json& block = sent.at("messages").as_array().back().at("content").at(0);
          repeat = static_cast<std::int64_t>(codec::tokens(block.at("content").as_string()));
        }
        previous = std::move(now);
        previous_beside = std::move(beside);
      }
    };
    // Tool turns (a result last) alternate with human ones (a question last).
    std::size_t step = 0;
    for (const auto& [command, output] : steps()) {
      const std::string id = "toolu_" + std::to_string(++step);
      messages.push_back(tool_use(id, command));
      messages.push_back(tool_result(id, output));
      turn(step);
      messages.push_back(Json::object({{"role", "assistant"}, {"content", "Looking at it."}}));
      messages.push_back(Json::object({{"role", "user"}, {"content", "Go on."}}));
      turn(0);
    }
    state.counters["turns"] = static_cast<double>(turns);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["client_result_tokens"] = static_cast<double>(client);
    state.counters["forwarded_result_tokens"] = static_cast<double>(forwarded);
    state.counters["whole_repeat_tokens"] = static_cast<double>(repeat);
    state.counters["prefix_breaks"] = static_cast<double>(breaks);
    if (shaped) state.counters["short_cache_reads"] = static_cast<double>(short_reads);
  }
}

void BM_ReferencesThroughTheProxy(benchmark::State& state) { run(state, false); }
void BM_ReferencesShapedWithCacheMarks(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_ReferencesThroughTheProxy)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReferencesShapedWithCacheMarks)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
