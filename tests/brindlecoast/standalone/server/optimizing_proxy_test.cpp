// The optimizing proxy end to end, in front of a fake provider: a corpus of
// agent bodies under every combination of switch headers, and switch
// headers no client should send.

#include <random>
#include <set>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
using brindlecoast::core::strict_loads;

// Rows that repeat their keys and most of their values, which gives the optimizer something to
// shorten.
std::string json_rows(int rows) {
  JsonArray records;
  for (int i = 0; i < rows; ++i) {
    // Every third row is idle, beginning with row 0, and the others are active.
    records.push_back(Json::object({{"id", i}, {"name", "worker-" + std::to_string(i)},
                                    {"status", i % 3 ? "active" : "idle"}, {"region", "eu-west-1"}}));
  }
  return brindlecoast::core::dumps(Json(std::move(records)));
}

// Log lines that differ only in a few numbers.
std::string log_lines(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "2024-05-01T10:00:" + std::to_string(10 + i % 50) + "Z INFO worker-" + std::to_string(i % 9) +
           " finished job " + std::to_string(i * 7) + " in " + std::to_string(i % 13) + " ms\n";
  }
  return out;
}

std::string source_read(int round) {
  std::string text = "contents of src/a.py round " + std::to_string(round) + "\n";
  for (int line = 0; line < 40; ++line) {
    text += "    value_" + std::to_string(line) + " = compute(" + std::to_string(line * 7 + round) + ")\n";
  }
  return text;
}

// A request ready to send, together with the raw tool outputs inside it, so that a test can look
// for them in what the provider received.
struct Shape {
  std::string path;
  std::string headers;  // provider headers
  Json body;
  // The tool-output texts the body carries.
  std::vector<std::string> evidence;
};

// An agent turn in each provider shape, with JSON, log and file-read
// outputs (a file read twice, so the first read is stale).
std::vector<Shape> corpus() {
  // The order is used below: the first two outputs go into all three shapes, while the two file
  // reads go only into the Anthropic one.
  const std::vector<std::string> outputs = {json_rows(300), log_lines(200), source_read(0), source_read(1)};
  std::vector<Shape> shapes;
  {  // Anthropic Messages
    JsonArray messages{Json::object({{"role", "user"}, {"content", "check the workers"}})};
    const char* tools[] = {"Bash", "Bash", "Read", "Read"};
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const std::string id = "t" + std::to_string(i);
      // Both Read calls name the same path, which makes the second one a newer read of the same
      // file.
      const Json input = i >= 2 ? Json::object({{"file_path", "src/a.py"}}) : Json::object({{"command", "run"}});
      messages.push_back(Json::object(
          {{"role", "assistant"},
           {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", tools[i]}, {"input", input}})})}}));
      // The result repeats the id of the call before it, which is how the Messages format pairs
      // the two.
      messages.push_back(Json::object(
          {{"role", "user"},
           {"content", Json::array({Json::object({{"type", "tool_result"}, {"tool_use_id", id}, {"content", outputs[i]}})})}}));
    }
    messages.push_back(Json::object({{"role", "user"}, {"content", "summarise"}}));
    shapes.push_back({"/v1/messages", "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n",
                      Json::object({{"model", "claude-x"}, {"max_tokens", 64}, {"system", "You help."},
                                    {"messages", Json(std::move(messages))}}),
                      outputs});
  }
  {  // OpenAI Chat
    JsonArray messages{Json::object({{"role", "system"}, {"content", "You help."}}),
                       Json::object({{"role", "user"}, {"content", "check the workers"}})};
    // Only the JSON and log outputs are used here, so this shape's evidence lists just those two.
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string id = "c" + std::to_string(i);
      // In this format a turn that only calls tools has null content, and the arguments are JSON
      // text inside a string.
      messages.push_back(Json::object(
          {{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls", Json::array({Json::object({{"id", id}, {"type", "function"},
                                                     {"function", Json::object({{"name", "shell"}, {"arguments", "{}"}})}})})}}));
      messages.push_back(Json::object({{"role", "tool"}, {"tool_call_id", id}, {"content", outputs[i]}}));
    }
    shapes.push_back({"/v1/chat/completions", "content-type: application/json\r\n",
                      Json::object({{"model", "gpt-x"}, {"messages", Json(std::move(messages))}}),
                      {outputs[0], outputs[1]}});
  }
  {  // OpenAI Responses
    // Here calls and their outputs are separate items of one flat list, paired by call_id, and the
    // system text sits outside the list in "instructions".
    JsonArray input{Json::object({{"role", "user"}, {"content", "check the workers"}})};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string id = "r" + std::to_string(i);
      input.push_back(Json::object({{"type", "function_call"}, {"call_id", id}, {"name", "shell"}, {"arguments", "{}"}}));
      input.push_back(Json::object({{"type", "function_call_output"}, {"call_id", id}, {"output", outputs[i]}}));
    }
    shapes.push_back({"/v1/responses", "content-type: application/json\r\n",
                      Json::object({{"model", "gpt-x"}, {"instructions", "You help."}, {"input", Json(std::move(input))}}),
                      {outputs[0], outputs[1]}});
  }
  return shapes;
}

