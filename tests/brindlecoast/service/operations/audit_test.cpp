// The audit trail's export as a hash chain and its verification.
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/operations/operations_testing.hpp"

namespace brindlecoast::service::operations::testing {
namespace {

using core::Json;

// The events are inserted with fixed ids and times rather than through the store's own audit
// writer, so the exported order and every link can be predicted.
class AuditChain : public OperationsTest {
 protected:
  // A tenant of nullopt is stored as NULL, which gives an event that belongs to no tenant.
  void event(const std::string& id, const std::optional<std::string>& tenant, const std::string& details,
             double created) {
    exec("INSERT INTO audit (id, tenant, action, details, created) VALUES (:id, :tenant, 'test.event', :details, "
         ":created)",
         {{"id", id}, {"tenant", tenant}, {"details", details}, {"created", created}});
  }

  // Three events of t1 (two at the same time), one without a tenant, one of
  // t2.
  void stock() {
    // The rows go in out of order on purpose: b-2 before a-1 at the same time 20.0, and the
    // earliest, 10.25, only third. An export in insertion order would fail the expected c-3, a-1,
    // b-2, d-4, e-5, which is by time and then by id.
    event("b-2", "t1", "{\"n\": 2, \"text\": \"caf\u00e9\"}", 20.0);
    event("a-1", "t1", R"({"n": 1})", 20.0);
    event("c-3", std::nullopt, "{}", 10.25);
    event("d-4", "t2", "{}", 30.1);
    event("e-5", "t1", "{\"q\": \"\\\"quoted\\\"\"}", 40.0);
  }

