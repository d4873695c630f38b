#pragma once
// A tenant "t" on every backend, three actors with member-shaped identifiers,
// and the control plane's operations bound to that tenant.
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"

namespace brindlecoast::service::control::testing {

inline const std::string A(64, 'a');
inline const std::string B(64, 'b');
inline const std::string C(64, 'c');

class ControlTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    if (store_) {
      core::Json flags = durable::testing::all_flags();
      flags.as_object().set("memory_enabled", core::Json(true));
      tenant("t", flags);
    }
  }
  ControlPlane& plane() { return control::of(store()); }

  // Members object from (actor, role) pairs.
  static core::Json members(std::initializer_list<std::pair<std::string, std::string>> roles) {
    core::JsonObject out;
    for (const auto& [actor, role] : roles) out.set(actor, core::Json(role));
    return core::Json(std::move(out));
  }
  // Project `key` owned by A with the given further members.
  core::Json make_project(const std::string& key,
                          std::initializer_list<std::pair<std::string, std::string>> roles = {}) {
    core::Json list = members(roles);
    list.as_object().set(A, core::Json("owner"));
    return plane().project("t", A, core::Json(key), list);
  }
  // The details of the tenant's audit rows of `action`, oldest first.
  std::vector<core::Json> audits(const std::string& action) {
    std::vector<core::Json> out;
    for (const sql::Row& row : rows("SELECT details FROM audit WHERE action = :a ORDER BY created", {{"a", action}})) {
      out.push_back(core::loads(row.at(0).as_text()));
    }
    return out;
  }
};

}  // namespace brindlecoast::service::control::testing