// Every string in `value`, depth first.
void strings_of(const Json& value, std::vector<std::string>& out) {
  // An explicit stack replaces recursion. It holds pointers into the value, which must not change
  // during the walk. The last item pushed is visited first, so the array ["a","b"] yields "b" and
  // then "a", and callers cannot rely on document order. Strings are added to whatever the output
  // already holds, and member names are left out.
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) out.push_back(v->as_string());
    if (v->is_array()) {
      for (const Json& item : v->as_array()) stack.push_back(&item);
    }
    if (v->is_object()) {
      for (const auto& member : v->as_object()) stack.push_back(&member.second);
    }
  }
}

// The recovery handles named by markers in `text`.
std::vector<std::string> handles_in(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find("pelmora:"); at != std::string::npos; at = text.find("pelmora:", at + 1)) {
    const std::size_t h = text.find(" h=", at);
    // The " h=" has to begin within 30 characters of the prefix. Otherwise a plain mention of the
    // word could be paired with unrelated text much further on.
    if (h == std::string::npos || h > at + 30) continue;
    std::size_t end = h + 3;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    // Runs of fewer than 12 hex digits are ignored. In "# pelmora:body h=0123456789ab" the prefix
    // is at 2, " h=" at 14 and the end at 29, and 29 - 14 - 3 gives 12, which is just enough.
    if (end - h - 3 >= 12) out.push_back(text.substr(h + 3, end - h - 3));
  }
  return out;
}

// `text` is `evidence`, or an envelope of the codec that decodes to it.
bool restores(const std::string& text, const std::string& evidence) {
  if (text == evidence) return true;
  try {
    // Most strings in a body are not JSON at all. Parsing them throws a core error, which is
    // caught below and means no match. Other kinds of exception pass through and fail the test.
    const Json decoded = brindlecoast::standalone::codec::decode(strict_loads(text));
    return decoded.is_string() && decoded.as_string() == evidence;
  } catch (const brindlecoast::core::Error&) {
    return false;
  }
}

// GoogleTest builds a new fixture for each test, so the request log, the stored bodies and the
// ledger rows all start empty.
class OptimizingProxy : public ::testing::Test {
 protected:
  Proxy proxy{[](config::Config& c) {
    c.optimize = true;
    c.durable_state_enabled = true;
    c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
    // A generous time budget, because the tests count on the optimizing passes finishing even in a
    // slow build.
    c.optimizer_budget_ms = 5000;
  }};

  void SetUp() override {
    // The policy switches on the features that the request headers then select. The rate limits
    // are set very high so that the many requests of one test are not refused for their number or
    // size.
    proxy.app->context().store().update_policy(
        "local", strict_loads(R"({"sessions_enabled":true,"read_lifecycle_enabled":true,"code_elision_enabled":true,)"
                              R"("tool_schema_compaction_enabled":true,"deferred_tool_models":["claude-x"],)"
                              R"("requests_per_minute":100000,"tokens_per_minute":2000000000})"));
  }

