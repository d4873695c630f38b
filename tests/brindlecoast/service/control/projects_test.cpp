// Projects and the access rule of scoped and unscoped records, on every
// backend.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "brindlecoast/service/control/records_testing.hpp"
#include "brindlecoast/service/durable/internal.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::control {
namespace {

using core::Json;
using durable::testing::kNow;
using namespace control::testing;

class ProjectsTest : public ControlTest {
 protected:
  // _access inside a tenant transaction under the lock.
  void access(const Json& value, const std::string& actor, bool write) {
    store().tx("t", [&](sql::Connection& c) {
      durable()._lock(c, "t");
      plane()._access(c, "t", value, actor, write);
    });
  }
  // A record written straight through the primitive, as another subsystem would.
  void put(const std::string& kind, const std::string& key, const Json& value) {
    store().tx("t", [&](sql::Connection& c) {
      durable()._lock(c, "t");
      plane()._write(c, "t", kind, Json(key), value, Json(0), Json(kMaxRecordTtl));
    });
  }
};

TEST_P(ProjectsTest, MemberListsAreCheckedBeforeTheStore) {
  core::JsonObject many;
  for (int i = 0; i < 200; ++i) {
    std::string id(64, '0');
    const std::string n = std::to_string(i);
    id.replace(64 - n.size(), n.size(), n);
    many.set(id, Json("viewer"));
  }
  many.set(A, Json("owner"));  // 201 entries
  struct Case {
    Json members;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {Json::array({A}), "invalid_members"},
      {Json(), "invalid_members"},
      {Json(many), "invalid_members"},
      {Json::object({{A, "owner"}, {std::string(63, 'b'), "viewer"}}), "invalid_members"},
      {Json::object({{A, "owner"}, {std::string(65, 'b'), "viewer"}}), "invalid_members"},
      {Json::object({{A, "owner"}, {std::string(63, 'b') + "B", "viewer"}}), "invalid_members"},
      {Json::object({{A, "owner"}, {B, "admin"}}), "invalid_members"},
      {Json::object({{A, "owner"}, {B, 1}}), "invalid_members"},
      {Json::object({}), "acting_owner_required"},
      {Json::object({{A, "editor"}, {B, "owner"}}), "acting_owner_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::dumps(c.members));
    EXPECT_DENIED(plane().project("t", A, Json("p"), c.members), c.refusal, 400);
  }
  // An actor that is no member identifier can never write a project.
  EXPECT_DENIED(plane().project("t", "alice", Json("p"), Json::object({{"alice", "owner"}})), "invalid_members", 400);
  EXPECT_DENIED(plane().project("t", "alice", Json("p"), Json::object({{A, "owner"}})), "acting_owner_required", 400);
  const std::string first = many.begin()->first;
  many.erase(first);  // 200 entries
  EXPECT_EQ(plane().project("t", A, Json("p"), Json(many)).at("revision"), Json(1));
  EXPECT_EQ(count("pelmora_records"), 1);
}

TEST_P(ProjectsTest, OnlyOwnersReplaceTheList) {
  const Json created = make_project("p", {{B, "editor"}, {C, "viewer"}});
  EXPECT_EQ(core::dumps(created), R"({"id":"p","revision":1,"expires":)" + core::format_double(kNow + 2592000) +
                                      R"(,"value":{"members":{")" + B + R"(":"editor",")" + C + R"(":"viewer",")" + A +
                                      R"(":"owner"},"owner":")" + A + R"("}})");
  // An editor naming itself owner, or a non-owner naming a stale revision: 403.
  EXPECT_DENIED(plane().project("t", B, Json("p"), members({{B, "owner"}}), Json(1)), "project_owner_required", 403);
  EXPECT_DENIED(plane().project("t", C, Json("p"), members({{C, "owner"}}), Json(7)), "project_owner_required", 403);
  // An owner naming a stale revision, or creating it again: 409.
  EXPECT_DENIED(plane().project("t", A, Json("p"), members({{A, "owner"}}), Json(0)), "revision_conflict", 409);
  EXPECT_DENIED(plane().project("t", A, Json("p"), members({{A, "owner"}}), Json(2)), "revision_conflict", 409);
  // An owner hands the list on; the new owner may replace it from then on.
  EXPECT_EQ(plane().project("t", A, Json("p"), members({{A, "owner"}, {B, "owner"}}), Json(1)).at("revision"), Json(2));
  const Json third = plane().project("t", B, Json("p"), members({{B, "owner"}}), Json(2));
  EXPECT_EQ(third.at("value").at("owner"), Json(B));
  EXPECT_DENIED(plane().project("t", A, Json("p"), members({{A, "owner"}}), Json(3)), "project_owner_required", 403);
  EXPECT_DENIED(plane().project("t", A, Json("bad key"), members({{A, "owner"}})), "invalid_identifier", 400);

  // One audit row per write: actor, id and revision, never the members.
  const std::vector<Json> rows = audits("project.members");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[2].identical(Json::object({{"actor", B}, {"id", "p"}, {"revision", 3}}))) << core::dumps(rows[2]);
}

