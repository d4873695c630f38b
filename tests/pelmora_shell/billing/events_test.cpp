// The webhook event readers over events as the ordinary JSON reader gives
// them, and the event states.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/billing.hpp"

namespace {

namespace core = brindlecoast::core;
namespace billing = pelmora_shell::billing;
using core::Json;

// The payload is spliced in as text, so NaN, repeated members, 4.99e4 and oversized integers reach
// the JSON reader exactly as written. A payload built from Json values could not carry a repeated
// member.
Json event(const std::string& payload) { return core::loads(R"({"event":"x","payload":)" + payload + "}"); }

// Comparing dumped text keeps the number's kind visible: 1700000000 and 1700000000.0 are different
// strings, and a null half of the pair shows as null.
std::string pair_text(const std::pair<Json, Json>& p) { return core::dumps(Json::array({p.first, p.second})); }

TEST(EventReaders, AmountsArePlainIntegersOfSixtyFourBits) {
  // An amount counts only if it is written as an integer, so 49900.0 and 4.99e4 give null although
  // their value is whole. The 64-bit limits are tried from both sides: 9223372036854775808 is one
  // above the largest value and gives null, while -9223372036854775808 is the smallest and is
  // kept. A refused amount does not spoil the currency beside it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"payment":{"entity":{"amount":49900,"currency":"INR"}}})", R"([49900,"INR"])"},
      {R"({"payment":{"entity":{"amount":49900.0,"currency":"INR"}}})", R"([null,"INR"])"},
      {R"({"payment":{"entity":{"amount":4.99e4,"currency":"INR"}}})", R"([null,"INR"])"},
      {R"({"payment":{"entity":{"amount":"49900","currency":"INR"}}})", R"([null,"INR"])"},
      {R"({"payment":{"entity":{"amount":true,"currency":"INR"}}})", R"([null,"INR"])"},
      {R"({"payment":{"entity":{"amount":NaN}}})", R"([null,null])"},
      {R"({"payment":{"entity":{"amount":9223372036854775808}}})", R"([null,null])"},
      {R"({"payment":{"entity":{"amount":-9223372036854775808,"currency":null}}})", R"([-9223372036854775808,null])"},
      // The last of a repeated member wins.
      {R"({"payment":{"entity":{"amount":1,"amount":2}}})", R"([2,null])"},
      {R"({})", R"([null,null])"},
      {R"(null)", R"([null,null])"},
      {R"({"payment":{"entity":{}}})", R"([null,null])"},
      {R"({"payment":{"entity":false}})", R"([null,null])"},
  };
  for (const auto& [payload, expected] : cases) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(pair_text(billing::amount_of(event(payload))), expected);
  }
  // Here the event has no payload member at all, which event() cannot express; it reads the same
  // as an empty payload.
  EXPECT_EQ(pair_text(billing::amount_of(core::loads(R"({"event":"x"})"))), "[null,null]");
}

TEST(EventReaders, TimesAreFiniteNumbersAboveZeroNeverBooleans) {
  struct Case {
    std::string payload;
    std::string period;              // subscription_of
    std::optional<double> paid;      // paid_at
  };
  // In the first row current_start is 0, which is not above zero, so paid_at falls back to the
  // payment's created_at, 1690000000. In the second the start is usable and the fraction survives.
  // Strings that hold digits are not converted, and false is not taken as a number. A bad time
  // leaves the subscription id standing, as the -5 row shows.
  const std::vector<Case> cases = {
      {R"({"subscription":{"entity":{"id":"sub_1","current_end":1700000000,"current_start":0}},
           "payment":{"entity":{"created_at":1690000000}}})",
       R"(["sub_1",1700000000])", 1690000000.0},
      {R"({"subscription":{"entity":{"id":"sub_1","current_end":1.7e9,"current_start":1600000000.5}}})",
       R"(["sub_1",1700000000.0])", 1600000000.5},
      {R"({"subscription":{"entity":{"id":"sub_1","current_end":-5,"current_start":true}},
           "payment":{"entity":{"created_at":1690000000}}})",
       R"(["sub_1",null])", 1690000000.0},
      {R"({"subscription":{"entity":{"id":"sub_1","current_end":"1700000000","current_start":"1"}},
           "payment":{"entity":{"created_at":false}}})",
       R"(["sub_1",null])", std::nullopt},
      {R"({"subscription":{"entity":{"current_end":Infinity,"current_start":NaN}},
           "payment":{"entity":{"created_at":-Infinity}}})",
       R"([null,null])", std::nullopt},
      {R"({"subscription":{"entity":{"id":null,"current_end":0}}})", R"([null,null])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Json e = event(c.payload);
    EXPECT_EQ(pair_text(billing::subscription_of(e)), c.period);
    // The doubles are compared exactly, which works because whole seconds and halves of this size
    // have an exact binary form.
    EXPECT_EQ(billing::paid_at(e), c.paid);
  }
}