  // The body the provider received for the last request.
  Json forwarded() { return brindlecoast::core::loads(proxy.fake.requests().back().body); }
};

// Draws a set of switch headers for each round, sends one request and checks the forwarded body
// against what the chosen fidelity promises.
TEST_F(OptimizingProxy, EverySwitchCombinationIsServedAndKeepsItsPromises) {
  const std::vector<Shape> shapes = corpus();
  // In these four tables a null entry means that the header is left out, so the defaults are
  // covered as well.
  const char* modes[] = {nullptr, "optimize", "shadow", "passthrough"};
  const char* fidelities[] = {nullptr, "value_preserving", "byte_exact", "verbatim", "lossy_code"};
  const char* profiles[] = {nullptr, "compaction", "full"};
  const char* levels[] = {nullptr, "0", "3", "5"};
  // A fixed seed, with plain remainders in place of library distributions, gives the same sequence
  // on every platform, so a failing round can be repeated. The rounds sample the 3,840 possible
  // header combinations.
  std::mt19937 random(21);
  int served = 0;
  int handles = 0;
  for (int round = 0; round < 90; ++round) {
    // The shapes take turns, so each of the three is sent 30 times.
    const Shape& shape = shapes[round % shapes.size()];
    // All values come from one random stream. Adding, removing or moving a draw changes the
    // combination of every later round.
    const char* mode = modes[random() % std::size(modes)];
    const char* fidelity = fidelities[random() % std::size(fidelities)];
    const char* profile = profiles[random() % std::size(profiles)];
    const char* level = levels[random() % std::size(levels)];
    const bool cache = random() % 2;
    const bool defer = random() % 2;
    const bool loop = random() % 2;
    const bool session = random() % 3 == 0;
    std::string headers = shape.headers;
    if (mode) headers += std::string("x-pelmora-mode: ") + mode + "\r\n";
    if (fidelity) headers += std::string("x-pelmora-fidelity: ") + fidelity + "\r\n";
    if (profile) headers += std::string("x-pelmora-profile: ") + profile + "\r\n";
    if (level) headers += std::string("x-pelmora-output-shaping: ") + level + "\r\n";
    if (cache) headers += "x-pelmora-mode-cache: 1\r\n";
    if (defer) headers += "x-pelmora-defer-tools: 1\r\n";
    // The two headers are sent together, so the loop is not drawn without tool recovery.
    if (loop) headers += "x-pelmora-expand-loop: 1\r\nx-pelmora-tool-recovery: 1\r\n";
    // The round number keeps sessions apart, so no round builds on the state of an earlier one.
    if (session) headers += "x-pelmora-session: s" + std::to_string(round) + "\r\n";
    const std::string label = headers;
    // Exactly one new upstream request is expected, even with the expansion loop on, because the
    // fake's standard reply does not ask for any body.
    const std::size_t before = proxy.fake.requests().size();
    const Reply reply = proxy.call("POST", shape.path, headers, brindlecoast::core::dumps(shape.body));
    ASSERT_NE(reply.status, 500) << label << reply.body;
    ASSERT_EQ(reply.status, 200) << label << reply.body;
    ASSERT_EQ(proxy.fake.requests().size(), before + 1) << label;
    ++served;
    // Read only after the count has been checked. If nothing had been forwarded, this would be the
    // body of an earlier round.
    const Json sent = forwarded();
    std::vector<std::string> texts;
    strings_of(sent, texts);

    // A request without the header is treated as value_preserving. That level has no text check of
    // its own here, only the handle check that applies to every round.
    const std::string f = fidelity ? fidelity : "value_preserving";
    if (f == "verbatim") {
      // Every evidence text goes out exactly as it came.
      for (const std::string& evidence : shape.evidence) {
        EXPECT_TRUE(std::find(texts.begin(), texts.end(), evidence) != texts.end()) << label << evidence.substr(0, 60);
      }
    }
    if (f == "byte_exact") {
      // Every evidence text goes out as it came, or in an envelope that
      // decodes back to it byte for byte.
      for (const std::string& evidence : shape.evidence) {
        // The optimizer may choose for each output whether to wrap it, so any string in the body
        // that is equal to the output or decodes to it will do.
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return restores(text, evidence); }))
            << label << evidence.substr(0, 60);
      }
    }
    // Every handle the forwarded body names can be fetched.
    for (const std::string& text : texts) {
      for (const std::string& handle : handles_in(text)) {
        // One row for one handle means that the store can give the body back. A marker without a
        // stored body would leave the model with text nobody can recover.
        EXPECT_EQ(brindlecoast::service::durable::of(proxy.app->context().store()).read_elisions("local", {handle}).size(), 1u) << label << handle;
        ++handles;
      }
    }
  }
  EXPECT_EQ(served, 90);
  EXPECT_GT(handles, 0);  // lossy requests did leave markers
}

