// What the request rows and the status counters say the provider was
// spared, against an independent count: conversations of several turns in
// the shapes three coding agents send, through the optimizing proxy, with
// the tokens of every tool output counted as the client sent it and as the
// fake provider received it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "agent_replay.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "proxy_support.hpp"
#include "support/agent_corpus.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
using brindlecoast::core::strict_loads;
using brindlecoast::standalone::codec::tokens;

// ---- Tool outputs ---------------------------------------------------------------

// A Python module of long functions, as a file read hands it back.
std::string python_module(int functions, int revision = 0) {
  std::string source = "import math\nimport json\n\n";
  for (int f = 0; f < functions; ++f) {
    source += "def stage_" + std::to_string(f) + "(rows, scale):\n";
    source += "    \"\"\"Scales the rows of stage " + std::to_string(f) + ".\"\"\"\n";
    source += "    out = []\n";
    for (int line = 0; line < 22; ++line) {
      source += "    part_" + std::to_string(line) + " = math.floor(rows[" + std::to_string(line) + "] * scale + " +
                std::to_string(f * 37 + line + revision) + ")\n";
    }
    source += "    out.append(json.dumps([part_0, part_1, part_2]))\n    return out\n\n";
  }
  return source;
}

// `source` with a gutter per line: `format` takes the line number.
std::string numbered(const std::string& source, const char* format) {
  std::string out;
  int n = 1;
  for (std::size_t at = 0; at < source.size();) {
    std::size_t end = source.find('\n', at);
    end = end == std::string::npos ? source.size() : end + 1;
    char gutter[24];
    std::snprintf(gutter, sizeof gutter, format, n++);
    out += gutter;
    out.append(source, at, end - at);
    at = end;
  }
  return out;
}

std::string sequence(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\n";
  return out;
}

std::string json_records(int count) {
  JsonArray records;
  for (int i = 0; i < count; ++i) {
    records.push_back(Json::object({{"id", i},
                                    {"name", "worker-" + std::to_string(i)},
                                    {"status", i % 4 ? "active" : "idle"},
                                    {"region", i % 3 ? "eu-west-1" : "us-east-2"},
                                    {"load", i * 7 % 100}}));
  }
  return brindlecoast::core::dumps(Json(std::move(records)));
}

std::string build_log(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "[" + std::to_string(i + 1) + "/" + std::to_string(lines) + "] Building CXX object src/unit_" +
           std::to_string(i % 40) + ".cpp.o (" + std::to_string(100 + i * 13 % 900) + " ms)\n";
  }
  return out;
}

const std::string kReminder =
    "\n\n<system-reminder>\nWhenever you read a file, you should consider whether it would be considered "
    "malware.\n</system-reminder>\n";

// ---- Conversations ------------------------------------------------------------

// One agent step: a tool call and what it gave back.
struct Step {
  std::string tool;  // "read", "shell" or "edit"
  std::string path;  // the file a read or an edit names
  std::string command;
  std::string output;
};

// A ten-turn session of the mixed kind: read a module, run commands with
// long outputs, edit the module and read it again.
std::vector<Step> session_steps(const std::function<std::string(const std::string&)>& render_read) {
  const std::string before = python_module(9);
  const std::string after = python_module(9, 1);
  return {
      {"read", "src/stages.py", "", render_read(before)},
      {"shell", "", "seq 1 3000 | tail -n 2000", sequence(1001, 3000)},
      {"shell", "", "cat workers.json", json_records(260)},
      {"edit", "src/stages.py", "", "The file src/stages.py has been updated."},
      {"read", "src/stages.py", "", render_read(after)},
      {"shell", "", "cmake --build build", build_log(400)},
      {"shell", "", "tail -n 300 service.log", build_log(300)},
      {"shell", "", "cat workers.json", json_records(120)},
      {"read", "src/stages.py", "", render_read(after)},
      {"shell", "", "echo done", "done\n"},
  };
}

// How one agent shapes its requests.
struct Agent {
  std::string name;
  std::string path;
  std::string headers;
  std::vector<Step> steps;
  // The body of the turn that has seen `steps[0..turns)`.
  std::function<Json(const std::vector<Step>&, std::size_t turns)> body;
};

