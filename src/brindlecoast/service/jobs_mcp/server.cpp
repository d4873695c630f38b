/*
 * Parses the command line, builds a server around one jobs::Broker and serves it over standard
 * input and output. Each tool body only unpacks its JSON arguments and awaits one broker method,
 * so job state lives in the broker and none is kept here. The tool closures and the closing hook
 * share ownership of that broker, which therefore lasts as long as the server holds them. main
 * must get past argument checks and broker construction before serving starts.
 */
#include <variant>

#include "brindlecoast/service/cli_parser.hpp"
#include "brindlecoast/service/jobs.hpp"
#include "brindlecoast/service/jobs_mcp.hpp"

namespace brindlecoast::service::jobs_mcp {

using core::Json;
using mcp_core::Kind;
using mcp_core::Param;

namespace {

// The 50 seconds named here repeats the wait_seconds default of start_job and wait_job below;
// change them together.
constexpr const char* kInstructions =
    "Use start_job for local commands and wait_job for pending jobs. Quiet jobs wait locally for up to 50 seconds. "
    "New output and exit return immediately. Drain more_output before release_job. Do not repeat start_job to poll. "
    "These tools execute commands with local user permissions; root restricts cwd, not command access.";

// Keeps order and duplicates, so ["ls", "-l", "-l"] gives three strings; an empty array gives an
// empty vector.
std::vector<std::string> strings_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list.as_array()) out.push_back(item.as_string());
  return out;
}

}  // namespace

std::unique_ptr<mcp_core::Server> build_server(const std::string& root) {
  auto broker = std::make_shared<jobs::Broker>(root);
  auto server = std::make_unique<mcp_core::Server>("Pelmora Jobs", kInstructions);
  // Only the second lifespan slot is filled; its captured pointer keeps the broker alive until
  // close() has been awaited.
  server->set_lifespan(mcp_core::Lifespan{{}, [broker]() -> net::Task<void> { co_await broker->close(); }});
  // The same hints for all five: each may run or end a command.
  const mcp_core::Annotations hints{false, true, false, true};
  // Captures locals by reference, so it may only be called inside this function; the tool closures
  // outlive it and capture the broker by value instead.
  auto add = [&](std::string name, std::string description, std::vector<Param> params, mcp_core::AsyncTool run) {
    server->add(mcp_core::Tool{std::move(name), std::move(description), std::move(params), hints, std::move(run)});
  };
  add("start_job",
      "Execute argv once. Quiet waits do not call the model. No implicit shell; use an explicit shell if needed.",
      {Param::required("argv", Kind::StringList), Param::optional("cwd", Kind::String, Json(".")),
       Param::optional("wait_seconds", Kind::Number, Json(std::int64_t{50})),
       Param::optional("timeout_seconds", Kind::Number, Json(std::int64_t{600}))},
      [broker](const core::JsonObject& args, const mcp_core::CallContext&) -> net::Task<Json> {
        // at() has no fallback, so this relies on omitted arguments arriving with their declared
        // defaults: argv alone becomes start(argv, ".", 50.0, 600.0). The coroutine reaches broker
        // through its closure and args by reference, so both must outlive the awaited call.
        co_return co_await broker->start(strings_of(args.at("argv")), args.at("cwd").as_string(),
                                         args.at("wait_seconds").to_double(), args.at("timeout_seconds").to_double());
      });
  add("wait_job", "Wait locally for new stdout/stderr, exit or the wait ceiling; consume each output byte once.",
      {Param::required("job_id", Kind::String), Param::optional("wait_seconds", Kind::Number, Json(std::int64_t{50}))},
      [broker](const core::JsonObject& args, const mcp_core::CallContext&) -> net::Task<Json> {
        co_return co_await broker->wait(args.at("job_id").as_string(), args.at("wait_seconds").to_double());
      });
  add("write_job", "Write explicit stdin once; never treated as a poll or automatically retried.",
      {Param::required("job_id", Kind::String), Param::required("text", Kind::String),
       Param::optional("close_stdin", Kind::Boolean, Json(false))},
      [broker](const core::JsonObject& args, const mcp_core::CallContext&) -> net::Task<Json> {
        co_return co_await broker->write(args.at("job_id").as_string(), args.at("text").as_string(),
                                         args.at("close_stdin").as_bool());
      });
  add("cancel_job", "Terminate a job (process group on POSIX), preserving unread output.",
      {Param::required("job_id", Kind::String)},
      [broker](const core::JsonObject& args, const mcp_core::CallContext&) -> net::Task<Json> {
        co_return co_await broker->cancel(args.at("job_id").as_string());
      });
  add("release_job", "Release a finished, fully drained job and its output spool.",
      {Param::required("job_id", Kind::String)},
      [broker](const core::JsonObject& args, const mcp_core::CallContext&) -> net::Task<Json> {
        co_return co_await broker->release(args.at("job_id").as_string());
      });
  return server;
}

int main(const std::string& prog, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  cli::Parser parser(cli::ParserSpec{
      .prog = prog,
      .description = "Opt-in stdio execution MCP. This runs commands with the user's permissions.",
      .options = {cli::OptionSpec{.names = {"--root"}, .help = "Folder that confines the jobs' working folders"}},
      .example = prog + " --root ~/src/project"});
  auto outcome = parser.parse(args);
  // Runs only after a successful parse, so an earlier ParseExit keeps its own text and status. The
  // error replaces outcome and leaves through the same branch below.
  if (std::holds_alternative<cli::ParsedArgs>(outcome) && !std::get<cli::ParsedArgs>(outcome).get("root")) {
    outcome = parser.error("the following arguments are required: --root");
  }
  if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) {
    out << exit->out;
    err << exit->err;
    out.flush();
    err.flush();
    return exit->status;
  }
  std::unique_ptr<mcp_core::Server> server;
  // Only OsError, such as a root that can't be resolved, becomes a message and status 1; other
  // exceptions pass to the caller.
  try {
    // Dereferencing is valid because a missing root has already returned above.
    server = build_server(*std::get<cli::ParsedArgs>(outcome).get("root"));
  } catch (const jobs::OsError& failure) {
    err << prog << ": " << failure.what() << "\n";
    err.flush();
    return 1;
  }
  // Empties both streams before serve_stdio takes over, so no buffered text lands among the
  // protocol messages.
  out.flush();
  err.flush();
  return mcp_core::serve_stdio(*server);
}

}  // namespace brindlecoast::service::jobs_mcp
