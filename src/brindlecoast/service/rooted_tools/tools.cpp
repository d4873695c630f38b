// The three tools of a server started with a root.

#include <chrono>
#include <memory>
#include <string>

#include "brindlecoast/net/semaphore.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/mcp_core.hpp"
#include "brindlecoast/service/repository_evidence.hpp"
#include "brindlecoast/service/rooted_tools.hpp"

namespace brindlecoast::service::rooted_tools {

using core::Json;
using core::JsonObject;
using mcp_core::Kind;
using mcp_core::Param;

namespace {

const mcp_core::Annotations kReadOnly{.read_only = true, .destructive = false, .open_world = false};

// A repository call holds one of these for its whole run, so at most
// kRepositoryCalls of them scan and parse at once however many a client
// sends; the others wait in arrival order on the loop.
net::Task<Json> limited(std::shared_ptr<net::Semaphore> gate, std::function<Json()> work) {
  // The permit is a local of this coroutine, so it lives until the blocking work has finished and
  // is given back even when the work throws. The gate is taken by value, which keeps the semaphore
  // alive while a call is suspended here.
  std::optional<net::Semaphore::Permit> permit = co_await gate->acquire(net::Duration::max());
  co_return co_await net::run_blocking(std::move(work));
}

}  // namespace

// Both repository tools capture the same gate, so the limit is shared: three selections and one
// range read fill it, and a fifth call of either kind waits. The root is copied into each closure
// because the closures outlive this call's reference.
void install(mcp_core::Server& server, const std::string& root) {
  auto gate = std::make_shared<net::Semaphore>(kRepositoryCalls);
  server.add(mcp_core::Tool{
      .name = "repository_evidence",
      .description = "Select revision-bound symbols, imports and related tests under the explicit root. Heuristic "
                     "selection may omit needed context; inspect omission counts and recover exact ranges.",
      .params = {Param::required("query", Kind::String), Param::optional("paths", Kind::StringList, Json()),
                 Param::optional("max_tokens", Kind::Integer, Json(8000))},
      .annotations = kReadOnly,
      .run = [root, gate](const JsonObject& args, const mcp_core::CallContext&) -> net::Task<Json> {
        // This lambda is a plain function that returns the task made by limited, not a coroutine.
        // It copies what it needs out of args at once, and the work owns those copies, so nothing
        // running later on a worker thread refers back to args or to this closure.
        repository_evidence::SelectOptions options;
        options.paths = args.at("paths");
        options.max_tokens = args.at("max_tokens");
        Json query = args.at("query");
        return limited(gate, [root, query = std::move(query), options = std::move(options)] {
          return repository_evidence::select(root, query, options);
        });
      },
  });
  server.add(mcp_core::Tool{
      .name = "read_repository_ranges",
      .description = "Batch exact source ranges under the explicit root. Each request needs path, revision, "
                     "start_byte and end_byte. Changed revisions fail rather than returning stale evidence.",
      .params = {Param::required("requests", Kind::ObjectList)},
      .annotations = kReadOnly,
      .run = [root, gate](const JsonObject& args, const mcp_core::CallContext&) -> net::Task<Json> {
        // The init capture copies the request list, for the same reason as in the tool above.
        return limited(gate, [root, requests = args.at("requests")] {
          return repository_evidence::read_ranges(root, requests);
        });
      },
  });
  // This one bypasses the gate and the worker threads: it finishes within the call on the loop, so
  // it never queues behind repository work, and the size limit of read_rooted_file bounds how much
  // it reads.
  server.add(mcp_core::sync_tool(
      "read_evidence",
      "Read and encode a UTF-8 file inside the configured root. Use verbatim for exact original formatting.",
      {Param::required("path", Kind::String), Param::optional("verbatim", Kind::Boolean, Json(false))}, kReadOnly,
      [root](const JsonObject& args, const mcp_core::CallContext&) -> mcp_core::ToolResult {
        return read_evidence(root, args.at("path").as_string(), args.at("verbatim").as_bool());
      }));
}

}  // namespace brindlecoast::service::rooted_tools