TEST(EventReaders, NotesAreReadInTheOrderReceived) {
  // The string under "skipped" and the empty notes list must be passed over without an error.
  // Member order matters here: payment_link stands before payment, so the tenant is t-a and not
  // t-b, while the product paired with pay_1 is max, neither the earlier plus nor the later empty
  // one.
  const Json e = event(R"({
      "payment_link":{"entity":{"id":"plink_1","notes":{"pelmora_product":"plus","pelmora_tenant":"t-a"}}},
      "skipped":"not a wrapper",
      "order":{"entity":{"notes":[]}},
      "payment":{"entity":{"id":"pay_1","notes":{"pelmora_product":"max","pelmora_tenant":"t-b"}}},
      "refund":{"entity":{"notes":{"pelmora_product":""}}}})");
  EXPECT_EQ(pair_text(billing::payment_of(e)), R"(["pay_1","max"])");
  EXPECT_EQ(billing::tenant_of(e), Json("t-a"));
  // The payment has no invoice_id, and a missing one reads as null instead of throwing.
  EXPECT_EQ(billing::invoice_of(e), Json());
  EXPECT_EQ(pair_text(billing::payment_of(event("{}"))), "[null,null]");
  EXPECT_EQ(billing::tenant_of(event("{}")), Json());
}

TEST(EventReaders, RefundsAndInvoices) {
  struct Case {
    std::string payload;
    std::string id, payment;
    std::int64_t amount;
    std::string notes;
  };
  // The id, payment and notes columns hold dumped JSON, so a string carries its quotes and a
  // missing value is the text null. An amount that is a string, a fraction form or beyond 64 bits
  // becomes 0, not null. Null and empty-list notes become {}, but a list with content, ["a"], is
  // handed on as it is.
  const std::vector<Case> cases = {
      {R"({"refund":{"entity":{"id":"rfnd_1","payment_id":"pay_1","amount":500,
           "notes":{"pelmora_reason":"proration","pelmora_task":"t"}}}})",
       R"("rfnd_1")", R"("pay_1")", 500, R"({"pelmora_reason":"proration","pelmora_task":"t"})"},
      {R"({"refund":{"entity":{"id":"rfnd_1","amount":"500","notes":null}}})", R"("rfnd_1")", "null", 0, "{}"},
      {R"({"refund":{"entity":{"amount":500.0,"notes":["a"]}}})", "null", "null", 0, R"(["a"])"},
      {R"({"refund":{"entity":{"amount":99999999999999999999,"notes":[]}}})", "null", "null", 0, "{}"},
      {R"({})", "null", "null", 0, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const billing::RefundFields r = billing::refund_of(event(c.payload));
    EXPECT_EQ(core::dumps(r.id), c.id);
    EXPECT_EQ(core::dumps(r.payment), c.payment);
    EXPECT_EQ(r.amount, c.amount);
    EXPECT_EQ(core::dumps(r.notes), c.notes);
  }
  EXPECT_EQ(billing::invoice_of(event(R"({"payment":{"entity":{"invoice_id":"inv_1"}}})")), Json("inv_1"));
}

