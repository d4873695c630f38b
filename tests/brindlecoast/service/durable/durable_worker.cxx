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
//   save URL TENANT COUNT SIZE LIMIT GO           save_original of SIZE bytes with
//       tenant_object_limit LIMIT; a refusal counts 0
//
// Two more run session_apply through a real engine and print otherwise:
//   session URL TENANT SCOPE PREFIX COUNT TRACK GO   COUNT calls on one scope,
//       call i sending a log, then the messages PREFIX0..PREFIXi; with TRACK
//       "track" each call expects the revision the one before received (0 at
//       first; after a conflict the next call expects none). Prints one word
//       per call: REVISION:EXPECTED, or c:EXPECTED for a conflict ("-": none).
//   kill URL TENANT SCOPE   one call whose optimizer kills the process, between
//       the transaction that classified and the one that would write.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"

namespace durable = brindlecoast::service::durable;
namespace storage = brindlecoast::service::storage;
namespace core = brindlecoast::core;
namespace engine = brindlecoast::service::engine;

namespace {

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

void wait_for(const std::string& path) {
  while (access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

core::Json message(const std::string& role, const std::string& text) {
  return core::Json::object({{"role", core::Json(role)}, {"content", core::Json(text)}});
}

// A conversation with a log the engine packs, then `tail`.
core::Json conversation(const std::vector<std::string>& tail) {
  std::string log;
  for (int i = 0; i < 80; ++i) {
    log += "2024-03-01 10:00:" + std::to_string(10 + i % 50) + " INFO request " + std::to_string(i) + " served\n";
  }
  core::JsonArray messages{message("user", "look at the log"), message("assistant", "reading it"),
                           message("user", log)};
  for (const std::string& text : tail) messages.push_back(message("user", text));
  return core::Json::object({{"model", "claude-x"}, {"messages", core::Json(std::move(messages))}});
}

durable::SessionOptimizer through(engine::Engine& engine, const std::string& scope) {
  return [&engine, scope](const core::Json& body, std::size_t frozen) {
    engine::ApplyOptions options;
    // A budget no loaded machine runs out of: what is packed must not depend
    // on how busy the machine is.
    options.budget_ms = 60'000;
    options.start_index = frozen;
    options.insert_recovered = false;
    engine::ApplyResult result = engine.apply(body, scope, options);
    const std::int64_t hits = result.hits;
    std::optional<core::Json> rewritten = std::move(result.body);
    return durable::SessionRewrite{std::move(rewritten), engine::changes_from(std::move(result), frozen), hits};
  };
}

int sessions(int argc, char** argv, durable::DurableState& state) {
  const std::string mode = argv[1];
  const std::string tenant = argv[3];
  const std::string scope = argv[4];
  engine::Engine engine;
  if (mode == "kill" && argc == 5) {
    state.session_apply(tenant, scope, conversation({"killed"}), [](const core::Json&, std::size_t) -> durable::SessionRewrite {
      raise(SIGKILL);
      return {};
    });
    return 1;
  }
  if (mode != "session" || argc != 9) return 2;
  const std::string prefix = argv[5];
  const long count = std::atol(argv[6]);
  const bool track = std::string(argv[7]) == "track";
  wait_for(argv[8]);
  std::vector<std::string> tail;
  // The revision the next call expects, when it expects one.
  std::int64_t last = 0;
  bool expecting = track;
  std::string out;
  for (long i = 0; i < count; ++i) {
    tail.push_back(prefix + std::to_string(i));
    durable::SessionOptions options;
    if (expecting) options.expected_revision = last;
    const std::string expected = expecting ? std::to_string(last) : "-";
    try {
      durable::SessionResult result =
          state.session_apply(tenant, scope, conversation(tail), through(engine, scope), options);
      last = result.info.at("revision").as_int();
      out += std::to_string(last) + ":" + expected + " ";
      expecting = track;
    } catch (const storage::Denied& denied) {
      if (denied.code() != "session_revision_conflict") throw;
      out += "c:" + expected + " ";
      expecting = false;  // the next call expects nothing, then tracks again
    }
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

int run(int argc, char** argv) {
  const std::string mode = argv[1];
  storage::Store store(argv[2], kKey, false, "", brindlecoast::service::storage_modules());
  durable::DurableState& state = durable::of(store);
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
  } else if (mode == "save" && argc == 8) {
    const long count = std::atol(argv[4]);
    const std::string raw(static_cast<std::size_t>(std::atol(argv[5])), 's');
    state.tenant_object_limit = std::atoll(argv[6]);
    wait_for(argv[7]);
    for (long i = 0; i < count; ++i) {
      try {
        state.save_original(tenant, "owner", raw);
        ++done;
      } catch (const storage::Denied& denied) {
        if (denied.code() != "original_storage_quota_exceeded") throw;
      }
    }
  } else if (mode == "session" || mode == "kill") {
    return sessions(argc, argv, state);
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