TEST_P(ProjectsTest, AccessFollowsScopeAndRole) {
  make_project("p", {{B, "editor"}, {C, "viewer"}});
  const Json in_p = Json::object({{"project", "p"}, {"owner", C}});
  struct Case {
    Json value;
    std::string actor;
    bool read;
    bool write;
  };
  const std::vector<Case> cases = {
      {in_p, A, true, true},
      {in_p, B, true, true},
      {in_p, C, true, false},  // a viewer reads; its own `owner` gives it nothing more
      {in_p, "dddd", false, false},
      {Json::object({{"project", "gone"}, {"owner", A}}), A, false, false},
      {Json::object({{"owner", A}}), A, true, true},
      {Json::object({{"owner", A}}), B, false, false},
      {Json::object({{"project", nullptr}}), A, false, false},  // no owner matches nobody
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::dumps(c.value) + " " + c.actor.substr(0, 4));
    for (const bool write : {false, true}) {
      if (write ? c.write : c.read) {
        access(c.value, c.actor, write);
      } else {
        EXPECT_DENIED(access(c.value, c.actor, write), "record_not_found", 404);
      }
    }
  }
  EXPECT_DENIED(access(Json::object({{"project", 5}, {"owner", A}}), A, false), "invalid_identifier", 400);
  EXPECT_DENIED(access(Json::object({{"project", "a b"}}), A, true), "invalid_identifier", 400);
  // Once the project has expired nobody reaches its records, members neither.
  clock_.set_wall(kNow + 2592000);
  EXPECT_DENIED(access(in_p, A, false), "record_not_found", 404);
}