// A Python file read as agents render it (numbered lines), long enough that
// its bodies are worth eliding.
std::string numbered_python_file() {
  // Fourteen functions of 24 assignments each, with a line number added in front of every line.
  std::string source = "import math\n\n";
  for (int f = 0; f < 14; ++f) {
    source += "def step_" + std::to_string(f) + "(values, scale):\n";
    source += "    \"\"\"Scales the values of round " + std::to_string(f) + ".\"\"\"\n";
    for (int line = 0; line < 24; ++line) {
      // The added constant is f * 31 + line. As line stays below 24, no two lines of the file
      // share a constant, and a test can recognise a function by a single number.
      source += "    part_" + std::to_string(line) + " = math.floor(values[" + std::to_string(line) + "] * scale + " +
                std::to_string(f * 31 + line) + ")\n";
    }
    source += "    return [part_0, part_1, part_2]\n\n";
  }
  std::string numbered;
  int n = 1;
  for (std::size_t at = 0; at < source.size();) {
    // Each line must end in a newline, as all of them do here. Without one, find would return
    // npos, the end would wrap to 0 and the loop would not advance.
    const std::size_t end = source.find('\n', at) + 1;
    char gutter[16];
    std::snprintf(gutter, sizeof gutter, "%6d\t", n++);
    numbered += gutter;
    numbered.append(source, at, end - at);
    at = end;
  }
  return numbered;
}

// An Anthropic conversation in which the agent read `file` and then asks
// about step_3.
Json file_read_conversation(const std::string& file) {
  // The last message matters: it names step_3, and the tests expect the optimizer to leave the
  // body of that function in place.
  return Json::object(
      {{"model", "claude-x"},
       {"max_tokens", 64},
       {"messages",
        Json::array({Json::object({{"role", "user"}, {"content", "look at the module"}}),
                     Json::object({{"role", "assistant"},
                                   {"content", Json::array({Json::object({{"type", "tool_use"},
                                                                          {"id", "read1"},
                                                                          {"name", "Read"},
                                                                          {"input", Json::object({{"file_path", "src/steps.py"}})}})})}}),
                     Json::object({{"role", "user"},
                                   {"content", Json::array({Json::object({{"type", "tool_result"},
                                                                          {"tool_use_id", "read1"},
                                                                          {"content", file}})})}}),
                     Json::object({{"role", "user"}, {"content", "what does step_3 do"}})})}});
}

// Follows one file read through elision and back: the provider gets a shorter text, and the store
// holds enough to rebuild the original byte for byte.
TEST_F(OptimizingProxy, LossyCodeSendsFileReadsAsSkeletonsWhoseBodiesComeBackExactly) {
  const std::string file = numbered_python_file();
  const Json body = file_read_conversation(file);
  const std::string headers = "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n"
                              "x-pelmora-fidelity: lossy_code\r\n";
  const Reply reply = proxy.call("POST", "/v1/messages", headers, brindlecoast::core::dumps(body));
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> texts;
  strings_of(forwarded(), texts);
  // The whole file is one string in the body, so the first string with a body marker is the
  // shortened read.
  const auto skeleton = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
    return text.find("pelmora:body h=") != std::string::npos;
  });
  ASSERT_NE(skeleton, texts.end()) << "no body was elided";
  EXPECT_LT(skeleton->size(), file.size() / 2);
  // The body of the function the user asks about stays.
  EXPECT_NE(skeleton->find("math.floor(values[23] * scale + 116)"), std::string::npos);
  // Every body comes back from the store, and with all of them the read is
  // what the agent sent, numbers included.
  const std::vector<std::string> handles = handles_in(*skeleton);
  // Fourteen functions less step_3, which stays whole, leave 13 hidden bodies.
  EXPECT_EQ(handles.size(), 13u);
  brindlecoast::service::optimizer::code_elision::Table table;
  for (const auto& [handle, original] : brindlecoast::service::durable::of(proxy.app->context().store()).read_elisions("local", handles)) {
    table.push_back({handle, original, 0});
  }
  // Checked before rebuilding, so that a body lost from the store shows up as a wrong count and
  // not only as a long text difference.
  ASSERT_EQ(table.size(), handles.size());
  // The comparison includes the line numbers, so they too must survive hiding and restoring.
  EXPECT_EQ(brindlecoast::service::optimizer::code_elision::recover(*skeleton, table), file);
}