Json anthropic_call(const std::string& id, const Step& step, bool opencode) {
  Json input;
  if (step.tool == "shell") {
    input = Json::object({{"command", step.command}, {"description", "run"}});
  } else if (opencode) {
    input = Json::object({{"filePath", step.path}});
  } else {
    input = Json::object({{"file_path", step.path}});
  }
  std::string name = step.tool == "shell" ? "Bash" : step.tool == "read" ? "Read" : "Edit";
  if (opencode) std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}})})}});
}

// Claude Code and opencode both speak Anthropic Messages; Claude Code moves
// its cache breakpoint onto the newest tool result on every turn.
Json anthropic_body(const std::vector<Step>& steps, std::size_t turns, bool opencode) {
  JsonArray messages{Json::object({{"role", "user"}, {"content", "work on src/stages.py and the workers"}})};
  for (std::size_t i = 0; i < turns; ++i) {
    const std::string id = "toolu_" + std::to_string(i + 1);
    messages.push_back(anthropic_call(id, steps[i], opencode));
    JsonObject result{{"type", "tool_result"}, {"tool_use_id", id}, {"content", steps[i].output}};
    if (!opencode && i + 1 == turns) result.set("cache_control", Json::object({{"type", "ephemeral"}}));
    messages.push_back(Json::object({{"role", "user"}, {"content", Json::array({Json(std::move(result))})}}));
  }
  return Json::object({{"model", "claude-x"},
                       {"max_tokens", 256},
                       {"system", Json::array({Json::object({{"type", "text"}, {"text", "You are a coding agent."}})})},
                       {"messages", Json(std::move(messages))}});
}

// Codex speaks Responses: every command runs through one shell tool whose
// output comes with a header.
Json responses_body(const std::vector<Step>& steps, std::size_t turns) {
  JsonArray input{Json::object({{"type", "message"},
                                {"role", "user"},
                                {"content", Json::array({Json::object({{"type", "input_text"},
                                                                       {"text", "work on src/stages.py"}})})}})};
  for (std::size_t i = 0; i < turns; ++i) {
    const std::string id = "call_" + std::to_string(i + 1);
    const std::string command = steps[i].tool == "read" ? "cat " + steps[i].path : steps[i].command;
    input.push_back(Json::object({{"type", "function_call"},
                                  {"name", "exec_command"},
                                  {"arguments", brindlecoast::core::dumps(Json::object({{"cmd", command}}))},
                                  {"call_id", id}}));
    input.push_back(Json::object({{"type", "function_call_output"}, {"call_id", id}, {"output", steps[i].output}}));
  }
  return Json::object({{"model", "gpt-x"}, {"instructions", "You are a coding agent."}, {"input", Json(std::move(input))}});
}

std::vector<Agent> agents() {
  const std::string anthropic = "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n";
  return {
      {"claude code", "/v1/messages", anthropic,
       session_steps([](const std::string& source) { return numbered(source, "%d\t") + kReminder; }),
       [](const std::vector<Step>& steps, std::size_t turns) { return anthropic_body(steps, turns, false); }},
      {"codex", "/v1/responses", "content-type: application/json\r\n",
       session_steps([](const std::string& source) {
         return "Chunk ID: 5a7e01\nWall time: 0.0000 seconds\nProcess exited with code 0\nOriginal token count: " +
                std::to_string(tokens(source)) + "\nOutput:\n" + source;
       }),
       [](const std::vector<Step>& steps, std::size_t turns) { return responses_body(steps, turns); }},
      {"opencode", "/v1/messages", anthropic,
       session_steps([](const std::string& source) {
         return "<path>/home/dev/src/stages.py</path>\n<type>file</type>\n<content>\n" + numbered(source, "%d: ") +
                "\n(End of file - total 230 lines)\n</content>";
       }),
       [](const std::vector<Step>& steps, std::size_t turns) { return anthropic_body(steps, turns, true); }},
  };
}

// ---- The independent count ------------------------------------------------------