  // Turns the outcome into text for the table of cases: the message of an InvalidValue, or
  // "verified" when the call returns. Exceptions of other types are not caught by this handler.
  std::string verify_failure(const Json& bundle) {
    try {
      verify_audit(bundle);
    } catch (const core::InvalidValue& failure) {
      return failure.what();
    }
    return "verified";
  }
};

std::vector<std::string> ids(const Json& bundle) {
  std::vector<std::string> out;
  for (const Json& event : bundle.at("events").as_array()) out.push_back(event.at("id").as_string());
  return out;
}

TEST_P(AuditChain, ExportsAChainThatVerifiesAndRoundTripsAsText) {
  stock();
  const Json all = audit_export(store());
  EXPECT_EQ(ids(all), (std::vector<std::string>{"c-3", "a-1", "b-2", "d-4", "e-5"}));
  // The first event has no predecessor, so its link is the fixed GENESIS value.
  std::string previous(GENESIS);
  for (const Json& event : all.at("events").as_array()) {
    std::vector<std::string> members;
    for (const auto& [name, value] : event.as_object()) members.push_back(name);
    // Names are compared in iteration order, so a member that moved fails here as well as one
    // missing or added.
    EXPECT_EQ(members, (std::vector<std::string>{"id", "tenant", "action", "details", "created", "previous_sha256",
                                                 "sha256"}));
    EXPECT_EQ(event.at("previous_sha256"), Json(previous));
    // The digest is recomputed here without verify_audit. It covers every member but itself,
    // including previous_sha256, so each digest depends on all the events before it.
    core::JsonObject hashed = event.as_object();
    hashed.erase("sha256");
    previous = core::sha256_hex(control::canonical(Json(hashed)));
    EXPECT_EQ(event.at("sha256"), Json(previous));
  }
  // The root repeats the last event's digest; this is what reveals events cut from the end, where
  // no later link is left to break.
  EXPECT_EQ(all.at("root_sha256"), Json(previous));
  EXPECT_EQ(all.at("events").at(0).at("tenant"), Json());
  EXPECT_EQ(all.at("events").at(0).at("created"), Json(10.25));
  // Non-ASCII details are hashed as their UTF-8 bytes, written as they are.
  const core::JsonObject& second = all.at("events").at(2).as_object();
  core::JsonObject unhashed = second;
  unhashed.erase("sha256");
  EXPECT_NE(control::canonical(Json(unhashed)).find("caf\u00e9"), std::string::npos);
  EXPECT_TRUE(verify_audit(all));
  // Numbers such as 10.25 and 30.1 and the non-ASCII text must survive writing and parsing
  // exactly, or the canonical form and its digest would differ.
  EXPECT_TRUE(verify_audit(core::loads(core::dumps(all))));
  // Exporting leaves no event behind in the trail, otherwise the second export would be longer and
  // have another root.
  EXPECT_TRUE(audit_export(store()).identical(all));

  // A tenant's export is a chain of its own: a-1 links to GENESIS here, while in the full export
  // it links to c-3.
  const Json t1 = audit_export(store(), std::string_view("t1"));
  EXPECT_EQ(ids(t1), (std::vector<std::string>{"a-1", "b-2", "e-5"}));
  EXPECT_TRUE(verify_audit(t1));
  EXPECT_EQ(ids(audit_export(store(), std::string_view(""))), std::vector<std::string>{});
}

TEST_P(AuditChain, AnEmptyTrailIsTheGenesis) {
  const Json none = audit_export(store(), std::string_view("t1"));
  EXPECT_TRUE(none.identical(Json::object(
      {{"schema", "pelmora.audit.v1"},
       {"events", Json::array({})},
       {"root_sha256", std::string(GENESIS)},
       {"protection", "export to separately administered immutable storage; database itself is not tamper proof"}})));
  EXPECT_TRUE(verify_audit(none));
  core::JsonObject other = none.as_object();
  // With no events the root has to be GENESIS itself, so another well-formed digest is refused.
  other.set("root_sha256", std::string(64, 'f'));
  EXPECT_EQ(verify_failure(Json(other)), "audit root changed");
}

TEST_P(AuditChain, EveryChangeIsFoundAtItsEvent) {
  stock();
  const Json bundle = audit_export(store());
  using Edit = std::function<void(core::JsonObject&, core::JsonArray&)>;
  struct Case {
    std::string what;
    Edit edit;
    std::string failure;
  };
  // The lambda captures by value because it is called after the arguments of member are gone.
  // Setting a name the event lacks adds it, which the "added member" case uses.
  auto member = [](std::size_t index, std::string name, Json value) -> Edit {
    return [=](core::JsonObject&, core::JsonArray& events) { events[index].as_object().set(name, value); };
  };
  // The message tells where the change shows. An edited event no longer matches its own digest; a
  // removed or moved one breaks a link, as when b-2 goes and d-4 still names its digest after a-1;
  // a lost tail shows only at the root. The time 20.000000000000004 is the next double above 20,
  // so even the smallest step counts.
  const std::vector<Case> cases = {
      {"details", member(2, "details", Json("{\"n\": 3, \"text\": \"caf\u00e9\"}")), "audit event changed"},
      {"action", member(0, "action", Json("test.evenT")), "audit event changed"},
      {"created", member(1, "created", Json(20.000000000000004)), "audit event changed"},
      {"tenant", member(0, "tenant", Json("t1")), "audit event changed"},
      {"id", member(4, "id", Json("e-6")), "audit event changed"},
      {"added member", member(3, "note", Json(1)), "audit event changed"},
      {"first removed", [](core::JsonObject&, core::JsonArray& e) { e.erase(e.begin()); }, "audit chain mismatch"},
      {"inner removed", [](core::JsonObject&, core::JsonArray& e) { e.erase(e.begin() + 2); }, "audit chain mismatch"},
      {"swapped", [](core::JsonObject&, core::JsonArray& e) { std::swap(e[1], e[2]); }, "audit chain mismatch"},
      {"last removed", [](core::JsonObject&, core::JsonArray& e) { e.pop_back(); }, "audit root changed"},
      {"root", [](core::JsonObject& b, core::JsonArray&) { b.set("root_sha256", std::string(GENESIS)); },
       "audit root changed"},
      {"schema and protection",
       [](core::JsonObject& b, core::JsonArray&) {
         // These two members lie outside the hashed events, so changing them does not affect
         // verification.
         b.set("schema", "other");
         b.set("protection", "none");
       },
       "verified"},
  };
  for (const Case& c : cases) {
    core::JsonObject changed = bundle.as_object();
    // The events are edited as a separate copy and put back afterwards, so an edit reaches them
    // through its second argument; the first is for the bundle's other members. The shared bundle
    // stays unchanged for the next case.
    core::JsonArray events = changed.at("events").as_array();
    c.edit(changed, events);
    changed.set("events", Json(std::move(events)));
    EXPECT_EQ(verify_failure(Json(changed)), c.failure) << c.what;
  }
  core::JsonObject no_events = bundle.as_object();
  no_events.erase("events");
  // A bundle without events is reported as a missing key, not as a broken chain.
  EXPECT_THROW(verify_audit(Json(no_events)), core::MissingKey);
}

INSTANTIATE_TEST_SUITE_P(Backends, AuditChain, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::operations::testing
