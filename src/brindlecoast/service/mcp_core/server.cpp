/*
 * Holds the protocol side that the transports share: it parses a message, sorts requests from
 * notifications, and answers with a table of tools and a table of extra methods. A transport calls
 * parse_message first and gives the resulting object to handle, which picks a handler by method
 * name and passes tools/call on to call. An empty optional from handle means that nothing is to be
 * sent. Refusals of the protocol travel as RpcError and become JSON-RPC errors, while the failures
 * of a tool become ordinary results marked as errors. Tools and methods are looked up in plain
 * vectors, by pointers into them, so registration belongs before serving.
 */
#include <stdexcept>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/mcp_core.hpp"

namespace brindlecoast::service::mcp_core {

using core::Json;
using core::JsonObject;

// Ours are the versions the clients we are tested with speak.
const std::vector<std::string_view> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
                                                         "2024-10-07"};

namespace {

// A hint that was never set is left out rather than sent as false, so a client can tell the two
// apart. With none set the object is empty, and list() then drops it.
Json annotations_json(const Annotations& a) {
  JsonObject out;
  if (a.read_only) out.set("readOnlyHint", *a.read_only);
  if (a.destructive) out.set("destructiveHint", *a.destructive);
  if (a.idempotent) out.set("idempotentHint", *a.idempotent);
  if (a.open_world) out.set("openWorldHint", *a.open_world);
  return Json(std::move(out));
}

// Results are built member by member: an initializer list copies its
// values, and a result may hold a megabyte of text twice.
Json text_content(std::string text) {
  JsonObject item;
  item.set("type", "text");
  item.set("text", Json(std::move(text)));
  core::JsonArray content;
  content.emplace_back(std::move(item));
  return Json(std::move(content));
}

// The failure travels inside a successful JSON-RPC reply, flagged by isError, so the client gets
// it as the outcome of the call and not as a protocol error.
Json tool_error(std::string_view tool, std::string_view message) {
  return Json::object({{"content", text_content("Error executing tool " + std::string(tool) + ": " + std::string(message))},
                       {"isError", true}});
}

// The call result of what a tool returned.
Json result_of(std::string_view tool, ToolResult value) {
  JsonObject result;
  if (value.is_string()) {
    result.set("content", text_content(std::move(value.as_string())));
    result.set("isError", false);
    return Json(std::move(result));
  }
  if (value.is_object()) {
    // The text form must be made before the next line moves the value away; the same object is
    // sent both as text and as structured content.
    result.set("content", text_content(core::dumps(value)));
    result.set("structuredContent", std::move(value));
    result.set("isError", false);
    return Json(std::move(result));
  }
  return tool_error(tool, "the tool returned neither an object nor a text");
}

// Rethrowing is the way to reach the exception behind the pointer. `error` must not be null;
// call() asks only after it has caught something.
std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Null does not pass, although error_reply sends a null id when the request's own is unusable.
bool valid_id(const Json& id) { return id.is_string() || id.is_integer() || id.is_json_number() || id.is_double(); }

Json reply(const Json& id, Json result) {
  JsonObject out;
  out.set("jsonrpc", "2.0");
  out.set("id", id);
  out.set("result", std::move(result));
  return Json(std::move(out));
}

// The handler set for `name`, else null.
const Server::Method* method_named(const std::vector<std::pair<std::string, Server::Method>>& methods,
                                   std::string_view name) noexcept {
  for (const auto& [known, handler] : methods) {
    // The pointer leads into the vector's own storage, so adding a method later may leave it
    // dangling.
    if (known == name) return &handler;
  }
  return nullptr;
}

}  // namespace

// Callers pass a null id when the request could not be read or its id is not valid; otherwise the
// id is echoed so the client can match the error to its request.
Json error_reply(const Json& id, int code, std::string_view message) {
  return Json::object({{"jsonrpc", "2.0"},
                       {"id", id},
                       {"error", Json::object({{"code", code}, {"message", Json(std::string(message))}})}});
}

// Sets exactly one of the two members: `message` for valid UTF-8 that parses strictly,
// `error_reply` otherwise. Bad encoding and bad JSON give the same reply, with a null id because
// none could be read.
Parsed parse_message(std::string_view bytes) {
  Parsed parsed;
  std::optional<std::string> text = core::text::decode_utf8(bytes);
  if (text) {
    try {
      parsed.message = core::strict_loads(*text);
      return parsed;
    } catch (const core::Error&) {
    }
  }
  parsed.error_reply = error_reply(nullptr, kParseError, "Parse error");
  return parsed;
}