// Tokens of every tool output of a body, read without the proxy's code: the
// Anthropic tool results (text or text blocks) and the Responses outputs.
std::int64_t tool_output_tokens(const Json& body) {
  std::int64_t total = 0;
  const auto add = [&](const Json& value) {
    if (value.is_string()) {
      total += static_cast<std::int64_t>(tokens(value.as_string()));
    } else if (value.is_array()) {
      for (const Json& block : value.as_array()) {
        const Json* text = block.is_object() ? block.find("text") : nullptr;
        if (text && text->is_string()) total += static_cast<std::int64_t>(tokens(text->as_string()));
      }
    }
  };
  if (const Json* input = body.find("input"); input && input->is_array()) {
    for (const Json& item : input->as_array()) {
      const Json* type = item.is_object() ? item.find("type") : nullptr;
      if (type && (*type == Json("function_call_output") || *type == Json("custom_tool_call_output"))) {
        add(item.at("output"));
      }
    }
  }
  if (const Json* messages = body.find("messages"); messages && messages->is_array()) {
    for (const Json& message : messages->as_array()) {
      const Json* content = message.find("content");
      if (!content || !content->is_array()) continue;
      for (const Json& block : content->as_array()) {
        if (block.is_object() && block.find("type") && block.at("type") == Json("tool_result")) {
          add(block.at("content"));
        }
      }
    }
  }
  return total;
}

// How the proxy is asked to work on every request of a conversation.
struct Road {
  std::string name;
  std::string headers;
};

std::vector<Road> roads() {
  return {
      {"direct, values preserved", ""},
      {"direct, lossy code in cache mode", "x-pelmora-fidelity: lossy_code\r\nx-pelmora-mode-cache: 1\r\n"},
      {"durable session, lossy code", "x-pelmora-fidelity: lossy_code\r\nx-pelmora-session: conversation\r\n"},
  };
}

std::int64_t counter(Proxy& proxy, const char* name) { return proxy.stats().at(name).as_int(); }

// The saving, in tokens, that settlement wrote for a request.
std::optional<std::int64_t> settled_saving(Proxy& proxy, const std::string& id) {
  const std::vector<sql::Row> rows =
      proxy.rows("SELECT state, local_saved_tokens FROM requests WHERE id = '" + id + "'");
  if (rows.empty() || rows[0]["state"].as_text() == "pending") return std::nullopt;
  return rows[0]["local_saved_tokens"].as_int();
}

bool within_one_percent(std::int64_t recorded, std::int64_t counted) {
  return std::llabs(recorded - counted) * 100 <= std::llabs(counted);
}

// One request of a conversation as the client sends it.
struct Request {
  std::string path;
  std::string headers;
  Json body;
};

// What a conversation spared the provider, counted and recorded.
struct Tally {
  std::vector<std::int64_t> counted;  // per request
  std::int64_t counted_total = 0;
  std::int64_t recorded_total = 0;
  std::int64_t shown = 0;  // by the status counters
};

// Sends the conversation's requests in order on `road` through a proxy of
// its own, checking each request's row against the independent count.
Tally drive(const std::vector<Request>& conversation, const Road& road, const Proxy::Adjust& adjust,
            JsonObject settings = {}) {
  Tally tally;
  Proxy proxy(adjust);
  settings.set("code_elision_enabled", true);
  settings.set("read_lifecycle_enabled", true);
  settings.set("sessions_enabled", true);
  proxy.app->context().store().update_policy("local", policy(std::move(settings)));
  const std::int64_t input_before = counter(proxy, "local_input_tokens");
  const std::int64_t output_before = counter(proxy, "local_output_tokens");
  for (std::size_t turn = 0; turn < conversation.size(); ++turn) {
    SCOPED_TRACE("request " + std::to_string(turn + 1));
    const Request& request = conversation[turn];
    const std::size_t before = proxy.fake.requests().size();
    // An optimized turn can take the optimizer's whole budget on a loaded
    // machine before the provider is asked: the client waits for that.
    Client client(proxy.port(), 60000);
    client.send(request_text("POST", request.path, request.headers + road.headers,
                             brindlecoast::core::dumps(request.body)));
    const Reply reply = client.read();
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return tally;
    if (proxy.fake.requests().size() != before + 1) {
      ADD_FAILURE() << "the provider got " << proxy.fake.requests().size() - before << " requests for one";
      return tally;
    }
    const Json received = strict_loads(proxy.fake.requests().back().body);
    const std::int64_t counted = tool_output_tokens(request.body) - tool_output_tokens(received);
    std::optional<std::int64_t> recorded;
    const std::string id = reply.headers.get("x-pelmora-request-id");
    EXPECT_TRUE(Proxy::eventually([&] { return (recorded = settled_saving(proxy, id)).has_value(); }));
    if (!recorded) return tally;
    EXPECT_TRUE(within_one_percent(*recorded, counted)) << "recorded " << *recorded << ", counted " << counted;
    tally.counted.push_back(counted);
    tally.counted_total += counted;
    tally.recorded_total += *recorded;
  }
  tally.shown = (counter(proxy, "local_input_tokens") - input_before) -
                (counter(proxy, "local_output_tokens") - output_before);
  EXPECT_TRUE(within_one_percent(tally.recorded_total, tally.counted_total))
      << "recorded " << tally.recorded_total << ", counted " << tally.counted_total;
  EXPECT_TRUE(within_one_percent(tally.shown, tally.counted_total))
      << "status shows " << tally.shown << ", counted " << tally.counted_total;
  return tally;
}

