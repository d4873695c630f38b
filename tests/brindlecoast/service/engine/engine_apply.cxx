// engine-apply: applies one engine to a request body for several turns, the
// way a conversation that resends the same body would meet it.
//
//   engine-apply BODY_FILE [TURNS] [OPTIONS_JSON]
//   engine-apply --expand OPTIONS_JSON HANDLE...
//
// OPTIONS_JSON is an object of Engine::apply's options ("scope", "blocked",
// "protected_tools", "start_index", "fidelity", "budget_ms",
// "max_text_bytes", "freeze_before", "elide_code", "stale_reads",
// "elision_economics", "tuning", "tables", "offload_tools", "cold_history",
// "insert_recovered") and "store": {"url": database URL, "tenant": id,
// "policy": the tenant's policy settings}, with the storage key taken from
// PELMORA_ENCRYPTION_KEY. With a store the tenant is created (or its policy
// replaced), the store is the request's elision store, and also its shared
// cache when the policy turns that on. Each turn prints one line,
// {"body":...,"changes":[...],"hits":n}; a failure prints
// {"error":{"type":...,"status":...}} and ends with status 1. Bad arguments
// end with status 2.
//
// --expand prints what the store's elision rows give back for the handles,
// {"handle":"exact text",...}: handles not stored or expired are absent.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/optimizer/runtime.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"

