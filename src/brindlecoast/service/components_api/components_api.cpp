#include "brindlecoast/service/components_api.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/net/semaphore.hpp"
#include "brindlecoast/service/components_api/special.hpp"
#include "brindlecoast/service/control/catalogs.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/learning.hpp"
#include "brindlecoast/service/identity.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/pilots.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/components_api/refusals.hpp"

namespace brindlecoast::service::components_api {

using core::Json;
using core::JsonObject;
using net::Request;
using net::Response;
using net::Task;

// ---- The body reader --------------------------------------------------------

Task<std::string> body_bytes(Request& request, std::size_t limit) {
  std::string buffer;
  while (std::optional<std::string> chunk = co_await request.body->next()) {
    buffer += *chunk;
    if (buffer.size() > limit) throw storage::Denied(refusals::request_too_large);
  }
  co_return buffer;
}

namespace {

// The JSON object of a body's bytes.
JsonObject object_of(const std::string& buffer) {
  std::optional<Json> value;
  try {
    value = core::loads_bytes(buffer);
  } catch (const core::Rejected&) {
    // Not JSON in any of the encodings, or nested beyond the reader.
  }
  if (!value || !value->is_object()) throw storage::Denied(refusals::invalid_json);
  return std::move(value->as_object());
}

}  // namespace

Task<JsonObject> payload(Request& request, std::size_t limit) {
  const std::string buffer = co_await body_bytes(request, limit);
  co_return object_of(buffer);
}

// ---- Admission and settlement -------------------------------------------------

namespace {

// Runs `write`, store calls of `tenant`, off the loop and resumes once they
// are committed; `committed` is set then, on the thread that saw the COMMIT,
// before the task resumes. On an SQLite store the calls join the group
// commit and the worker that hands them on does not wait for the COMMIT
// (Kernel::submit), so that a worker is not taken for each request that
// waits for the file's one writer. `before`, when given, runs first on that
// worker (outside the batch, so not on the file's one writer).
Task<void> submitted(storage::Store& store, std::string tenant, std::function<void()> write, bool* committed,
                     std::function<void()> before = {}) {
  std::function<void(net::Finish)> start = [&store, tenant = std::move(tenant), write = std::move(write), committed,
                                            before = std::move(before)](net::Finish finish) mutable {
    if (before) before();
    store.submit(std::move(tenant), std::move(write), [committed, finish = std::move(finish)](std::exception_ptr error) {
      if (!error && committed != nullptr) *committed = true;
      finish(std::move(error));
    });
  };
  co_await net::offload_finished(std::move(start));
}

// The settlement; the tenant's record (its whole policy), which nothing
// reads after the call, is released on the worker first rather than on the
// loop.
Task<void> settle(storage::Store& store, const std::string& id, const std::string& tenant, int status,
                  storage::TenantRecord& record) {
  co_await submitted(
      store, tenant, [&store, &id, &tenant, status] { store.finish(id, tenant, status); }, nullptr,
      [&record] { const storage::TenantRecord gone = std::move(record); });
}

}  // namespace

Task<Response> admitted(const host::Context& context, storage::TenantRecord& record, std::string model,
                        std::function<Task<Response>(const std::string& id)> body, std::function<void()> prepare) {
  storage::Store& store = context.store();
  const std::string tenant = record.id;
  // Set once the record is committed, before the task resumes: a call
  // cancelled while admission runs sees the cancellation only after it, and
  // is owed its settlement then.
  bool admitted = false;
  std::string id;
  std::exception_ptr failure;
  try {
    co_await submitted(
        store, tenant, [&] { store.admit(tenant, id, "service", model, 0, 0, &record); }, &admitted,
        [&id, &prepare] {
          id = core::uuid4();
          if (prepare) prepare();
        });
  } catch (...) {
    failure = std::current_exception();
  }
  if (!admitted) std::rethrow_exception(failure);

  int status = 500;
  std::optional<Response> answer;
  if (!failure) {
    try {
      answer.emplace(co_await body(id));
      status = answer->status;
    } catch (...) {
      failure = std::current_exception();
      status = 500;
    }
  }
  co_await net::continue_after_cancellation();
  std::exception_ptr unsettled;
  {
    const host::Context::Settlement settling = context.settlement();
    try {
      co_await net::shielded(settle(store, id, tenant, status, record));
    } catch (...) {
      unsettled = std::current_exception();
    }
  }
  if (unsettled) std::rethrow_exception(unsettled);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*answer);
}

// ---- Actions -----------------------------------------------------------------