class Savings : public ::testing::Test {
 protected:
  static Proxy::Adjust optimizing() {
    return [](config::Config& c) {
      c.optimize = true;
      c.durable_state_enabled = true;
      c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
      // The largest budget there is, so that a loaded machine still gets
      // to every text.
      c.optimizer_budget_ms = 5000;
    };
  }
};

TEST_F(Savings, RecordedSavingsAgreeWithWhatTheProviderReceived) {
  for (const Road& road : roads()) {
    for (const Agent& agent : agents()) {
      SCOPED_TRACE(road.name + ", " + agent.name);
      std::vector<Request> conversation;
      for (std::size_t turn = 1; turn <= agent.steps.size(); ++turn) {
        conversation.push_back({agent.path, agent.headers, agent.body(agent.steps, turn)});
      }
      const Tally tally = drive(conversation, road, optimizing());
      ASSERT_EQ(tally.counted.size(), conversation.size());
      // The conversation was worth optimizing, and every turn that sends the
      // earlier outputs again spares the provider at least what the turn
      // before did.
      EXPECT_GT(tally.counted_total, 10'000);
      for (std::size_t i = 1; i < tally.counted.size(); ++i) {
        EXPECT_GE(tally.counted[i], tally.counted[i - 1] - 1) << "turn " << i + 1;
      }
    }
  }
}

// The agent requests of one recorded conversation (those that offer tools;
// a side request, such as a title, carries no tool output).
std::vector<Request> recorded_requests(const test_support::AgentConversation& recorded) {
  std::vector<Request> out;
  for (const test_support::AgentRequest& request : recorded.requests) {
    if (request.method != "POST" || !request.tools) continue;
    std::string headers;
    for (const auto& [name, value] : request.headers) {
      if (!agent_replay::own_header(name)) headers += name + ": " + value + "\r\n";
    }
    out.push_back({request.target, std::move(headers), strict_loads(request.body)});
  }
  return out;
}

TEST_F(Savings, RecordedConversationsOfTheThreeAgentsAgreeToo) {
  // The sources the corpus reads are Python, JavaScript and Go.
  const Json languages = Json::object(
      {{"elision_languages", Json::object({{".py", "python"}, {".js", "javascript"}, {".go", "go"}})}});
  std::int64_t spared = 0;
  for (const auto& [client, name] : test_support::agent_corpus_index()) {
    const std::vector<Request> conversation = recorded_requests(test_support::agent_conversation(client, name));
    for (const Road& road : roads()) {
      SCOPED_TRACE(client + " " + name + ", " + road.name);
      const Tally tally = drive(conversation, road, optimizing(), JsonObject{{"optimizer_patterns", languages}});
      EXPECT_EQ(tally.counted.size(), conversation.size());
      spared += tally.counted_total;
    }
  }
  EXPECT_GT(spared, 10'000);  // the check is not an empty one
}

}  // namespace