TEST(EventReaders, AValueThatIsNoObjectWhereTheWalkNeedsOneIsMalformed) {
  // The payment is a bare string where a wrapper object belongs, while the subscription is well
  // formed. One event thus shows which readers need the payment and which get by without it.
  const Json e = event(R"({"payment":"pay_1","subscription":{"entity":{"notes":{"pelmora_tenant":"t-1"}}}})");
  EXPECT_THROW(billing::amount_of(e), core::WrongType);
  EXPECT_THROW(billing::invoice_of(e), core::WrongType);
  EXPECT_THROW(billing::payment_of(e), core::WrongType);
  EXPECT_THROW(billing::_entity(e, "payment"), core::WrongType);
  // The subscription has no current_start, so paid_at goes on to the payment and meets the string.
  EXPECT_THROW(billing::paid_at(e), core::WrongType);
  // tenant_of passes over members that are not wrappers.
  EXPECT_EQ(billing::tenant_of(e), Json("t-1"));
  // Passing over ends at the wrapper: once a member is an object with an entity, that entity must
  // be usable. The string "x" throws here, unlike the entity false in the amounts table, which
  // reads as empty.
  EXPECT_THROW(billing::tenant_of(event(R"({"payment":{"entity":"x"}})")), core::WrongType);
  EXPECT_THROW(billing::amount_of(event(R"("payload")")), core::WrongType);
  EXPECT_THROW(billing::amount_of(event(R"({"payment":{"entity":[1]}})")), core::WrongType);
  EXPECT_EQ(billing::_entity(e, "subscription").at("notes").at("pelmora_tenant"), Json("t-1"));
  // A member that is absent gives an empty object rather than null, so callers can look further
  // into it without a check of their own.
  EXPECT_TRUE(billing::_entity(e, "refund").identical(Json::object()));
}

// The look-ups record what they were asked and answer from a map.
struct Records {
  std::map<std::string, Json> checkouts, orders;
  std::vector<std::string> asked;
  billing::Lookup checkout() {
    // The function keeps a pointer to this Records, which must therefore outlive it and stay in
    // place.
    return [this](const Json& id) {
      asked.push_back("checkout " + core::dumps(id));
      // The question is recorded before the id is examined, so an id of null also leaves a trace,
      // "order null", and is then answered as not found.
      auto it = id.is_string() ? checkouts.find(id.as_string()) : checkouts.end();
      return it == checkouts.end() ? Json() : it->second;
    };
  }
  billing::Lookup order() {
    return [this](const Json& id) {
      asked.push_back("order " + core::dumps(id));
      auto it = id.is_string() ? orders.find(id.as_string()) : orders.end();
      return it == orders.end() ? Json() : it->second;
    };
  }
};