// Gives the id only for a tools/call that expects an answer. A message without an id is a
// notification and gives nothing, as does one whose id is not valid. The jsonrpc member is not
// looked at here; handle() checks it.
std::optional<Json> call_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const Json* method = message.find("method");
  const Json* id = message.find("id");
  if (method == nullptr || id == nullptr || !method->is_string() || method->as_string() != "tools/call") return std::nullopt;
  if (!valid_id(*id)) return std::nullopt;
  return *id;
}

// Works like call_id for whatever method is named, and returns that name too, so a transport can
// choose how to run the request before handle() sees it.
std::optional<std::pair<Json, std::string>> request_of(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const Json* method = message.find("method");
  const Json* id = message.find("id");
  if (method == nullptr || id == nullptr || !method->is_string() || !valid_id(*id)) return std::nullopt;
  return std::pair<Json, std::string>(*id, method->as_string());
}

// The id returned is the one in params, naming the request to cancel. A message with an id of its
// own is a request and not a notification, so it gives nothing here.
std::optional<Json> cancelled_id(const Json& message) {
  if (!message.is_object() || message.find("id") != nullptr) return std::nullopt;
  const Json* method = message.find("method");
  if (method == nullptr || !method->is_string() || method->as_string() != "notifications/cancelled") return std::nullopt;
  const Json* params = message.find("params");
  if (params == nullptr || !params->is_object()) return std::nullopt;
  const Json* id = params->find("requestId");
  if (id == nullptr || !valid_id(*id)) return std::nullopt;
  return *id;
}

Server::Server(std::string name, std::optional<std::string> instructions, std::string version)
    : name_(std::move(name)), instructions_(std::move(instructions)), version_(std::move(version)) {}

void Server::add(Tool tool) {
  if (!tool.run) throw std::invalid_argument("a tool needs a body");
  // Names must be unique because find() returns the first match. Tools keep the order in which
  // they were added, and list() shows them in it.
  if (find(tool.name) != nullptr) throw std::invalid_argument("tool registered twice: " + tool.name);
  tools_.push_back(std::move(tool));
}

// A second handler for the same name replaces the first, where add() would throw. A handler set
// for a built-in name such as "ping" takes its place, since handle() looks here first.
void Server::set_method(std::string method, Method handler) {
  if (!handler) throw std::invalid_argument("a method needs a handler");
  for (auto& [name, existing] : methods_) {
    if (name == method) {
      existing = std::move(handler);
      return;
    }
  }
  methods_.emplace_back(std::move(method), std::move(handler));
}

bool Server::has_method(std::string_view method) const noexcept { return method_named(methods_, method) != nullptr; }

