/*
 * Exercises the server below any transport: parsed messages go straight into handle(), and the
 * replies are compared as exact text. A fixture with one tool per outcome (object, text, thrown
 * error, wrong result type, endless wait) feeds the tests, and small helpers run each message on a
 * fresh event loop. Protocol errors and tool failures are kept apart throughout: the former become
 * JSON-RPC errors, the latter ordinary results with isError set. Method handlers that replace
 * built-in answers are covered last.
 */
#include <gtest/gtest.h>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/mcp_core.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"

namespace {

using brindlecoast::core::Json;
using namespace brindlecoast::service::mcp_core;
namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
using namespace std::chrono_literals;

// A server with one tool of each result kind.
std::shared_ptr<Server> fixture() {
  // Name, instructions and version all reappear in the initialize reply, so the expected texts
  // there depend on these three values.
  auto server = std::make_shared<Server>("Fixture", std::string("Use it."), "1.2.3");
  server->add(sync_tool("echo", "Gives its arguments back.", {Param::required("text", Kind::String)},
                        Annotations{.read_only = true},
                        [](const core::JsonObject& args, const CallContext&) -> ToolResult {
                          return Json::object({{"text", args.at("text")}, {"note", "é"}});
                        }));
  // The headers pointer is null when a message comes without a carrying request, so the tool tests
  // it before use.
  server->add(sync_tool("say", "A text.", {}, {}, [](const core::JsonObject&, const CallContext& context) -> ToolResult {
    return Json(context.headers ? context.headers->get("x-who") : std::string("nobody"));
  }));
  server->add(sync_tool("fail", "Fails.", {Param::optional("refuse", Kind::Boolean, false)}, {},
                        [](const core::JsonObject& args, const CallContext&) -> ToolResult {
                          // The lookup of "refuse" cannot miss: binding fills in the default false
                          // when the caller leaves it out. The two throws cover a refusal and a
                          // plain invalid value, both of which must end as tool errors.
                          if (args.at("refuse").as_bool()) throw core::Refusal(brindlecoast::service::storage::kernel::refusals::tenant_inactive);
                          throw core::InvalidValue("no such thing");
                        }));
  server->add(sync_tool("odd", "Returns a number.", {}, {},
                        [](const core::JsonObject&, const CallContext&) -> ToolResult { return Json(5); }));
  // An hour is far longer than a test runs, so this call ends only by being cancelled.
  server->add(Tool{"wait", "Waits.", {}, {}, [](const core::JsonObject&, const CallContext&) -> net::Task<ToolResult> {
                     co_await net::sleep_for(1h);
                     co_return Json("late");
                   }});
  return server;
}

// The message is parsed before handle() sees it, so malformed JSON would throw here instead of
// giving a reply; such input is tested through parse_message. An empty result means that the
// server gives no answer.
std::optional<Json> answer(Server& server, const std::string& message, const net::Headers* headers = nullptr) {
  net::EventLoop loop(1);
  std::optional<Json> out;
  loop.run([&]() -> net::Task<void> { out = co_await server.handle(core::strict_loads(message), headers); }());
  return out;
}

std::string answer_text(Server& server, const std::string& message) {
  std::optional<Json> out = answer(server, message);
  // "(none)" is not JSON, so no dumped reply can be mistaken for it.
  return out ? core::dumps(*out) : "(none)";
}

// Both strings are spliced in unescaped, so arguments must be valid JSON text and the tool name
// must need no escaping.
std::string call_text(const std::string& tool, const std::string& arguments) {
  auto server = fixture();
  return answer_text(*server, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                                  R"(","arguments":)" + arguments + "}}");
}

TEST(McpServer, AnswersTheProtocolMethods) {
  auto server = fixture();
  // A supported protocol version is echoed, while 1999-01-01 is answered with 2025-11-25.
  // Notifications, and a message with an id but a result in place of a method, get no reply. In an
  // invalid request a usable id is kept (5 stays 5), but an array as id, or a whole batch, is
  // answered with id null.
  const struct {
    const char* message;
    const char* reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},)"
       R"("serverInfo":{"name":"Fixture","version":"1.2.3"},"instructions":"Use it."}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},)"
       R"("serverInfo":{"name":"Fixture","version":"1.2.3"},"instructions":"Use it."}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "(none)"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", "(none)"},
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", "(none)"},
      {R"({"id":5,"method":"ping"})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"([{"jsonrpc":"2.0","id":6,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params: a tool name is required"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(*server, c.message), c.reply) << c.message;
}

TEST(McpServer, ListsToolsInRegistrationOrderWithOnlyTheirHints) {
  auto server = fixture();
  // The cursor has no effect: all five tools come at once, and no nextCursor promises more.
  Json listed = *answer(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
  const Json& tools = listed.at("result").at("tools");
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(listed.at("result").find("nextCursor"), nullptr);
  EXPECT_EQ(tools.at(0).at("name").as_string(), "echo");
  EXPECT_EQ(tools.at(4).at("name").as_string(), "wait");
  // Hints that were not set are left out instead of being sent as false, and a tool with no hints
  // has no annotations member at all.
  EXPECT_EQ(core::dumps(tools.at(0).at("annotations")), R"({"readOnlyHint":true})");
  EXPECT_EQ(tools.at(1).find("annotations"), nullptr);
  EXPECT_EQ(core::dumps(tools.at(0).at("inputSchema")),
            R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
  // A second tool under a taken name is refused at registration.
  EXPECT_THROW(server->add(sync_tool("echo", "again", {}, {}, [](const core::JsonObject&, const CallContext&) {
                 return Json("x");
               })),
               std::invalid_argument);
}

TEST(McpServer, GivesEveryToolOutcomeOneResultForm) {
  // An object result is given twice, as escaped JSON text and as structuredContent; a text result
  // has only the text. Bad arguments are reported like errors thrown by the tool, with isError
  // true, whereas an unknown tool name is a JSON-RPC error.
  const struct {
    const char* tool;
    const char* arguments;
    const char* result;
  } cases[] = {
      {"echo", R"({"text":"a\"b","other":1})",
       R"({"content":[{"type":"text","text":"{\"text\":\"a\\\"b\",\"note\":\"é\"}"}],)"
       R"("structuredContent":{"text":"a\"b","note":"é"},"isError":false})"},
      {"say", "{}", R"({"content":[{"type":"text","text":"nobody"}],"isError":false})"},
      {"fail", "{}", R"({"content":[{"type":"text","text":"Error executing tool fail: no such thing"}],"isError":true})"},
      {"fail", R"({"refuse":true})",
       R"({"content":[{"type":"text","text":"Error executing tool fail: tenant_inactive"}],"isError":true})"},
      {"echo", R"({"text":5})",
       R"({"content":[{"type":"text","text":"Error executing tool echo: Invalid argument 'text': expected string"}],"isError":true})"},
      {"echo", "{}",
       R"({"content":[{"type":"text","text":"Error executing tool echo: Missing required argument 'text'"}],"isError":true})"},
      {"odd", "{}",
       R"({"content":[{"type":"text","text":"Error executing tool odd: the tool returned neither an object nor a text"}],"isError":true})"},
  };
  for (const auto& c : cases) {
    const std::string reply = call_text(c.tool, c.arguments);
    // The result is wrapped with id 7, the id that call_text puts in each call.
    EXPECT_EQ(reply, std::string(R"({"jsonrpc":"2.0","id":7,"result":)") + c.result + "}") << c.tool << c.arguments;
  }
}