TEST(EventReaders, AttributionTrustsOnlyWhatTheServiceMade) {
  // The state member is extra: the expected result carries tenant, product and currency from the
  // record, and state must not appear in it.
  const Json checkout = Json::object({{"tenant", "t-c"}, {"product", "pro"}, {"currency", "INR"}, {"state", "open"}});
  const Json order = Json::object({{"tenant", "t-o"}, {"product", "payg"}, {"currency", nullptr}});
  const std::string own_notes = R"("notes":{"pelmora_tenant":"t-s","pelmora_product":"plus"})";
  const std::string payer_notes = R"("notes":{"pelmora_tenant":"t-evil","pelmora_product":"max"})";
  struct Case {
    std::string payload;
    std::string expected;
    std::vector<std::string> asked;
  };
  // The rows follow the order of choice: subscription, then payment link, then the payment's
  // order. The first kind present decides. For sub_n with only a tenant in its notes the answer is
  // null, and the asked list shows that order_1 was not tried. A checkout on record beats the
  // subscription's notes, so sub_c gives t-c and INR, not t-x and USD. Notes on the payment itself
  // are ignored in favour of the order's record.
  const std::vector<Case> cases = {
      {R"({"subscription":{"entity":{"id":"sub_c","notes":{"pelmora_tenant":"t-x","pelmora_currency":"USD"}}}})",
       R"({"tenant":"t-c","product":"pro","currency":"INR","source":"checkout"})", {R"(checkout "sub_c")"}},
      {R"({"subscription":{"entity":{"id":"sub_n",)" + own_notes + "}}}",
       R"({"tenant":"t-s","product":"plus","currency":null,"source":"subscription"})", {R"(checkout "sub_n")"}},
      {R"({"subscription":{"entity":{"id":"sub_n","notes":{"pelmora_tenant":"t-s"}}},
           "payment":{"entity":{"order_id":"order_1"}}})",
       "null", {R"(checkout "sub_n")"}},
      {R"({"subscription":{"entity":{"id":"sub_n","notes":["pelmora_tenant"]}},
           "payment_link":{"entity":{"id":"plink_1",)" + own_notes + "}}}",
       "null", {R"(checkout "sub_n")"}},
      {R"({"payment_link":{"entity":{"id":"plink_1",)" + own_notes + "}}}",
       R"({"tenant":"t-s","product":"plus","currency":null,"source":"payment_link"})", {}},
      {R"({"payment_link":{"entity":{"id":"plink_1","notes":{"pelmora_product":"plus"}}},
           "payment":{"entity":{"order_id":"order_1"}}})",
       "null", {}},
      {R"({"payment":{"entity":{"id":"pay_1","order_id":"order_1",)" + payer_notes + "}}}",
       R"({"tenant":"t-o","product":"payg","currency":null,"source":"order"})", {R"(order "order_1")"}},
      {R"({"payment":{"entity":{"id":"pay_1","order_id":"order_9",)" + payer_notes + "}}}", "null",
       {R"(order "order_9")"}},
      {R"({"payment":{"entity":{"id":"pay_1",)" + payer_notes + "}}}", "null", {"order null"}},
      {R"({})", "null", {"order null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Made anew for each row, so the asked list holds only this row's questions.
    Records records;
    records.checkouts["sub_c"] = checkout;
    records.orders["order_1"] = order;
    const Json found = billing::attribution(event(c.payload), records.checkout(), records.order());
    EXPECT_EQ(core::dumps(found), c.expected);
    EXPECT_EQ(records.asked, c.asked);
  }
}

TEST(EventReaders, AttributionPassesLookUpFailuresAndRefusesPartialRecords) {
  const Json e = event(R"({"subscription":{"entity":{"id":"sub_1"}}})");
  const billing::Lookup none = [](const Json&) { return Json(); };
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void and not fit a look-up that returns Json.
  const billing::Lookup failing = [](const Json&) -> Json { throw std::runtime_error("database down"); };
  // The record lacks currency. That differs from the order in the test above, whose currency is
  // present and null and which is accepted.
  const billing::Lookup partial = [](const Json&) { return Json::object({{"tenant", "t"}, {"product", "p"}}); };
  // The failure must come out as it is. Turned into null, it would look the same as a record that
  // does not exist.
  EXPECT_THROW(billing::attribution(e, failing, none), std::runtime_error);
  EXPECT_THROW(billing::attribution(e, partial, none), core::MissingKey);
  EXPECT_THROW(billing::attribution(event(R"({"payment":{"entity":{"order_id":"o"}}})"), none, partial),
               core::MissingKey);
}

TEST(EventReaders, EventStatesAndOwnRefunds) {
  EXPECT_EQ(billing::event_state("subscription.cancelled"), "canceled");
  EXPECT_EQ(billing::event_state("subscription.halted"), "past_due");
  EXPECT_EQ(billing::event_state("payment_link.paid"), "active");
  // An event without a state gives no value, which a caller must tell apart from a state that
  // changed.
  EXPECT_EQ(billing::event_state("subscription.updated"), std::nullopt);
  EXPECT_EQ(billing::event_state("refund.processed"), std::nullopt);
  EXPECT_TRUE(billing::own_refund("amount_mismatch"));
  EXPECT_FALSE(billing::own_refund("dashboard"));
}

}  // namespace