TEST_P(ProjectsTest, EmptyAndZeroProjectsLeaveARecordItsOwnersAlone) {
  // Every spelling of "no project", numeric zero included however it is
  // written, judges the record by its owner and never reads a project.
  for (const char* project : {"null", "false", "0", "0.0", "-0", "0e7", "-0.000E-3", "\"\"", "[]", "{}"}) {
    SCOPED_TRACE(project);
    Json value = core::loads(std::string(R"({"owner":")") + A + R"(","project":)" + project + "}");
    access(value, A, true);
    EXPECT_DENIED(access(value, B, false), "record_not_found", 404);
  }
  // A non-zero number is a project id, and not a valid one.
  EXPECT_DENIED(access(core::loads(R"({"owner":"x","project":0.5})"), "x", false), "invalid_identifier", 400);
  EXPECT_DENIED(access(core::loads(R"({"owner":"x","project":1e-9})"), "x", false), "invalid_identifier", 400);
}

TEST_P(ProjectsTest, AnExpiredIdIsNotRetakenWhileOthersRecordsNameIt) {
  make_project("p", {{B, "owner"}});
  put("resource", "r1", Json::object({{"owner", B}, {"project", "p"}, {"text", "b's"}}));
  put("policy", "q1", Json::object({{"owner", A}, {"project", "p"}}));
  clock_.set_wall(kNow + 2592000);  // the project is gone, B's resource lives on
  // Neither former member may take the id while another's record names it.
  EXPECT_DENIED(plane().project("t", A, Json("p"), members({{A, "owner"}})), "project_in_use", 409);
  EXPECT_DENIED(plane().project("t", C, Json("p"), members({{C, "owner"}})), "project_in_use", 409);
  // Once only records of the creator itself name it, the id is free again.
  exec("DELETE FROM pelmora_records WHERE id = 'r1'");
  EXPECT_EQ(plane().project("t", A, Json("p"), members({{A, "owner"}})).at("revision"), Json(1));
  EXPECT_EQ(audits("project.members").size(), 2u);
}

// Two stores on one database stand for two service processes: of many
// writes naming the same revision of one record, one wins and every other
// sees the conflict, whatever the operation.
TEST_P(ProjectsTest, ConcurrentWritesOfOneRevisionLetOneWin) {
  if (memory()) GTEST_SKIP() << "one connection only";
  using Write = std::function<void(ControlPlane&, int)>;
  const Json owner_only = members({{A, "owner"}});
  const std::vector<std::pair<std::string, Write>> writes = {
      {"project", [&](ControlPlane& p, int) { p.project("t", A, Json("p"), owner_only, Json(1)); }},
      {"resource", [&](ControlPlane& p, int i) { p.resource("t", A, Json("r"), Json(std::to_string(i)), Json(1)); }},
      {"remember", [&](ControlPlane& p, int i) { p.remember("t", A, Json("m"), Json(std::to_string(i)), Json(1)); }},
  };
  plane().project("t", A, Json("p"), owner_only);
  plane().resource("t", A, Json("r"), Json("first"));
  plane().remember("t", A, Json("m"), Json("first"));
  std::vector<std::unique_ptr<storage::Store>> stores;
  for (int i = 0; i < 2; ++i) stores.push_back(open_store());
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    std::atomic<int> won{0};
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&, i] {
        try {
          write(control::of(*stores[static_cast<std::size_t>(i % 2)]), i);
          ++won;
        } catch (const storage::Denied& denied) {
          if (std::string_view(denied.code()) == "revision_conflict") ++conflicts;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(conflicts.load(), 49);
  }
}

// New keys written at once from two stores never take the tenant past its
// record limit.
TEST_P(ProjectsTest, ConcurrentNewKeysKeepTheQuota) {
  if (memory()) GTEST_SKIP() << "one connection only";
  admin().tx([&](sql::Connection& c) {
    std::vector<sql::Value> values;
    for (int i = 0; i < 9990; ++i) {
      values.insert(values.end(), {sql::Value("t"), sql::Value("route"), sql::Value("fill" + std::to_string(i)),
                                   sql::Value(1), sql::Value(sql::Bytes{"x"}), sql::Value(1),
                                   sql::Value(kNow + 1000)});
    }
    durable::detail::insert_rows(c, RECORDS, {"tenant", "kind", "id", "revision", "ciphertext", "size", "expires"},
                                 std::move(values));
  });
  std::vector<std::unique_ptr<storage::Store>> stores;
  for (int i = 0; i < 2; ++i) stores.push_back(open_store());
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      try {
        control::of(*stores[static_cast<std::size_t>(i % 2)])
            .resource("t", A, Json("new" + std::to_string(i)), Json("x"));
        ++won;
      } catch (const storage::Denied& denied) {
        if (std::string_view(denied.code()) == "tenant_record_quota") ++refused;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 10);
  EXPECT_EQ(refused.load(), 40);
  EXPECT_EQ(count("pelmora_records", "tenant = 't'"), 10000);
}

INSTANTIATE_TEST_SUITE_P(Backends, ProjectsTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::control
