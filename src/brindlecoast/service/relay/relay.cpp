/*
 * Forwards a small set of MCP methods from a local stdio server to one remote session. The command
 * line settles the key and passes it with the URL to the relay, which builds one shared remote
 * state and registers handlers that use it. The server's start hook opens that state and its stop
 * hook closes it, so handlers find a session only between the two. Remote failures come back as
 * protocol errors, except in tool calls, where they become error results. Failures that end the
 * run are printed and turned into the exit status.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <system_error>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/service/cli_parser.hpp"
#include "brindlecoast/service/mcp_client.hpp"
#include "brindlecoast/service/relay.hpp"
#include "brindlecoast/service/sdk.hpp"
#include "brindlecoast/service/version.hpp"

namespace brindlecoast::service::relay {

using core::Json;
using core::JsonObject;
using net::Task;

namespace {

constexpr std::size_t kMaxKeyFile = 64 * 1024;
// Used both for the four HTTP client limits and for the session's own timeout.
constexpr auto kTimeout = std::chrono::seconds(120);
const char* const kPrivate = "API key file must be private to its owner";

// The remote session and its HTTP client, opened by the local server's
// start and closed by its stop, on the loop that serves.
struct Remote {
  std::string url;
  std::string key;
  std::unique_ptr<net::HttpClient> http;
  std::unique_ptr<mcp_client::Client> session;

  // Builds the HTTP client on the executor of the loop that awaits this, so it must run on the
  // loop that serves. The session is built from a reference to that client, so the client has to
  // exist first and outlive it.
  Task<void> open() {
    net::ClientOptions options;
    options.connect_timeout = kTimeout;
    options.read_timeout = kTimeout;
    options.write_timeout = kTimeout;
    options.pool_timeout = kTimeout;
    const net::Executor executor = co_await net::current_executor();
    http = std::make_unique<net::HttpClient>(executor, options);
    mcp_client::Options o;
    o.url = url;
    o.headers.add("x-pelmora-key", key);
    o.timeout = kTimeout;
    o.client_name = "pelmora-relay";
    o.client_version = std::string(VERSION);
    session = std::make_unique<mcp_client::Client>(*http, std::move(o));
    // The failure is kept and handled after the try block because C++ does not allow co_await
    // inside a catch handler, and the clean-up has to await.
    std::exception_ptr failure;
    try {
      co_await session->initialize();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await close();
      std::rethrow_exception(failure);
    }
  }

  // Closes the session before the client it refers to. Both pointers end up null, so another call
  // after a completed one does nothing, and it also copes with a state that was never opened.
  Task<void> close() {
    if (session) co_await session->close();
    session.reset();
    if (http) http->close();
    http.reset();
  }

  // Handlers fetch the session through this on each request, so one that runs before the start or
  // after the stop gets a protocol error instead of dereferencing null.
  mcp_client::Client& live() const {
    if (!session) throw mcp_core::RpcError(-32603, "The remote MCP session is closed");
    return *session;
  }
};

std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A remote failure as the local protocol error: the remote's own code and
// message when it answered with one.
[[noreturn]] void local_error(const std::exception_ptr& failure) {
  // The specific handlers come before the general one, which would otherwise replace their codes.
  // A remote error with code -32602 keeps -32602, while a plain exception such as a failed read
  // becomes -32603, the JSON-RPC internal error. Something not derived from std::exception passes
  // through unchanged.
  try {
    std::rethrow_exception(failure);
  } catch (const mcp_client::RpcError& error) {
    throw mcp_core::RpcError(error.code(), error.what());
  } catch (const mcp_core::RpcError&) {
    throw;
  } catch (const std::exception& error) {
    throw mcp_core::RpcError(-32603, error.what());
  }
}

// One request over the remote session; its failure as the local error.
Task<Json> forwarded(std::shared_ptr<Remote> remote, std::string_view method, Json params) {
  try {
    co_return co_await remote->live().request(method, std::move(params));
  } catch (...) {
    local_error(std::current_exception());
  }
}

// A result that is not an object, or that lacks the name, yields an empty array, so the local
// reply still has its list. A member that is present is returned as it stands, whatever its kind.
Json member(const Json& result, std::string_view name) {
  const Json* value = result.is_object() ? result.find(name) : nullptr;
  return value != nullptr ? *value : Json::array();
}

// Each handler is a coroutine lambda, whose capture lives in the closure and not in the coroutine
// frame, so the closures must stay alive until their running calls finish.
void install(mcp_core::Server& server, const std::shared_ptr<Remote>& remote) {
  server.set_method("tools/list", [remote](Json) -> Task<Json> {
    core::JsonArray tools;
    try {
      tools = co_await remote->live().list_tools(kCatalogPages);
    } catch (...) {
      local_error(std::current_exception());
    }
    co_return Json::object({{"tools", Json(std::move(tools))}});
  });
  server.set_method("tools/call", [remote](Json params) -> Task<Json> {
    // Only the name and the arguments are passed on; other members of the request are dropped. A
    // missing one is left out rather than sent as null, so the remote judges the incomplete call.
    JsonObject call;
    if (params.is_object()) {
      if (const Json* name = params.find("name")) call.set("name", *name);
      if (const Json* arguments = params.find("arguments")) call.set("arguments", *arguments);
    }
    std::exception_ptr failure;
    Json result;
    try {
      result = co_await remote->live().request("tools/call", Json(std::move(call)));
    } catch (...) {
      failure = std::current_exception();
    }
    // Cancellation has to keep travelling as an exception; turned into an error result, it would
    // look like a tool that ran and failed.
    if (failure && net::is_cancellation(failure)) std::rethrow_exception(failure);
    if (failure) {
      // A failed call is the call's error result, not a protocol error.
      co_return Json::object(
          {{"content", Json::array({Json::object({{"type", "text"}, {"text", Json(message_of(failure))}})})},
           {"isError", true}});
    }
    co_return result;
  });
  server.set_method("resources/list", [remote](Json) -> Task<Json> {
    const Json result = co_await forwarded(remote, "resources/list", Json::object());
    co_return Json::object({{"resources", member(result, "resources")}});
  });
  server.set_method("resources/read", [remote](Json params) -> Task<Json> {
    JsonObject read;
    if (params.is_object()) {
      if (const Json* uri = params.find("uri")) read.set("uri", *uri);
    }
    const Json result = co_await forwarded(remote, "resources/read", Json(std::move(read)));
    co_return Json::object({{"contents", member(result, "contents")}});
  });
}

}  // namespace

// The size limit applies to the raw bytes, before trimming: 65536 bytes pass and 65537 are
// refused. An empty or blank file gives an empty string, which the caller must handle.
std::string read_key_file(const std::string& path) {
  // One open, never through a link, and the checks on what it opened: a
  // file swapped between a check and an open cannot slip through.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) throw core::InvalidValue(kPrivate);
    throw std::system_error(errno, std::generic_category(), path);
  }
  core::Descriptor file(fd);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw std::system_error(errno, std::generic_category(), path);
  // Mode 0600 gives 0 under the mask and passes; 0640 leaves 040 and is refused. This precedes the
  // directory test, so a directory with mode 0755 is reported as not private and one with 0700 as
  // a directory.
  if ((status.st_mode & 077) != 0) throw core::InvalidValue(kPrivate);
  if (S_ISDIR(status.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path);
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // A read interrupted by a signal has delivered nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), path);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxKeyFile) throw core::InvalidValue("API key file is too large");
  }
  return std::string(core::pychars::strip(text));
}

std::string endpoint(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/mcp/";
}

void relay(const std::string& url, const std::string& key, const Options& options) {
  // The origin check, before anything is opened or sent.
  sdk::checked_origin(url);
  // Shared between the handlers and both lifespan hooks, so it lives as long as the last of them.
  auto remote = std::make_shared<Remote>();
  remote->url = endpoint(url);
  remote->key = key;
  mcp_core::Server server("Pelmora");
  install(server, remote);
  server.set_lifespan(mcp_core::Lifespan{.start = [remote] { return remote->open(); },
                                         .stop = [remote] { return remote->close(); }});
  mcp_core::serve_stdio(server, options.stdio);
}

int main(const std::string& prog, const std::vector<std::string>& args, const char* env_key, std::ostream& out,
         std::ostream& err, const Options& options) {
  cli::Parser parser(cli::ParserSpec{
      .prog = prog,
      .description = "Authenticated stdio-to-remote MCP relay for desktop clients.",
      .options = {cli::OptionSpec{.names = {"--url"}, .help = "the hosted service's MCP endpoint (required)"},
                  cli::OptionSpec{.names = {"--key-file"},
                                  .help = "file holding the API key (default: the environment's PELMORA_API_KEY)"}},
      .example = prog + " --url https://pelmora.example/mcp --key-file ~/.config/pelmora/key"});
  auto outcome = parser.parse(args);
  if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) {
    out << exit->out;
    err << exit->err;
    return exit->status;
  }
  const cli::ParsedArgs& parsed = std::get<cli::ParsedArgs>(outcome);
  const std::optional<std::string>& url = parsed.get("url");
  // The parser is not told that the option is required, so its absence is caught here, before the
  // key is looked at, and counts as a usage error.
  if (!url) {
    err << parser.error("the following arguments are required: --url").err;
    return 2;
  }
  try {
    std::string key = env_key ? env_key : "";
    // An empty file name counts as none given. A named file replaces the environment's key even
    // when its contents trim to nothing, so a blank file leads to the refusal below, not back to
    // the environment.
    if (const std::optional<std::string>& file = parsed.get("key_file"); file && !file->empty()) {
      key = read_key_file(*file);
    }
    if (key.empty()) throw core::InvalidValue("Configure PELMORA_API_KEY or --key-file");
    out.flush();
    err.flush();
    relay(*url, key, options);
  } catch (const std::exception& failure) {
    err << prog << ": " << failure.what() << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace brindlecoast::service::relay
