// durable-originals: saves, reads and deletes sealed originals of one tenant
// and owner, one operation per run, the way the original routes and tools
// call the durable state.
//
//   durable-originals URL TENANT OWNER save FILE [--ttl N]
//   durable-originals URL TENANT OWNER read HANDLE [--mode M] [--start N] [--end N] [--pointer P]
//   durable-originals URL TENANT OWNER delete HANDLE
//
// URL is an SQLite or PostgreSQL database URL (the schema is created when
// missing); the storage key comes from PELMORA_ENCRYPTION_KEY. A tenant that
// does not exist is created with originals enabled; an existing one keeps its
// policy. The values of --ttl, --start and --end are read as JSON when they
// parse, else taken as texts, so that they reach the checks as a caller's JSON
// would; --mode and --pointer are texts. Prints the save record, the read
// result or true, or {"error":{"type":...,"status":...}} and ends with status
// 1. Bad arguments end with status 2.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"

namespace {

namespace core = brindlecoast::core;
namespace durable = brindlecoast::service::durable;
namespace storage = brindlecoast::service::storage;
using core::Json;

struct Usage {};

Json loose(std::string_view text) {
  try {
    return core::strict_loads(text);
  } catch (const core::InvalidValue&) {
    return Json(text);
  } catch (const core::RecursionExhausted&) {
    return Json(text);
  }
}

void print_error(std::string_view type, int status) {
  std::cout << core::dumps(Json::object({{"error", Json::object({{"type", Json(type)}, {"status", Json(status)}})}}))
            << '\n';
}

int run(int argc, char** argv) {
  const std::string url = argv[1];
  const std::string tenant = argv[2];
  const std::string owner = argv[3];
  const std::string_view command = argv[4];
  const std::string target = argv[5];
  // Options after the target, as pairs.
  durable::OriginalRead read;
  Json ttl = 3600;
  if ((argc - 6) % 2 != 0) throw Usage{};
  for (int i = 6; i < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    if (command == "save" && name == "--ttl") {
      ttl = loose(value);
    } else if (command == "read" && name == "--mode") {
      read.mode = Json(value);
    } else if (command == "read" && name == "--start") {
      read.start = loose(value);
    } else if (command == "read" && name == "--end") {
      read.end = loose(value);
    } else if (command == "read" && name == "--pointer") {
      read.pointer = Json(value);
    } else {
      throw Usage{};
    }
  }
  if (command != "save" && command != "read" && command != "delete") throw Usage{};
  std::string raw;
  if (command == "save") {
    try {
      raw = core::read_file(target);
    } catch (const core::IoFailure& failure) {
      std::cerr << "durable-originals: " << failure.what() << '\n';
      return 2;
    }
  }

  const char* key = std::getenv("PELMORA_ENCRYPTION_KEY");
  storage::Store store(url, key ? key : "", true, "", brindlecoast::service::storage_modules());
  store.ensure_tenant(tenant, Json::object({{"recovery_enabled", true}}));
  durable::DurableState& state = durable::of(store);
  Json result;
  if (command == "save") {
    result = Json(state.save_original(tenant, owner, raw, ttl));
  } else if (command == "read") {
    result = Json(state.read_original(tenant, owner, Json(target), read));
  } else {
    result = Json(state.delete_original(tenant, owner, Json(target)));
  }
  std::cout << core::dumps(result) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 6) throw Usage{};
    return run(argc, argv);
  } catch (const Usage&) {
    std::cerr << "usage: durable-originals URL TENANT OWNER save FILE [--ttl N]\n"
                 "       durable-originals URL TENANT OWNER read HANDLE [--mode M] [--start N] [--end N] "
                 "[--pointer P]\n"
                 "       durable-originals URL TENANT OWNER delete HANDLE\n";
    return 2;
  } catch (const storage::Denied& denied) {
    print_error(denied.code(), denied.status());
  } catch (const core::Rejected&) {
    print_error("invalid_request", 400);
  } catch (const core::MissingKey&) {
    print_error("invalid_request", 400);
  } catch (const std::exception& e) {
    std::cerr << "durable-originals: " << e.what() << '\n';
    print_error("internal_error", 500);
  }
  return 1;
}
