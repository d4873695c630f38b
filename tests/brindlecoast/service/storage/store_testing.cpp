#include "store_testing.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/service/rls.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "support/process.hpp"

extern char** environ;

namespace brindlecoast::service::storage::testing {

void StoreTest::SetUp() {
  PELMORA_OPEN_TEST_DATABASE(db_, GetParam());
  store_ = std::make_unique<Store>(db_->url(), kKey, true, "", brindlecoast::service::storage_modules());
  if (GetParam() == test_support::Backend::PostgresTenantRole) {
    role_ = db_->role();
    rls::install(*store_, core::Json(role_));
    store_ = open_store(role_);
  }
}

void StoreTest::TearDown() {
  store_.reset();
  db_.reset();
}

std::unique_ptr<Store> StoreTest::open_store(const std::string& rls_role, bool initialize) const {
  return std::make_unique<Store>(db_->url(), kKey, initialize, rls_role.empty() ? role_ : rls_role,
                                 brindlecoast::service::storage_modules());
}

std::vector<std::unique_ptr<Store>> StoreTest::stores(int n) const {
  std::vector<std::unique_ptr<Store>> out;
  for (int i = 0; i < n; ++i) out.push_back(memory() ? nullptr : open_store());
  return out;
}

std::string StoreTest::request_in(const std::string& tenant, std::string_view state, const core::Json& changes,
                                  std::optional<std::int64_t> reserved) {
  const std::string request = request_id();
  store_->admit(tenant, request, "openai", "m", 100, reserved);
  if (state == "pending") return request;
  const core::Json usage = core::Json::object({{"input", 40}, {"cached_input", 10}, {"output", 5}});
  if (state == "complete") store_->attempt(request, tenant, 200, usage, 7, true);
  if (state == "unpriced") store_->attempt(request, tenant, 200, usage, std::nullopt, true);
  store_->finish(request, tenant, 200, changes);
  return request;
}

std::vector<sql::Row> StoreTest::rows(const std::string& query, const sql::Params& params) {
  sql::Checkout c = store_->engine().connect();
  return c->execute(query, params).rows;
}

std::int64_t StoreTest::count(const std::string& table, const std::string& where, const sql::Params& params) {
  return rows("SELECT COUNT(*) FROM " + table + " WHERE " + where, params).at(0).at(0).as_int();
}

void StoreTest::exec(const std::string& statement, const sql::Params& params) {
  sql::Checkout c = store_->engine().connect();
  c->execute(statement, params);
}

void StoreTest::freeze_clock(double now) {
  now_ = now;
  store_->set_clock([this] { return now_; });
}

std::string request_id() { return core::uuid4(); }

int spawn_worker(const std::vector<std::string>& args, const std::string& output) {
  std::string program = test_support::built_executable("tests/pelmora_store_worker");
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) ADD_FAILURE() << "cannot start " << program;
  return rc == 0 ? pid : -1;
}

int wait_worker(int pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace brindlecoast::service::storage::testing