const Tool* Server::find(std::string_view name) const noexcept {
  for (const Tool& tool : tools_) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

net::Task<void> Server::start() {
  if (lifespan_.start) co_await lifespan_.start();
}

net::Task<void> Server::stop() {
  if (lifespan_.stop) co_await lifespan_.stop();
}

Json Server::list() const {
  core::JsonArray tools;
  tools.reserve(tools_.size());
  for (const Tool& tool : tools_) {
    JsonObject entry{{"name", Json(tool.name)},
                     {"description", Json(tool.description)},
                     {"inputSchema", input_schema(tool.params)}};
    Json hints = annotations_json(tool.annotations);
    if (hints.size() != 0) entry.set("annotations", std::move(hints));
    tools.emplace_back(std::move(entry));
  }
  return Json::object({{"tools", Json(std::move(tools))}});
}

// Fails in two ways. Malformed params or an unknown tool throw RpcError, which handle() turns into
// a JSON-RPC error; refused arguments and a failing tool body come back as a result with isError
// set.
net::Task<Json> Server::call(Json params, const net::Headers* headers) {
  if (!params.is_object()) throw RpcError(kInvalidParams, "Invalid params");
  const Json* name = params.find("name");
  if (name == nullptr || !name->is_string()) throw RpcError(kInvalidParams, "Invalid params: a tool name is required");
  const Tool* tool = find(name->as_string());
  if (tool == nullptr) throw RpcError(kInvalidParams, "Unknown tool: " + name->as_string());
  Json* given = params.as_object().find("arguments");
  JsonObject args;
  try {
    // Missing arguments become null, which binds like an empty object. Given ones are moved out of
    // params, so a large text is not copied on its way to the tool.
    args = bind_arguments(tool->params, given == nullptr ? Json() : std::move(*given));
  } catch (const core::InvalidValue& refusal) {
    co_return tool_error(tool->name, refusal.what());
  }
  CallContext context{tool->name, headers};
  std::exception_ptr failure;
  std::optional<ToolResult> value;
  try {
    value.emplace(co_await tool->run(args, context));
  } catch (...) {
    // Everything is caught here, cancellation included; the checks below separate the two.
    failure = std::current_exception();
  }
  // A cancelled call is not answered: its cancellation goes on to the caller.
  if (failure && net::is_cancellation(failure)) std::rethrow_exception(failure);
  if (failure) co_return tool_error(tool->name, failure_text(failure));
  // Building the result can throw as well, and that too is reported as a failure of this tool.
  try {
    co_return result_of(tool->name, std::move(*value));
  } catch (const std::exception& broken) {
    co_return tool_error(tool->name, broken.what());
  }
}

// Returns nothing for messages that must not be answered: notifications and the client's own
// replies. For the rest it gives one reply, unless an exception other than RpcError passes through
// to the caller.
net::Task<std::optional<Json>> Server::handle(Json message, const net::Headers* headers) {
  if (!message.is_object()) co_return error_reply(nullptr, kInvalidRequest, "Invalid Request");
  const Json* method = message.find("method");
  const Json* id = message.find("id");
  if (method == nullptr) {
    // A reply of the client's (we send no requests), or nothing we know.
    if (id != nullptr && (message.find("result") != nullptr || message.find("error") != nullptr)) co_return std::nullopt;
    co_return error_reply(id != nullptr && valid_id(*id) ? *id : Json(), kInvalidRequest, "Invalid Request");
  }
  const Json* version = message.find("jsonrpc");
  const bool well_formed = version != nullptr && version->is_string() && version->as_string() == "2.0" &&
                           method->is_string() && (id == nullptr || valid_id(*id));
  if (!well_formed) {
    // Without an id there is no request to answer, so even a malformed message is dropped in
    // silence.
    if (id == nullptr) co_return std::nullopt;
    co_return error_reply(valid_id(*id) ? *id : Json(), kInvalidRequest, "Invalid Request");
  }
  // Notifications need no answer; cancellation is the transport's.
  if (id == nullptr) co_return std::nullopt;
  // `name` and `id` refer into `message`, which therefore has to stay alive across the awaits
  // below. Only its params member is moved out, so both remain valid.
  const std::string& name = method->as_string();
  Json* given = message.as_object().find("params");
  Json params = given == nullptr ? Json::object() : std::move(*given);
  std::optional<Json> result;
  std::optional<Json> refused;
  const Method* custom = method_named(methods_, name);
  try {
    if (custom != nullptr) {
      result.emplace(co_await (*custom)(std::move(params)));
    } else if (name == "initialize") {
      std::string_view version_asked;
      if (params.is_object()) {
        if (const Json* asked = params.find("protocolVersion"); asked != nullptr && asked->is_string()) {
          version_asked = asked->as_string();
        }
      }
      // A known version is echoed and the first in the list is offered otherwise: a client asking
      // for "2025-03-26" gets that, one asking for an unlisted version, or for none, gets
      // "2025-11-25".
      std::string_view chosen = kProtocolVersions.front();
      for (std::string_view known : kProtocolVersions) {
        if (known == version_asked) chosen = known;
      }
      JsonObject capabilities{{"tools", Json::object({{"listChanged", false}})}};
      // Resources are announced only when a handler for listing them is set, so it must be
      // registered before a client initializes.
      if (has_method("resources/list")) capabilities.set("resources", Json::object({{"listChanged", false}}));
      JsonObject out{{"protocolVersion", Json(chosen)},
                     {"capabilities", Json(std::move(capabilities))},
                     {"serverInfo", Json::object({{"name", Json(name_)}, {"version", Json(version_)}})}};
      if (instructions_) out.set("instructions", Json(*instructions_));
      result.emplace(Json(std::move(out)));
    } else if (name == "ping") {
      result.emplace(Json::object());
    } else if (name == "tools/list") {
      result.emplace(list());
    } else if (name == "tools/call") {
      result.emplace(co_await call(std::move(params), headers));
    } else {
      refused.emplace(error_reply(*id, kMethodNotFound, "Method not found"));
    }
  } catch (const RpcError& error) {
    // Only RpcError is turned into a reply here. Either `refused` or `result` is set once the try
    // block is left normally.
    refused.emplace(error_reply(*id, error.code(), error.what()));
  }
  if (refused) co_return std::move(*refused);
  co_return reply(*id, std::move(*result));
}

}  // namespace brindlecoast::service::mcp_core
