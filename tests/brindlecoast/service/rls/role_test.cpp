/*
 * Checks which JSON values role_name accepts as a tenant role, and that a refusal is an
 * InvalidValue with one fixed message, whether the text or the JSON type is wrong.
 */
#include "brindlecoast/service/rls.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::rls {
namespace {

using core::Json;

TEST(TenantRoleName, AcceptsOnlyDedicatedIdentifiers) {
  // The prefix has 8 characters, so 48 more give the longest accepted name and 49 more are
  // refused.
  const std::pair<Json, bool> cases[] = {
      {Json("pelmora_a"), true},
      {Json("pelmora_tenant_rw_2"), true},
      {Json("pelmora_" + std::string(48, 'x')), true},  // 56 characters
      {Json("pelmora_" + std::string(49, 'x')), false},
      {Json("pelmora_"), false},
      {Json("pelmora_Rw"), false},
      {Json("pelmora_r-w"), false},
      {Json("pelmora_r w"), false},
      {Json("tenant_rw"), false},
      {Json("xpelmora_rw"), false},
      {Json("pelmora_rw\""), false},
      {Json(""), false},
      {Json(5), false},
      {Json(), false},
  };
  for (const auto& [role, valid] : cases) {
    if (valid) {
      // Comparing addresses shows that the argument itself is handed back, not a copy, so the
      // result lives no longer than the argument.
      EXPECT_EQ(&role_name(role), &role) << core::dumps(role);
    } else {
      try {
        role_name(role);
        ADD_FAILURE() << "accepted " << core::dumps(role);
      } catch (const core::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "Tenant role must be a dedicated pelmora_* SQL identifier");
      }
    }
  }
}

}  // namespace
}  // namespace brindlecoast::service::rls