namespace {

// One named argument of an operation: required, or its default when absent.
struct Param {
  std::string_view name;
  std::optional<Json> fallback;  // nothing: required
};

// The operation's arguments from the body's members, in parameter order. A
// missing required member is a MissingKey, a member the operation does not
// take a WrongType: both invalid requests.
std::vector<Json> arguments(const JsonObject& body, const std::vector<Param>& params) {
  for (const auto& [name, value] : body) {
    const auto& member = name;  // clang 14 captures no structured binding
    if (std::none_of(params.begin(), params.end(), [&](const Param& p) { return p.name == member; })) {
      throw core::WrongType("unexpected argument " + name);
    }
  }
  std::vector<Json> out;
  out.reserve(params.size());
  for (const Param& p : params) {
    const Json* given = body.find(p.name);
    if (given != nullptr) {
      out.push_back(*given);
    } else if (p.fallback) {
      out.push_back(*p.fallback);
    } else {
      throw core::MissingKey(std::string(p.name));
    }
  }
  return out;
}

const Json kNull;

using Operation = std::function<Json(storage::Store& store, const std::string& tenant, const std::string& actor,
                                     const std::vector<Json>& args)>;

// A generic action: its scope, its operation's named parameters and the
// call; `long_call` when the call may take long (a promotion evaluates its
// evidence, thousands of draws): it runs on the loop's pool of long calls,
// never on a worker that serves requests.
struct Action {
  std::string_view name;
  std::string_view scope;
  std::vector<Param> params;
  Operation call;
  bool long_call = false;
};

control::ControlPlane& plane(storage::Store& store) { return control::of(store); }

const std::vector<Action>& actions() {
  static const std::vector<Action> table = {
      {"project", "manage", {{"key", {}}, {"members", {}}, {"expected", Json(0)}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return plane(s).project(t, a, v[0], v[1], v[2]);
       }},
      {"resource", "tools",
       {{"key", {}},
        {"text", {}},
        {"expected", Json(0)},
        {"project", kNull},
        {"source_revision", kNull},
        {"ttl", Json(control::kResourceTtl)}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return plane(s).resource(t, a, v[0], v[1], v[2], v[3], v[4], v[5]);
       }},
      {"retrieve", "tools",
       {{"key", {}}, {"revision", {}}, {"start", Json(0)}, {"end", Json(control::kRetrieveWindow)}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return plane(s).retrieve(t, a, v[0], v[1], v[2], v[3]);
       }},
      {"forget", "tools", {{"kind", {}}, {"key", {}}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return plane(s).forget(t, a, v[0], v[1]);
       }},
      {"remember", "memory",
       {{"key", {}},
        {"text", {}},
        {"expected", Json(0)},
        {"project", kNull},
        {"source", kNull},
        {"confidence", Json(1.0)},
        {"conflict_key", kNull},
        {"ttl", Json(control::kDefaultRecordTtl)}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return plane(s).remember(t, a, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
       }},
      {"search", "memory", {{"query", {}}, {"project", kNull}, {"limit", Json(10)}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return plane(s).search(t, a, v[0], v[1], v[2]);
       }},
      {"export", "manage", {},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>&) {
         return plane(s).export_bundle(t, a);
       }},
      {"catalog", "manage", {{"key", {}}, {"tools", {}}, {"expected", Json(0)}, {"project", kNull}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return control::catalog(plane(s), t, a, v[0], v[1], v[2], v[3]);
       }},
      {"discover", "tools", {{"key", {}}, {"query", Json("")}, {"names", kNull}, {"limit", Json(10)}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return control::discover(plane(s), t, a, v[0], v[1], v[2], v[3]);
       }},
      {"failure-propose", "manage",
       {{"key", {}},
        {"category", {}},
        {"observation", {}},
        {"proposed_fix", {}},
        {"verified_request_ids", {}},
        {"consent", Json(false)},
        {"ttl", Json(learning::FAILURE_TTL)},
        {"environment", kNull}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return learning::of(s).failure(t, a, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
       }},
      {"policy-propose", "manage", {{"key", {}}, {"settings", {}}, {"expected", Json(0)}, {"project", kNull}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return learning::of(s).propose(t, a, v[0], v[1], v[2], v[3]);
       }},
      {"policy-transition", "manage",
       {{"key", {}}, {"expected", {}}, {"target", {}}, {"evidence", kNull}, {"consent", Json(false)}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return learning::of(s).transition(t, a, v[0], v[1], v[2], v[3], v[4]);
       },
       true},
      {"policy-apply", "manage", {{"key", {}}, {"expected", {}}, {"expected_current_sha256", {}}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return learning::of(s).apply(t, a, v[0], v[1], v[2]);
       }},
      {"policy-rollback", "manage", {{"key", {}}, {"expected", {}}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return learning::of(s).rollback(t, a, v[0], v[1]);
       }},
      {"policy-outcomes", "manage", {{"key", {}}, {"expected", {}}, {"request_ids", {}}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return learning::of(s).outcomes(t, a, v[0], v[1], v[2]);
       }},
  };
  return table;
}

// The special actions that take their body members as named arguments too.
const std::vector<Action>& pilot_actions() {
  static const std::vector<Action> table = {
      {"pilot-register", "manage",
       {{"key", {}},
        {"workload", {}},
        {"success_criteria", {}},
        {"baseline", {}},
        {"candidate", {}},
        {"consent", Json(false)},
        {"ttl", Json(pilots::DEFAULT_TTL)}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return pilots::Pilots(s).register_pilot(t, a, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
       }},
      {"pilot-assign", "manage", {{"key", {}}, {"session", {}}},
       [](storage::Store& s, const std::string& t, const std::string& a, const std::vector<Json>& v) {
         return pilots::Pilots(s).assign(t, a, v[0], v[1]);
       }},
  };
  return table;
}

const Action* find(const std::vector<Action>& table, std::string_view name) {
  for (const Action& action : table) {
    if (action.name == name) return &action;
  }
  return nullptr;
}

// The actions with argument handling of their own (special.hpp), after the
// generic ones in the dispatch.
struct SpecialAction {
  std::string_view name;
  Special run;
};
constexpr SpecialAction kSpecial[] = {
    {"ingest", ingest},
    {"mcp-oauth-enroll", enroll_oauth},
    {"instruction-pack", instruction_pack},
    {"history-view", history_view},
    {"search-view", search_view},
    {"log-view", log_view},
    {"diff-view", diff_view},
    {"table-view", table_view},
    {"prose", prose},
    {"code", code},
    {"table-query", table_query},
    {"simulate", simulate},
    {"billing-portal", billing_portal},
};

constexpr std::string_view kManaged[] = {"identity-provision", "billing-portal", "import", "policy-apply",
                                         "pilot-register",     "pilot-assign",   "mcp-oauth-enroll"};

std::string scope_of(std::string_view action) {
  if (std::find(std::begin(kManaged), std::end(kManaged), action) != std::end(kManaged)) return "manage";
  if (action == "statement") return "usage";
  if (const Action* generic = find(actions(), action)) return std::string(generic->scope);
  return "tools";
}

// The action's result: the first row of the dispatch that takes it.
Task<Json> dispatch(const Host& host, const std::string& action, const Caller& caller, const std::string& actor,
                    const JsonObject& body) {
  storage::Store& store = host.context->store();
  const std::string& tenant = caller.tenant.id;
  if (action == "identity") {
    // The stored member as it stands (false when the row lacks it).
    const Json* required = caller.tenant.policy.find("idp_provisioning_required");
    JsonObject out;
    out.reserve(3);
    out.set("actor", Json(actor));
    out.set("tenant", Json(tenant));
    out.set("provisioning_required", required != nullptr ? *required : Json(false));
    co_return Json(std::move(out));
  }
  if (action == "import") {
    // Reads these three members and ignores every other.
    const Json* bundle = body.find("bundle");
    if (bundle == nullptr) throw core::MissingKey("bundle");
    const Json* dry_run = body.find("dry_run");
    const Json* expected = body.find("expected_sha256");
    co_return co_await net::run_blocking([&] {
      return plane(store).import_bundle(tenant, actor, *bundle, dry_run ? *dry_run : Json(true),
                                        expected ? *expected : kNull);
    });
  }
  if (action == "identity-provision") {
    // Reads these four members and ignores every other.
    const Json* subject = body.find("subject");
    if (subject == nullptr) throw core::MissingKey("subject");
    const Json* roles = body.find("roles");
    if (roles == nullptr) throw core::MissingKey("roles");
    const Json* active = body.find("active");
    const Json* expected = body.find("expected");
    // Subjects of the configured sign-in issuer; without one, every call is
    // an invalid identity.
    const std::string& issuer = host.context->settings().oidc_issuer.text;
    co_return co_await net::run_blocking([&] {
      return Json(identity::of(store).provision(tenant, issuer, *subject, *roles, active ? *active : Json(true),
                                                expected ? *expected : Json(0), actor));
    });
  }
  if (action == "statement") {
    // The whole body is the statement.
    co_return co_await net::run_blocking(
        [&] { return operations::reconcile_statement(store, tenant, Json(body)); });
  }
  const Action* run = find(pilot_actions(), action);
  if (run == nullptr) run = find(actions(), action);
  if (run == nullptr) {
    for (const SpecialAction& special : kSpecial) {
      if (special.name == action) {
        co_return co_await special.run(Call{*host.context, caller, actor, body, host.passage_ranker});
      }
    }
    throw storage::Denied(refusals::component_not_found);
  }
  const std::vector<Json> args = arguments(body, run->params);
  co_return co_await net::run_blocking([&] { return run->call(store, tenant, actor, args); });
}

// The generic action `name` when it is a long call, else null.
const Action* long_action(std::string_view name) {
  const Action* run = find(actions(), name);
  return run != nullptr && run->long_call && find(pilot_actions(), name) == nullptr ? run : nullptr;
}

// A long call whole on the loop's pool of long calls: the reading of its
// body (megabytes of evidence), the call and the writing of its result, so
// that neither the loop nor a worker that serves requests spends its time
// on them. The body goes there too, to be freed there.
Task<std::string> run_long_action(const Host& host, const Action& run, const Caller& caller, const std::string& actor,
                                  JsonObject& body) {
  storage::Store& store = host.context->store();
  co_return co_await net::run_long([&] {
    const JsonObject gone = std::move(body);
    const std::vector<Json> args = arguments(gone, run.params);
    return core::dumps(run.call(store, caller.tenant.id, actor, args));
  });
}

constexpr std::string_view kIdentityMembers[] = {"tenant", "owner", "actor"};

Task<Response> component(const Host& host, Request& request) {
  const host::Context& context = *host.context;
  if (!context.settings().durable_state_enabled) throw storage::Denied(refusals::durable_state_disabled);
  const std::string action = request.params["action"];
  Caller caller = co_await host.context->authorization().authorize(request.headers, scope_of(action));
  const Action* long_run = long_action(action);
  JsonObject body;
  if (long_run != nullptr) {
    const std::string bytes = co_await body_bytes(request, kComponentBodyLimit);
    body = co_await net::run_long([&] { return object_of(bytes); });
  } else {
    body = co_await payload(request, kComponentBodyLimit);
  }
  for (const std::string_view name : kIdentityMembers) {
    if (body.find(name) != nullptr) throw storage::Denied(refusals::identity_is_authenticated);
  }
  if (action == "forget") {
    const Json* kind = body.find("kind");
    if (kind != nullptr && kind->is_string() && kind->as_string() == "memory") {
      co_await host.context->authorization().authorize(request.headers, "memory");
    }
  }
  // No action has a name this long, and its record's model would not fit.
  if (action.size() > kMaxActionName) throw storage::Denied(refusals::component_not_found);

  // The caller's owner name (a digest of its credentials when the caller
  // has no actor of its own) is worked out on the admission's worker.
  std::string actor;
  auto name_owner = [&] { actor = durable::owner(caller.actor, request.headers.items()); };
  auto run = [&](const std::string& id) -> Task<Response> {
    std::optional<net::Semaphore::Permit> permit = co_await context.permits().acquire(net::Duration::max());
    std::string text;
    try {
      if (long_run != nullptr) {
        text = co_await run_long_action(host, *long_run, caller, actor, body);
      } else {
        const Json result = co_await dispatch(host, action, caller, actor, body);
        // Written before the call counts as done: a result with no JSON form
        // is the action's failure, not a success the client never sees.
        text = core::dumps(result);
      }
    } catch (const core::Rejected&) {
      throw storage::Denied(refusals::invalid_component_request);
    } catch (const core::MissingKey&) {
      throw storage::Denied(refusals::invalid_component_request);
    }
    Response response;
    response.status = 200;
    response.headers.add("content-type", "application/json");
    response.headers.add("cache-control", "no-store");
    response.headers.add("x-pelmora-request-id", id);
    response.body = std::move(text);
    co_return response;
  };
  co_return co_await admitted(context, caller.tenant, "component:" + action, std::move(run), name_owner);
}

}  // namespace

void mount(net::Router& router, Host host) {
  auto shared = std::make_shared<const Host>(std::move(host));
  router.add("/pelmora/v1/{action}", {"POST"},
             [shared](Request& request) -> Task<Response> { co_return co_await component(*shared, request); });
}

}  // namespace brindlecoast::service::components_api