namespace {

using brindlecoast::core::Json;
namespace engine = brindlecoast::service::engine;
namespace core = brindlecoast::core;

// Accepts a JSON true or false and nothing else: the text "true" or the number 1 is refused, not
// converted. The WrongType thrown here, as in the helpers below, reaches main and is printed as
// invalid_request with status 400.
bool boolean(const Json& value, std::string_view name) {
  if (!value.is_bool()) throw core::WrongType(std::string(name) + " must be a boolean");
  return value.as_bool();
}

// The sign is not checked here, so a negative max_text_bytes is passed on to the engine as given.
// Callers that need a lower bound go through position.
std::int64_t integer(const Json& value, std::string_view name) {
  if (!value.is_int64()) throw core::WrongType(std::string(name) + " must be an integer");
  return value.as_int();
}

// All or nothing: one item that is not a text refuses the whole list. An empty list gives an empty
// vector, and order and duplicates are kept.
std::vector<std::string> names(const Json& value, std::string_view name) {
  std::vector<std::string> out;
  if (!value.is_array()) throw core::WrongType(std::string(name) + " must be a list of texts");
  for (const Json& item : value.as_array()) {
    if (!item.is_string()) throw core::WrongType(std::string(name) + " must be a list of texts");
    out.push_back(item.as_string());
  }
  return out;
}

// The sign is tested before the cast, because -1 cast to size_t would wrap to the largest position
// instead of being refused.
std::size_t position(const Json& value, std::string_view name) {
  const std::int64_t n = integer(value, name);
  if (n < 0) throw core::InvalidValue(std::string(name) + " must not be negative");
  return static_cast<std::size_t>(n);
}

// The "store" option: the opened store and its tenant.
struct StoreOption {
  // Null until a "store" option has been read. The options built from it hold a raw pointer to a
  // port obtained from this store, so the struct must outlive each use of those options.
  std::unique_ptr<brindlecoast::service::storage::Store> store;
  std::string tenant;
  bool shared = false;
};

// Checks the members before the store is constructed, so a missing url or an unknown member fails
// without touching a database. The policy's own shape is not checked here; it goes to the store as
// given, or as a default Json when absent.
StoreOption open_store(const Json& value) {
  if (!value.is_object()) throw core::WrongType("store must be an object");
  const Json* url = value.find("url");
  const Json* tenant = value.find("tenant");
  const Json* policy = value.find("policy");
  if (!url || !url->is_string() || !tenant || !tenant->is_string()) {
    throw core::WrongType("store needs a url and a tenant");
  }
  // Without this loop a misspelt "policy" would be dropped silently and the tenant would run with
  // other settings than the caller asked for.
  for (const auto& [name, member] : value.as_object()) {
    if (name != "url" && name != "tenant" && name != "policy") throw core::InvalidValue("unknown store option: " + name);
  }
  // An unset variable gives a null pointer, which is turned into an empty text before it reaches
  // the constructor. Unset and empty therefore look the same to the store.
  const char* key = std::getenv("PELMORA_ENCRYPTION_KEY");
  StoreOption out;
  out.store = std::make_unique<brindlecoast::service::storage::Store>(url->as_string(), key ? key : "", true, "",
                                                                      brindlecoast::service::storage_modules());
  out.tenant = tenant->as_string();
  const Json settings = policy ? *policy : Json();
  // The tenant has to be there before its policy is updated. The update then makes this run's
  // settings apply to a tenant left in the database by an earlier run too.
  out.store->ensure_tenant(out.tenant, settings);
  const brindlecoast::core::JsonObject complete = out.store->update_policy(out.tenant, settings);
  // Read from the policy the store returns, not from the settings passed in. A missing or
  // non-boolean member counts as off.
  const Json* shared = complete.find("shared_cache_enabled");
  out.shared = shared && shared->is_bool() && shared->as_bool();
  return out;
}

// Fills the options from the members present; absent ones keep the defaults of ApplyOptions. Scope
// and store come back through the references, since the caller has to own the store that the
// returned options point into.
engine::ApplyOptions read_options(const Json& given, std::string& scope, StoreOption& store) {
  engine::ApplyOptions options;
  if (!given.is_object()) throw core::WrongType("options must be an object");
  for (const auto& [name, value] : given.as_object()) {
    if (name == "store") {
      store = open_store(value);
      // The store is assigned to the caller's object first and the port's address taken
      // afterwards, so the pointer refers to the store the caller keeps.
      options.elision = engine::DurablePair{&brindlecoast::service::durable::of(*store.store).engine_port(), store.tenant};
      if (store.shared) options.shared = options.elision;
    } else if (name == "scope") {
      if (!value.is_string()) throw core::WrongType("scope must be a text");
      scope = value.as_string();
    } else if (name == "blocked") {
      options.blocked = names(value, name);
    } else if (name == "protected_tools") {
      options.protected_tools = names(value, name);
    } else if (name == "start_index") {
      options.start_index = position(value, name);
    } else if (name == "freeze_before") {
      options.freeze_before = position(value, name);
    } else if (name == "fidelity") {
      // Just the type is checked. The contract's name is passed on as written, so a wrong name is
      // refused later with its own error code instead of invalid_request.
      if (!value.is_string()) throw core::WrongType("fidelity must be a text");
      options.fidelity = value.as_string();
    } else if (name == "budget_ms") {
      if (!value.is_number()) throw core::WrongType("budget_ms must be a number");
      options.budget_ms = value.to_double();
    } else if (name == "max_text_bytes") {
      options.max_text_bytes = integer(value, name);
    } else if (name == "elide_code") {
      options.elide_code = boolean(value, name);
    } else if (name == "stale_reads") {
      options.stale_reads = boolean(value, name);
    } else if (name == "elision_economics") {
      options.elision_economics = boolean(value, name);
    } else if (name == "offload_tools") {
      options.offload_tools = boolean(value, name);
    } else if (name == "cold_history") {
      options.cold_history = boolean(value, name);
    } else if (name == "insert_recovered") {
      options.insert_recovered = boolean(value, name);
    } else if (name == "tuning") {
      options.tuning = value;
    } else if (name == "tables") {
      options.tables = value;
    } else {
      // A misspelt name fails the request; ignoring it would run the engine with a default and
      // hide the mistake.
      throw core::InvalidValue("unknown option: " + name);
    }
  }
  return options;
}

void print_error(std::string_view type, int status) {
  Json error = Json::object({{"type", Json(type)}, {"status", Json(status)}});
  std::cout << core::dumps(Json::object({{"error", std::move(error)}})) << '\n';
}

// The body is parsed before TURNS is looked at, so a malformed body ends with status 1 even when
// TURNS is wrong as well.
int run(int argc, char** argv, const std::string& bytes) {
  const Json body = core::strict_loads_bytes(bytes);
  long turns = 1;
  if (argc > 2) {
    char* end = nullptr;
    turns = std::strtol(argv[2], &end, 10);
    // "3x" stops with end on the x, "x" parses nothing, and "0" or "-2" parse fully but fall below
    // 1. Each of them ends with status 2.
    if (*argv[2] == '\0' || *end != '\0' || turns < 1) {
      std::cerr << "engine-apply: TURNS must be a positive integer\n";
      return 2;
    }
  }
  std::string scope;
  // Declared ahead of options and engine: locals are destroyed in reverse order, so the store is
  // still there when those two go.
  StoreOption store;
  const engine::ApplyOptions options = argc > 3 ? read_options(core::strict_loads(argv[3]), scope, store)
                                                : engine::ApplyOptions{};
  // One engine serves all turns, so a later turn can be answered from what an earlier one left in
  // memory. Creating it inside the loop would lose that.
  engine::Engine engine;
  for (long turn = 0; turn < turns; ++turn) {
    engine::ApplyResult result = engine.apply(body, scope, options);
    core::JsonObject line;
    // A result without a body stands for no replacement, and the input body is printed in its
    // place.
    line.set("body", result.body ? std::move(*result.body) : body);
    line.set("changes", Json(std::move(result.changes)));
    line.set("hits", Json(result.hits));
    std::cout << core::dumps(Json(std::move(line))) << '\n';
  }
  return 0;
}

int expand(int argc, char** argv) {
  std::string scope;
  StoreOption store;
  // Called for its side effect of opening the store; the returned options are dropped. It also
  // applies the policy in OPTIONS_JSON to the tenant, so pass the options of the run that stored
  // the handles.
  read_options(core::strict_loads(argv[2]), scope, store);
  if (!store.store) {
    std::cerr << "engine-apply: --expand needs a store in its options\n";
    return 2;
  }
  std::vector<std::string> handles(argv + 3, argv + argc);
  core::JsonObject found;
  for (auto& [handle, text] : brindlecoast::service::durable::of(*store.store).read_elisions(store.tenant, handles)) {
    found.set(std::move(handle), Json(std::move(text)));
  }
  std::cout << core::dumps(Json(std::move(found))) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool expanding = argc > 1 && std::string_view(argv[1]) == "--expand";
  // The program name counts in argc: a run has 2 to 4 entries, while --expand needs at least 4,
  // which guarantees one handle at argv[3].
  if (expanding ? argc < 4 : (argc < 2 || argc > 4)) {
    std::cerr << "usage: engine-apply BODY_FILE [TURNS] [OPTIONS_JSON]\n"
                 "       engine-apply --expand OPTIONS_JSON HANDLE...\n";
    return 2;
  }
  std::string bytes;
  if (!expanding) {
    // Kept apart from the try below so that an unreadable file counts as a bad argument, with a
    // message on stderr and status 2, not as a JSON error on stdout.
    try {
      bytes = core::read_file(argv[1]);
    } catch (const core::IoFailure& failure) {
      std::cerr << "engine-apply: " << failure.what() << '\n';
      return 2;
    }
  }
  try {
    // Started inside the try, so a failure to start is also reported as an error line.
    brindlecoast::service::optimizer::runtime::Runtime::start();
    return expanding ? expand(argc, argv) : run(argc, argv, bytes);
  } catch (const brindlecoast::service::storage::Denied& denied) {
    print_error(denied.code(), denied.status());
  } catch (const core::InvalidValue&) {
    print_error("invalid_request", 400);
  } catch (const core::WrongType&) {
    print_error("invalid_request", 400);
  } catch (const core::MissingKey&) {
    print_error("invalid_request", 400);
  } catch (const core::OutOfRange&) {
    print_error("invalid_request", 400);
  } catch (const core::RecursionExhausted&) {
    print_error("invalid_request", 400);
  } catch (const std::exception&) {
    // This handler has to stay last, because handlers are tried in order and it would catch the
    // standard exceptions meant for those above. The exception's message is not printed.
    print_error("internal_error", 500);
  }
  return 1;
}
