#pragma once
// The MCP core every tool server of ours is built on: JSON-RPC 2.0 over
// core::Json, tools declared by one parameter table, and two transports
// (standard input and output, one client per process; and a stateless
// streamable-HTTP endpoint that an application mounts).
//
// Methods: "initialize" (the client's protocol version when we speak it,
// else our newest), "notifications/initialized", "ping", "tools/list" (one
// page, registration order), "tools/call" and "notifications/cancelled";
// any other request is answered -32601, text that is not JSON -32700, a
// message that is not a JSON-RPC request -32600.
//
// A tool is a name, an exact description, its parameter table and the hints
// a caller is told of. The table gives both the input schema that
// "tools/list" shows and the strict binding of a call's arguments: a
// boolean is no number, the text "5" no number, 8000.0 no integer, a
// missing required argument is refused, an absent optional one takes its
// default, members the table does not name are ignored. A refused argument,
// like any failure the tool raises, ends that call as an error result
// ("isError") reading "Error executing tool NAME: MESSAGE", where a refusal
// (core::Refusal) gives its code as the message; the server keeps serving.
// A tool's result is an object (one text item holding its dumps, and the
// object as "structuredContent") or a text (one text item).
//
// Each call runs as a task on the server's one event loop; a tool that
// blocks hands its work to the loop's bounded worker pool (net::run_blocking)
// and awaits it. A call its client cancels is never answered.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/task.hpp"

namespace brindlecoast::service::mcp_core {

// The protocol versions we speak, newest first.
extern const std::vector<std::string_view> kProtocolVersions;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// ---- Parameters and binding --------------------------------------------------

enum class Kind {
  String,
  Integer,  // an exact integer within int64
  Number,   // any JSON number (never a boolean)
  Boolean,
  Object,
  StringList,  // an array of strings
  ObjectList,  // an array of objects
};

struct Param {
  std::string name;
  Kind kind;
  // Required when absent. A default of null also lets a caller pass null.
  std::optional<core::Json> default_value;

  static Param required(std::string name, Kind kind) { return {std::move(name), kind, std::nullopt}; }
  static Param optional(std::string name, Kind kind, core::Json value) {
    return {std::move(name), kind, std::move(value)};
  }
};

// The JSON Schema of a call's arguments: an object whose properties follow
// the table, with "default" for each optional parameter and "required"
// listing the others in table order.
core::Json input_schema(const std::vector<Param>& params);

// The call's arguments bound by the table: every parameter present, in
// table order (an absent optional one as its default). `arguments` may be
// absent (null: no arguments) or an object. Throws core::InvalidValue naming
// the offending argument.
core::JsonObject bind_arguments(const std::vector<Param>& params, const core::Json& arguments);
// The same, moving the given values into the result.
core::JsonObject bind_arguments(const std::vector<Param>& params, core::Json&& arguments);

// ---- Tools ---------------------------------------------------------------------

// The hints a tool declares; only those set are shown.
struct Annotations {
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;
};

// What a tool sees of the call besides its arguments.
struct CallContext {
  std::string_view tool;
  // The headers of the HTTP request that carried the call; empty on stdio.
  const net::Headers* headers = nullptr;
};

// A tool's result: an object or a text (anything else is a fault of the
// tool and reported as its failure).
using ToolResult = core::Json;
using AsyncTool = std::function<net::Task<ToolResult>(const core::JsonObject& args, const CallContext& context)>;
using SyncTool = std::function<ToolResult(const core::JsonObject& args, const CallContext& context)>;

struct Tool {
  std::string name;
  std::string description;
  std::vector<Param> params;
  Annotations annotations;
  AsyncTool run;
  // Set by sync_tool(): the call runs on the loop in message order, before
  // the next message is read.
  bool on_loop = false;
};

// A tool whose work runs on the event loop: it completes before the loop
// handles another message.
Tool sync_tool(std::string name, std::string description, std::vector<Param> params, Annotations annotations,
               SyncTool run);

// ---- The server ----------------------------------------------------------------

// Runs once before the first message is served and once after the last
// call has ended (the transport's end); either may be empty.
struct Lifespan {
  std::function<net::Task<void>()> start;
  std::function<net::Task<void>()> stop;
};

class Server {
 public:
  explicit Server(std::string name, std::optional<std::string> instructions = std::nullopt,
                  std::string version = "");

  // Registers a tool after those already there. Throws std::invalid_argument
  // for a name already registered or a tool without a body.
  void add(Tool tool);
  void set_lifespan(Lifespan lifespan) { lifespan_ = std::move(lifespan); }

