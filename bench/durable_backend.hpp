#pragma once
// The stores the durable-state benchmarks run on: one migrated store per
// backend for the whole run, SQLite (a file in WAL mode) and PostgreSQL (when
// PELMORA_TEST_POSTGRES_URL names a server; a schema of the run's own), each
// with tenants t0..t7 whose policy turns every durable family on. Call
// Backend::drop_all() before main returns: the stores close before the
// process's exit handlers run (libpq and OpenSSL clean up there), and the
// schema and the folder are removed.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"

namespace durable_bench {

namespace core = brindlecoast::core;
namespace durable = brindlecoast::service::durable;
namespace storage = brindlecoast::service::storage;

inline constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr int kTenants = 8;

inline core::Json flags() {
  return core::Json::object({{"shared_cache_enabled", true},
                             {"code_elision_enabled", true},
                             {"response_cache_enabled", true},
                             {"recovery_enabled", true},
                             {"sessions_enabled", true}});
}

class Backend {
 public:
  static Backend* sqlite() {
    static Backend* backend = [] {
      const auto dir = std::filesystem::temp_directory_path() / ("pelmora-durable-bench-" + core::uuid4());
      std::filesystem::create_directories(dir);
      auto* b = new Backend("sqlite:///" + (dir / "bench.sqlite").string());
      b->dir_ = dir;
      created().push_back(b);
      return b;
    }();
    return backend;
  }
  static Backend* postgres() {
    static Backend* backend = []() -> Backend* {
      const char* url = std::getenv("PELMORA_TEST_POSTGRES_URL");
      if (url == nullptr || *url == '\0') return nullptr;
      const std::string schema = "bench_" + core::sha256_hex(core::uuid4()).substr(0, 12);
      {
        storage::Store base(url, "", false, "", brindlecoast::service::storage_modules());
        base.engine().connect()->execute("CREATE SCHEMA " + schema);
      }
      std::string with = std::string(url) + (std::string(url).find('?') == std::string::npos ? "?" : "&") +
                         "options=-csearch_path%3D" + schema;
      auto* b = new Backend(with);
      b->base_url_ = url;
      b->schema_ = schema;
      created().push_back(b);
      return b;
    }();
    return backend;
  }
  static void drop_all() {
    for (Backend* b : created()) {
      b->store_.reset();
      if (!b->schema_.empty()) {
        storage::Store base(b->base_url_, "", false, "", brindlecoast::service::storage_modules());
        base.engine().connect()->execute("DROP SCHEMA " + b->schema_ + " CASCADE");
      }
      if (!b->dir_.empty()) std::filesystem::remove_all(b->dir_);
    }
  }

  storage::Store& store() { return *store_; }
  durable::DurableState& state() { return durable::of(*store_); }

 private:
  // The backends this run has opened, which drop_all() removes.
  static std::vector<Backend*>& created() {
    static std::vector<Backend*> all;
    return all;
  }

  explicit Backend(const std::string& url) : store_(std::make_unique<storage::Store>(url, kKey, true, "", brindlecoast::service::storage_modules())) {
    for (int i = 0; i < kTenants; ++i) store_->create_tenant("t" + std::to_string(i), flags());
  }

  std::unique_ptr<storage::Store> store_;
  std::string base_url_;
  std::string schema_;
  std::filesystem::path dir_;
};

// range(0) of a benchmark: 0 SQLite, 1 PostgreSQL (null without a server).
inline Backend* backend_of(const benchmark::State& state) {
  return state.range(0) == 0 ? Backend::sqlite() : Backend::postgres();
}

}  // namespace durable_bench