// The same read as a Gemini conversation.
Json gemini_file_read_conversation(const std::string& file) {
  // Wraps a plain text in the list of parts that Gemini expects.
  const auto text = [](const char* words) { return Json::array({Json::object({{"text", words}})}); };
  // The model is not named in the body because it belongs to the request path. Call and result are
  // paired by function name, and the file sits one level deeper, under the response's "output".
  return Json::object(
      {{"contents",
        Json::array(
            {Json::object({{"role", "user"}, {"parts", text("look at the module")}}),
             Json::object({{"role", "model"},
                           {"parts", Json::array({Json::object(
                                         {{"functionCall", Json::object({{"name", "read_file"},
                                                                         {"args", Json::object({{"file_path", "src/steps.py"}})}})}})})}}),
             Json::object({{"role", "user"},
                           {"parts", Json::array({Json::object(
                                         {{"functionResponse",
                                           Json::object({{"name", "read_file"},
                                                         {"response", Json::object({{"output", file}})}})}})})}}),
             Json::object({{"role", "user"}, {"parts", text("what does step_3 do")}})})},
       {"generationConfig", Json::object({{"maxOutputTokens", 64}})}});
}

// The expansion loop serves no Gemini request, so its header leaves the
// lossy passes as they are without it: the bodies are elided, no tool is
// offered, and every body comes back from the store.
TEST_F(OptimizingProxy, OnGeminiTheExpandLoopHeaderLeavesCodeElisionOn) {
  const std::string file = numbered_python_file();
  const std::string body = brindlecoast::core::dumps(gemini_file_read_conversation(file));
  // The mode-cache header is in both variants, so the loop header is the only difference between
  // the two requests.
  const std::string lossy = "content-type: application/json\r\nx-pelmora-fidelity: lossy_code\r\nx-pelmora-mode-cache: 1\r\n";
  for (const std::string& headers : {lossy, lossy + "x-pelmora-expand-loop: 1\r\n"}) {
    const Reply reply = proxy.call("POST", "/v1beta/models/gemini-x:generateContent", headers, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The reply reports no expansion rounds, with or without the loop header.
    EXPECT_EQ(reply.headers.get("x-pelmora-expand-rounds"), "") << headers;
    const std::string sent = proxy.fake.requests().back().body;
    // The closing quote in the search text limits the match to places where the name ends a JSON
    // string, as it does in a tool definition.
    EXPECT_EQ(sent.find("pelmora_expand_code\""), std::string::npos) << headers;
    std::vector<std::string> texts;
    strings_of(forwarded(), texts);
    const auto skeleton = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
      return text.find("pelmora:body h=") != std::string::npos;
    });
    ASSERT_NE(skeleton, texts.end()) << "no body was elided with " << headers;
    const std::vector<std::string> handles = handles_in(*skeleton);
    // Rules out a marker whose handle the helper could not read, which would leave nothing to
    // restore.
    ASSERT_FALSE(handles.empty());
    brindlecoast::service::optimizer::code_elision::Table table;
    for (const auto& [handle, original] :
         brindlecoast::service::durable::of(proxy.app->context().store()).read_elisions("local", handles)) {
      table.push_back({handle, original, 0});
    }
    ASSERT_EQ(table.size(), handles.size());
    EXPECT_EQ(brindlecoast::service::optimizer::code_elision::recover(*skeleton, table), file) << headers;
  }
}