TEST(McpServer, HandsTheCarryingRequestsHeadersToTheTool) {
  auto server = fixture();
  net::Headers headers{{"x-who", "me"}};
  // The same tool answers "nobody" when no headers are passed.
  Json reply = *answer(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"say"}})", &headers);
  EXPECT_EQ(reply.at("result").at("content").at(0).at("text").as_string(), "me");
}

TEST(McpServer, ACancelledCallIsNotAnswered) {
  auto server = fixture();
  net::EventLoop loop(1);
  bool answered = false;
  bool cancelled = false;
  // The source and both closures live in this coroutine's frame, which stays suspended in
  // source.run until the cancel ends the call.
  loop.run([&]() -> net::Task<void> {
    net::CancelSource source;
    auto call = [&]() -> net::Task<void> {
      auto reply = co_await server->handle(
          core::strict_loads(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})"));
      // Reached only if handle() returns. A cancelled call must unwind past this line, even if the
      // server had a reply to give.
      answered = reply.has_value();
    };
    auto stop = [&]() -> net::Task<void> {
      co_await net::sleep_for(20ms);
      source.cancel();
    };
    // The canceller has to be spawned before source.run is awaited, since this coroutine does
    // nothing more until the call ends.
    net::spawn(co_await net::current_executor(), stop(), [](std::exception_ptr) {});
    try {
      co_await source.run(call());
    } catch (...) {
      // Catching everything is not enough: any other exception leaves the flag false and fails the
      // test.
      cancelled = net::is_cancellation(std::current_exception());
    }
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(answered);
}

TEST(McpServer, ReadsOnlyStrictJsonInUtf8) {
  // In turn: cut short, a duplicate key, a byte that is not UTF-8, a literal that JSON lacks, and
  // no text at all. Each gets the same reply, with id null because no id could be read.
  for (const std::string& bad : {std::string("{"), std::string(R"({"a":1,"a":2})"), std::string("{\"a\":\"\xff\"}"),
                                std::string("NaN"), std::string("")}) {
    Parsed parsed = parse_message(bad);
    ASSERT_TRUE(parsed.error_reply.has_value()) << bad;
    EXPECT_EQ(core::dumps(*parsed.error_reply),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
  EXPECT_TRUE(parse_message(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").message.has_value());
}

}  // namespace

namespace {

// A method handler takes the place of the built-in answer, and resources
// handlers make initialize announce resources.
TEST(McpServer, MethodHandlersAnswerInsteadOfTheBuiltIns) {
  auto server = fixture();
  // The fixture still has five tools, so the empty list shows that the handler's value replaced
  // the built-in one. Returning the params shows that they are passed on, and the server adds the
  // envelope around them.
  server->set_method("tools/list", [](Json params) -> net::Task<Json> {
    co_return Json::object({{"tools", Json::array()}, {"asked", params}});
  });
  server->set_method("resources/list", [](Json) -> net::Task<Json> {
    // The code and message of an RpcError reach the client as they are, unlike errors thrown by a
    // tool. The co_return after it is never reached but makes the lambda a coroutine, so the throw
    // happens inside the task and not in the call that creates it.
    throw RpcError(-32002, "remote refused");
    co_return Json();
  });
  EXPECT_EQ(answer_text(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[],"asked":{"cursor":"c"}}})");
  EXPECT_EQ(answer_text(*server, R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"remote refused"}})");
  const std::string hello = answer_text(*server, R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})");
  // The resources entry comes from the handler set above; without handlers, initialize announces
  // tools only.
  EXPECT_NE(hello.find(R"("capabilities":{"tools":{"listChanged":false},"resources":{"listChanged":false}})"),
            std::string::npos)
      << hello;
}

}  // namespace
