// A helper process for the durable state's multi-process tests: one more
// worker process of the service on the database at URL. It waits for the
// file GO, then runs COUNT operations of one family for TENANT and prints
// how many took effect.
//
//   elide URL TENANT PREFIX COUNT SIZE LIMIT GO   store_elisions of one SIZE-byte
//       body per call under handle PREFIX<i>, with tenant_object_limit LIMIT
//   cache URL TENANT PREFIX COUNT SIZE GO         compression misses of SIZE-byte
//       values under key PREFIX<i>
//   mark URL TENANT SCOPE PREFIX COUNT LIMIT GO   mark_recovered of one body per
//       call ("PREFIX<i>") with tenant_session_limit LIMIT; a refusal counts 0
//   observe URL TENANT SCOPE COUNT GO             observe_cache
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace durable = brindlecoast::service::durable;
namespace storage = brindlecoast::service::storage;
namespace core = brindlecoast::core;

namespace {

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

void wait_for(const std::string& path) {
  while (access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

int run(int argc, char** argv) {
  const std::string mode = argv[1];
  storage::Store store(argv[2], kKey);
  durable::DurableState& state = store.durable();
  const std::string tenant = argv[3];
  long done = 0;
  if (mode == "elide" && argc == 9) {
    const std::string prefix = argv[4];
    const long count = std::atol(argv[5]);
    const std::string body(static_cast<std::size_t>(std::atol(argv[6])), 'e');
    state.tenant_object_limit = std::atoll(argv[7]);
    wait_for(argv[8]);
    for (long i = 0; i < count; ++i) done += static_cast<long>(state.store_elisions(tenant, {{prefix + std::to_string(i), body}}).size());
  } else if (mode == "cache" && argc == 8) {
    const std::string prefix = argv[4];
    const long count = std::atol(argv[5]);
    const std::string text(static_cast<std::size_t>(std::atol(argv[6])), 'c');
    wait_for(argv[7]);
    for (long i = 0; i < count; ++i) {
      auto [value, hit] = state.compression(tenant, prefix + std::to_string(i), [&] { return core::Json::array({text}); });
      done += hit ? 0 : 1;
    }
  } else if (mode == "mark" && argc == 9) {
    const std::string scope = argv[4];
    const std::string prefix = argv[5];
    const long count = std::atol(argv[6]);
    state.tenant_session_limit = std::atoll(argv[7]);
    wait_for(argv[8]);
    for (long i = 0; i < count; ++i) {
      const std::string body = prefix + std::to_string(i);
      try {
        state.mark_recovered(tenant, scope, {{core::sha256_hex(body).substr(0, 24), body}});
        ++done;
      } catch (const storage::Denied&) {
      }
    }
  } else if (mode == "observe" && argc == 7) {
    const std::string scope = argv[4];
    const long count = std::atol(argv[5]);
    wait_for(argv[6]);
    for (long i = 0; i < count; ++i) {
      state.observe_cache(tenant, scope, 1, 2);
      ++done;
    }
  } else {
    return 2;
  }
  std::printf("%ld\n", done);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