// Scripts a model that asks for a hidden body and then answers, and checks each side of the
// exchange: what the client gets, what the provider is sent and what the ledger records.
TEST_F(OptimizingProxy, TheExpansionLoopAnswersTheModelsCallFromTheStoreThroughTheRealRoute) {
  const std::string file = numbered_python_file();
  const Json body = file_read_conversation(file);
  const std::string headers = "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n"
                              "x-pelmora-fidelity: lossy_code\r\nx-pelmora-expand-loop: 1\r\n";
  // A first exchange (the fake's canned reply) shows which handles the
  // optimized body carries.
  ASSERT_EQ(proxy.call("POST", "/v1/messages", headers, brindlecoast::core::dumps(body)).status, 200);
  // The strings are gathered from the whole body. Their order is not that of the document, but any
  // handle will do, and the first one found is used.
  std::vector<std::string> texts;
  strings_of(forwarded(), texts);
  std::vector<std::string> handles;
  for (const std::string& text : texts) {
    for (const std::string& h : handles_in(text)) handles.push_back(h);
  }
  ASSERT_FALSE(handles.empty()) << "no body was elided";
  // The optimized request offers the expansion tool.
  const std::string first = proxy.fake.requests().back().body;
  EXPECT_NE(first.find("\"pelmora_expand_code\""), std::string::npos);
  // Each entry pairs a handle with its hidden text. The text is fetched here, before the scripted
  // exchange, to be compared later with what the proxy sends to the model.
  const auto stored = brindlecoast::service::durable::of(proxy.app->context().store()).read_elisions("local", {handles.front()});
  ASSERT_EQ(stored.size(), 1u);
  const std::string original = stored.front().second;

  // The model's first reply: a call of the expansion tool for one handle learnt from the first
  // exchange. The test sends the same body again and counts on that handle still being known.
  const Json call = Json::object(
      {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
       {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "pelmora_expand_code"},
                                              {"input", Json::object({{"handles", Json::array({Json(handles.front())})}})}})})},
       {"stop_reason", "tool_use"}, {"usage", Json::object({{"input_tokens", 40}, {"output_tokens", 5}})}});
  const Json answer = Json::object(
      {{"id", "msg_2"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
       {"content", Json::array({Json::object({{"type", "text"}, {"text", "step_3 scales values"}})})},
       {"stop_reason", "end_turn"}, {"usage", Json::object({{"input_tokens", 60}, {"output_tokens", 4}})}});
  // Scripted replies are used in order, so they are added only now, after the first exchange has
  // had the standard reply.
  proxy.fake.script(test_support::FakeReply::json(200, call));
  proxy.fake.script(test_support::FakeReply::json(200, answer));
  const std::size_t before = proxy.fake.requests().size();
  const Reply reply = proxy.call("POST", "/v1/messages", headers, brindlecoast::core::dumps(body));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Both upstream calls count as rounds: the one that asked for the body and the one that
  // answered.
  EXPECT_EQ(reply.headers.get("x-pelmora-expand-rounds"), "2");
  // The client sees only the final message, its usage figures included, and nothing of the tool
  // call in between.
  EXPECT_TRUE(brindlecoast::core::loads(reply.body).identical(answer)) << reply.body;
  const auto requests = proxy.fake.requests();
  ASSERT_EQ(requests.size(), before + 2);
  // The second upstream request answers the call with the exact text the
  // marker stands for.
  const Json second = brindlecoast::core::loads(requests.back().body);
  const JsonArray& messages = second.at("messages").as_array();
  ASSERT_GE(messages.size(), 2u);
  // The model's own turn is returned to it unchanged and the tool result follows as the last
  // message, because the Messages format wants the result directly after the call.
  EXPECT_TRUE(messages[messages.size() - 2].at("content").identical(call.at("content")));
  const Json& result = messages.back().at("content").as_array().front();
  EXPECT_EQ(result.at("type").as_string(), "tool_result");
  EXPECT_EQ(result.at("tool_use_id").as_string(), "toolu_1");
  // The result starts with the marker line, so the model can tell which hidden body the text
  // belongs to.
  EXPECT_EQ(result.at("content").as_string(), "# pelmora:body h=" + handles.front() + "\n" + original);
  // One request with two attempts, the request settled 200.
  const auto rows = proxy.rows("SELECT request, COUNT(*) AS n FROM attempts GROUP BY request HAVING COUNT(*) > 1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["n"].as_int(), 2);
  const auto settled =
      proxy.rows("SELECT status, state FROM requests WHERE id = '" + rows[0]["request"].as_text() + "'");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0]["status"].as_int(), 200);
  EXPECT_NE(settled[0]["state"].as_text(), "pending");
}