  // Answers requests of `method` with `handler` instead of the built-in
  // answer (a relay serves "tools/list" and "tools/call" of another
  // server's tools this way, and "resources/list" and "resources/read",
  // which "initialize" then announces). The handler's result is the
  // request's; its RpcError is the request's error. Over stdio each such
  // request runs as a cancellable task of its own.
  using Method = std::function<net::Task<core::Json>(core::Json params)>;
  void set_method(std::string method, Method handler);
  bool has_method(std::string_view method) const noexcept;

  const std::string& name() const noexcept { return name_; }
  const std::vector<Tool>& tools() const noexcept { return tools_; }
  const Tool* find(std::string_view name) const noexcept;

  net::Task<void> start();
  net::Task<void> stop();

  // The answer to one parsed message: nothing for a notification or a
  // reply the client sent. A tool call runs to its end here; cancelling
  // the awaiting task cancels the call (and it is then not answered).
  net::Task<std::optional<core::Json>> handle(core::Json message, const net::Headers* headers = nullptr);

  // The "tools/list" result.
  core::Json list() const;
  // The "tools/call" result of `params`; throws RpcError for a call the
  // protocol refuses (no such tool, no name).
  net::Task<core::Json> call(core::Json params, const net::Headers* headers);

 private:
  std::string name_;
  std::optional<std::string> instructions_;
  std::string version_;
  std::vector<Tool> tools_;
  Lifespan lifespan_;
  std::vector<std::pair<std::string, Method>> methods_;
};

// A request the protocol refuses, answered as a JSON-RPC error.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// One message's text read as a JSON-RPC message: the value, or the -32700
// answer (id null) for text that is not strict JSON in UTF-8.
struct Parsed {
  std::optional<core::Json> message;
  std::optional<core::Json> error_reply;
};
Parsed parse_message(std::string_view bytes);

// The JSON-RPC error answer.
core::Json error_reply(const core::Json& id, int code, std::string_view message);

// The request's id when `message` is a request that is a tools/call (these
// run as tasks of their own and can be cancelled), else nothing.
std::optional<core::Json> call_id(const core::Json& message);

// The request's id and method when `message` is a request with a valid id.
std::optional<std::pair<core::Json, std::string>> request_of(const core::Json& message);

// The request id that a "notifications/cancelled" message names.
std::optional<core::Json> cancelled_id(const core::Json& message);

// ---- Standard input and output ----------------------------------------------

// Splits a byte stream into lines ("\n", a "\r" before it dropped). A line
// longer than `limit` bytes is skipped whole and reported as oversized;
// holds at most `limit` bytes of a line at once.
class LineReader {
 public:
  explicit LineReader(std::size_t limit) : limit_(limit) {}
  struct Item {
    std::string line;
    bool oversized = false;
  };
  // Feeds the next bytes; the lines they completed.
  std::vector<Item> feed(std::string_view bytes);
  // The end of input: a last line without "\n", if any.
  std::optional<Item> finish();

 private:
  std::size_t limit_;
  std::string partial_;
  bool skipping_ = false;
};

inline constexpr std::size_t kMaxStdioLine = 16 * 1024 * 1024;

struct StdioOptions {
  int input = 0;
  int output = 1;
  std::size_t line_limit = kMaxStdioLine;
  // Read lines waiting for the loop: once they hold this many bytes, reading
  // pauses until the loop has taken some (one line may pass it).
  std::size_t inbox_bytes = 32 * 1024 * 1024;
  std::size_t workers = 4;
  // SIGTERM, SIGHUP and SIGINT end the session like the end of input.
  bool handle_signals = true;
  // At the end of input, the calls still running are finished and answered
  // before the session ends, instead of being cancelled (a relay, whose
  // client may write its requests and close its end at once). A stop
  // signal or a broken output still cancels them.
  bool finish_calls_at_end = false;
};

// Serves one client over the descriptors: one JSON-RPC message per line,
// one answer per line, nothing else written to the output. At the end of
// input, a stop signal, or a broken output, running calls are cancelled,
// the lifespan ends and 0 is returned. An oversized line is skipped and
// answered -32700. Writes nothing but messages.
int serve_stdio(Server& server, const StdioOptions& options = {});

// ---- Streamable HTTP ------------------------------------------------------------

struct HttpOptions {
  std::size_t max_body = 4 * 1024 * 1024;
};

// The stateless streamable-HTTP endpoint at the path "/" of its mount (the
// request's "path" parameter, else its path): each POST carries one message
// and is answered with one JSON body, 202 without a body for a
// notification; GET and DELETE are 405. The body is counted as it arrives
// and a body over the limit answered 413 before anything is parsed.
net::Handler http_endpoint(std::shared_ptr<Server> server, HttpOptions options = {});

}  // namespace brindlecoast::service::mcp_core
