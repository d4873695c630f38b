#pragma once
// What the hosted-route benchmarks share: a PostgreSQL schema of their own
// for one run, and the hosted service's settings they time the routes under.

#include <string>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"

namespace brindlecoast::bench {

// A fresh schema ("bench_" and 12 hex digits, into `schema`) in the
// PostgreSQL database at `url`, and the URL whose connections work in it.
inline std::string make_postgres_schema(const std::string& url, std::string& schema) {
  schema = "bench_" + core::sha256_hex(core::uuid4()).substr(0, 12);
  {
    service::storage::Store base(url, "", false, "", service::storage_modules());
    base.engine().connect()->execute("CREATE SCHEMA " + schema);
  }
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
}

// Drops what make_postgres_schema made, and everything in it.
inline void drop_postgres_schema(const std::string& url, const std::string& schema) {
  service::storage::Store base(url, "", false, "", service::storage_modules());
  base.engine().connect()->execute("DROP SCHEMA " + schema + " CASCADE");
}

// The hosted service on `database_url` with durable state under a fixed
// key, a fixed operator token and public URL, 64 permits and no optimizer,
// so that what is timed is the route and the store.
inline service::config::Config hosted_config(std::string database_url) {
  service::config::Config c;
  c.database_url = std::move(database_url);
  c.hosted = true;
  c.auto_migrate = true;
  c.admin_token = std::string(32, 'a');
  c.public_url = "https://proxy.example";
  c.durable_state_enabled = true;
  c.encryption_key = core::base64url_encode(std::string(32, 'e'), true);
  c.max_inflight = 64;
  c.optimize = false;
  c.optimizer_workers = 0;
  c.optimizer_warmup_ms = 0;
  return c;
}

}  // namespace brindlecoast::bench