// Breaks the loop in its second round and checks that the client still gets a normal answer, and
// that the tokens reserved at the start cover all three upstream calls.
TEST_F(OptimizingProxy, ALoopRoundThatFailsFallsBackToTheOriginalWithinTheReservation) {
  const std::string file = numbered_python_file();
  const Json body = file_read_conversation(file);
  const std::string payload = brindlecoast::core::dumps(body);
  const std::string headers = "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n"
                              "x-pelmora-fidelity: lossy_code\r\n";
  // Finds the request's ledger row by the id in the reply header. A reply without a matching row
  // makes at() throw, which fails the test.
  auto reserved = [&](const Reply& reply) {
    const std::string id = reply.headers.get("x-pelmora-request-id");
    return proxy.rows("SELECT estimated_tokens AS n FROM requests WHERE id = '" + id + "'").at(0)["n"].as_int();
  };
  // The reservation of one attempt of this body, without the loop.
  const Reply plain = proxy.call("POST", "/v1/messages", headers, payload);
  ASSERT_EQ(plain.status, 200);
  const std::int64_t one_attempt = reserved(plain);
  // With a reservation of zero, the comparison with three attempts further down would prove
  // nothing.
  ASSERT_GT(one_attempt, 0);
  std::vector<std::string> texts;
  strings_of(forwarded(), texts);
  std::string handle;
  for (const std::string& text : texts) {
    if (const auto found = handles_in(text); !found.empty()) handle = found.front();
  }
  ASSERT_FALSE(handle.empty());
  // Round 0 asks for a body, round 1's connection resets: the client gets
  // the answer to its own request, sent as it came.
  const Json call = Json::object(
      {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
       {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "pelmora_expand_code"},
                                              {"input", Json::object({{"handles", Json::array({Json(handle)})}})}})})},
       {"stop_reason", "tool_use"}, {"usage", Json::object({{"input_tokens", 40}, {"output_tokens", 5}})}});
  // The reply has a valid body, but the connection is reset at byte 0, so the proxy has nothing to
  // use from this round.
  test_support::FakeReply reset = test_support::FakeReply::json(200, call);
  reset.reset_after = 0;
  const Json answer = Json::object(
      {{"id", "msg_2"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
       {"content", Json::array({Json::object({{"type", "text"}, {"text", "from the original"}})})},
       {"stop_reason", "end_turn"}, {"usage", Json::object({{"input_tokens", 900}, {"output_tokens", 4}})}});
  // Three replies for three upstream calls: the tool call, the broken round and the answer to the
  // fallback.
  proxy.fake.script(test_support::FakeReply::json(200, call));
  proxy.fake.script(reset);
  proxy.fake.script(test_support::FakeReply::json(200, answer));
  const std::size_t before = proxy.fake.requests().size();
  const Reply reply = proxy.call("POST", "/v1/messages", headers + "x-pelmora-expand-loop: 1\r\n", payload);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(brindlecoast::core::loads(reply.body).identical(answer)) << reply.body;
  // The rounds header is absent because the answer did not come from the loop.
  EXPECT_EQ(reply.headers.get("x-pelmora-expand-rounds"), "");
  const auto requests = proxy.fake.requests();
  ASSERT_EQ(requests.size(), before + 3);
  // The fallback carries the client's own body, with no markers, no added tool and no trace of the
  // failed rounds.
  EXPECT_TRUE(brindlecoast::core::loads(requests.back().body).identical(body));
  EXPECT_EQ(requests.back().body.find("pelmora_expand_code"), std::string::npos);
  // Three upstream requests, each covered by the request's reservation.
  EXPECT_GE(reserved(reply), 3 * one_attempt);
  // Settled (after the reply went out) with the fallback's status.
  const std::string query = "SELECT COUNT(*) AS n FROM requests WHERE status = 200 AND state <> 'pending' AND id = '" +
                            reply.headers.get("x-pelmora-request-id") + "'";
  // The row is polled because it may still be pending for a moment after the client has its reply.
  EXPECT_TRUE(Proxy::eventually([&] { return proxy.rows(query)[0]["n"].as_int() == 1; }));
}

