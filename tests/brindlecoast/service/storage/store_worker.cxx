// A helper process for the store's multi-process tests. Each mode works on
// the database at URL as one more process of the service would:
//
//   admit URL TENANT COUNT ESTIMATE RESERVED GO   waits for the file GO, then
//       admits COUNT requests; prints "admitted A refused R"
//   settle URL TENANT                             admits, records an attempt
//       and settles requests until killed; prints each finished count
//   migrate URL GO                                waits for GO, migrates and
//       prints "ready" when the schema is ready
//   hold URL TENANT COUNT TTL                     takes a lease of TTL seconds,
//       admits COUNT requests and leaves them pending, prints "held", then
//       renews the lease every TTL / 4 seconds until killed
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"

namespace storage = brindlecoast::service::storage;
namespace core = brindlecoast::core;

namespace {

void wait_for(const std::string& path) {
  while (access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

int admit(int argc, char** argv) {
  if (argc != 8) return 2;
  storage::Store store(argv[2], "", false, "", brindlecoast::service::storage_modules());
  std::string tenant = argv[3];
  int count = std::atoi(argv[4]);
  std::int64_t estimate = std::atoll(argv[5]);
  std::int64_t reserved = std::atoll(argv[6]);
  wait_for(argv[7]);
  int admitted = 0;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    try {
      store.admit(tenant, core::uuid4(), "openai", "m", estimate, reserved);
      ++admitted;
    } catch (const storage::Denied&) {
      ++refused;
    }
  }
  std::printf("admitted %d refused %d\n", admitted, refused);
  return 0;
}

int settle(int argc, char** argv) {
  if (argc != 4) return 2;
  storage::Store store(argv[2], "", false, "", brindlecoast::service::storage_modules());
  std::string tenant = argv[3];
  for (long n = 1;; ++n) {
    std::string request = core::uuid4();
    store.admit(tenant, request, "openai", "m", 10, 5);
    store.attempt(request, tenant, 200, core::Json::object({{"input", 7}, {"cached_input", 1}, {"output", 3}}), 5,
                  true);
    store.finish(request, tenant, 200);
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
}

int migrate(int argc, char** argv) {
  if (argc != 4) return 2;
  wait_for(argv[3]);
  storage::Store store(argv[2], "", true, "", brindlecoast::service::storage_modules());
  std::printf("%s\n", store.ready() ? "ready" : "not ready");
  return 0;
}

int hold(int argc, char** argv) {
  if (argc != 6) return 2;
  storage::Store store(argv[2], "", false, "", brindlecoast::service::storage_modules());
  const double ttl = std::atof(argv[5]);
  store.hold_lease(ttl);
  for (int i = std::atoi(argv[4]); i > 0; --i) store.admit(argv[3], core::uuid4(), "openai", "m", 1, 1);
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::duration<double>(ttl / 4));
    store.hold_lease(ttl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  try {
    if (mode == "admit") return admit(argc, argv);
    if (mode == "settle") return settle(argc, argv);
    if (mode == "migrate") return migrate(argc, argv);
    if (mode == "hold") return hold(argc, argv);
  } catch (const std::exception& failure) {
    std::printf("error: %s\n", failure.what());
    return 1;
  }
  return 2;
}