// Shadow mode has to do the optimizing work and count it, yet send the provider the same body as
// passthrough does.
TEST_F(OptimizingProxy, ShadowForwardsWhatPassthroughForwards) {
  for (const Shape& shape : corpus()) {
    const std::string payload = brindlecoast::core::dumps(shape.body);
    proxy.call("POST", shape.path, shape.headers + "x-pelmora-mode: passthrough\r\n", payload);
    const Json passed = forwarded();
    // Taken after the passthrough request and before the shadow one, so any growth comes from the
    // shadow request alone.
    const std::int64_t blocks = proxy.stats().at("transformed_blocks").as_int();
    // The session header is sent only in shadow mode, and even so the two forwarded bodies must be
    // identical.
    proxy.call("POST", shape.path, shape.headers + "x-pelmora-mode: shadow\r\nx-pelmora-session: shadow\r\n", payload);
    EXPECT_TRUE(forwarded().identical(passed)) << shape.path;
    // The counter has to rise. Otherwise shadow could pass the comparison above by doing nothing
    // at all.
    EXPECT_GT(proxy.stats().at("transformed_blocks").as_int(), blocks) << shape.path;
    // With shaping, shadow differs only by the shaping block.
    proxy.call("POST", shape.path, shape.headers + "x-pelmora-mode: shadow\r\nx-pelmora-output-shaping: 3\r\n", payload);
    const std::string shaped = brindlecoast::core::dumps(forwarded());
    EXPECT_NE(shaped.find("pelmora_output_shaping"), std::string::npos) << shape.path;
  }
}

TEST_F(OptimizingProxy, StrangeSwitchValuesNeverFailTheServer) {
  const Shape shape = corpus().front();
  const std::string payload = brindlecoast::core::dumps(shape.body);
  // Far too many digits for any built-in integer type, so a header read as a number has to cope
  // with overflow.
  const std::string digits(5000, '7');
  // Bytes above 127 that do not form valid UTF-8, to reach code that copies a header value into
  // JSON or the database.
  const std::string latin1 = "caf\xe9\xff\xa0";
  // The last two names are headers of the providers themselves, which clients also send through
  // the proxy.
  const char* names[] = {"x-pelmora-mode",          "x-pelmora-fidelity",          "x-pelmora-profile",
                         "x-pelmora-session",       "x-pelmora-session-revision",  "x-pelmora-compaction",
                         "x-pelmora-output-shaping", "x-pelmora-defer-tools",      "x-pelmora-mode-cache",
                         "x-pelmora-instruction-dictionary", "x-pelmora-cold-history", "x-pelmora-context-references",
                         "x-pelmora-model-policy",  "anthropic-beta",              "chatgpt-account-id"};
  for (const char* name : names) {
    for (const std::string& value : {digits, latin1}) {
      // One strange header at a time, so a failure points to its name. The session header is
      // always added, which means that x-pelmora-session itself arrives twice.
      const Reply reply =
          proxy.call("POST", shape.path, shape.headers + name + ": " + value + "\r\nx-pelmora-session: odd\r\n", payload);
      // A refusal in the 400 range is as acceptable as a normal answer. Only a server error fails
      // the test.
      EXPECT_LT(reply.status, 500) << name << reply.body;
    }
  }
}

}  // namespace
