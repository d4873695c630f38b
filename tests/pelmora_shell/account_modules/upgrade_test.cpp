// The account service's storage modules over a database that the builds
// before them wrote: every table as those builds made it, with rows, and no
// record of the account modules' versions. Opening it as the account
// service does takes every table over at version 1 and keeps every row.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/account_modules.hpp"
#include "support/database/test_database.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;
using test_support::Backend;

// The length is the declared limit of the string column. Like the two helpers below it returns a
// plain column, to which the tables add key, null and index rules.
sql::Column text(const char* name, int length) { return sql::Column(name, sql::Type::String, length); }
// Used for times and prices. Most sample values have fractions such as .5 or .25, which a double
// holds exactly.
sql::Column real(const char* name) { return sql::Column(name, sql::Type::Double); }
// Used for amounts and counters that must stay whole numbers. The credit 9007199254740993 below is
// 2^53 + 1, which a double cannot hold: a detour through one would give 9007199254740992 and
// change the dump.
sql::Column bigint(const char* name) { return sql::Column(name, sql::Type::BigInt); }

// One table of the older builds: its declaration as they made it and the
// rows they left in it.
struct Older {
  // The module that must take the table over. Several tables may name the same one, as the seven
  // of plans do.
  std::string module;
  // Serves twice: to create the table and, through its key columns, to order the rows when they
  // are dumped.
  sql::Table table;
  // One INSERT statement that writes exactly two rows, a number the test checks. Columns it leaves
  // out, such as ciphertext in the device links, stay null, and the id of a price is given by the
  // database.
  std::string rows;
};

// The declarations are written out here and not taken from the current modules, because they stand
// for what is already on disk. When a module's table changes, its entry here must stay as it is,
// or the test would start from the new form and prove nothing about the upgrade. The rows mix set
// and null values in the optional columns, and one dispute has an empty tenant, so that a takeover
// that fills in or drops such values shows up.
std::vector<Older> older_tables() {
  return {
      {"sessions",
       sql::Table("pelmora_session_generations", {text("tenant", 100).primary_key(),
                                                  sql::Column("generation", sql::Type::Integer).not_null(),
                                                  real("updated").not_null()}),
       "INSERT INTO pelmora_session_generations (tenant, generation, updated) VALUES ('t1', 3, 10.5), "
       "('t2', 1, 20.25)"},
      {"device_links",
       sql::Table("pelmora_device_links",
                  {text("digest", 64).primary_key(), text("user_digest", 64).not_null().unique_value(),
                   text("tenant", 100), sql::Column("ciphertext", sql::Type::Bytes), text("device", 120),
                   text("ip", 64), real("created"), real("expires").not_null().indexed()}),
       "INSERT INTO pelmora_device_links (digest, user_digest, tenant, device, ip, created, expires) VALUES "
       "('d1', 'u1', NULL, 'box', '10.0.0.7', 100.5, 700.5), ('d2', 'u2', 't1', NULL, NULL, 200, 800)"},
      {"orgs",
       sql::Table("pelmora_orgs", {text("id", 100).primary_key(), text("name", 100).not_null(),
                                   real("created").not_null(), text("created_by", 100).not_null()}),
       "INSERT INTO pelmora_orgs (id, name, created, created_by) VALUES ('o-0123456789abcdef', 'Acme', 5.5, 't1'), "
       "('o-fedcba9876543210', 'Zed & Co', 6, 't2')"},
      {"orgs",
       sql::Table("pelmora_org_members",
                  {text("id", 32).primary_key(), text("org", 100).not_null().indexed(), text("tenant", 100).indexed(),
                   text("email", 320).not_null(), text("role", 16).not_null(), text("status", 16).not_null(),
                   text("invite_hash", 64).indexed(), real("expires"), text("invited_by", 100),
                   real("created").not_null()}),
       "INSERT INTO pelmora_org_members (id, org, tenant, email, role, status, invite_hash, expires, invited_by, "
       "created) VALUES ('m1', 'o-0123456789abcdef', 't1', 'a@example.com', 'owner', 'active', NULL, NULL, NULL, "
       "5.5), ('m2', 'o-0123456789abcdef', NULL, 'b@example.com', 'member', 'invited', 'h2', 99.5, 't1', 7)"},
      {"signup_refs",
       sql::Table("pelmora_signup_refs", {text("tenant", 100).primary_key(), text("ref", 64).not_null().indexed(),
                                          real("created").not_null()}),
       "INSERT INTO pelmora_signup_refs (tenant, ref, created) VALUES ('g-1', 'r-ClaudeCode-ab12', 1.25), "
       "('g-2', 'plain', 2)"},
      {"google_accounts",
       sql::Table("pelmora_google_subjects",
                  {text("subject_hash", 64).primary_key(), text("tenant", 100).not_null().unique_value()}),
       "INSERT INTO pelmora_google_subjects (subject_hash, tenant) VALUES ('s1', 'g-1'), ('s2', 't1')"},
      {"google_accounts",
       sql::Table("pelmora_google_rebinds",
                  {text("tenant", 100).primary_key(), real("expires").not_null(), text("operator", 320)}),
       "INSERT INTO pelmora_google_rebinds (tenant, expires, operator) VALUES ('t1', 604800.5, 'op@example.com'), "
       "('t2', 10, NULL)"},
      {"clients",
       sql::Table("pelmora_clients", {text("tenant", 100).primary_key(), text("client", 120).primary_key(),
                                      real("first_seen").not_null(), real("last_seen").not_null()}),
       "INSERT INTO pelmora_clients (tenant, client, first_seen, last_seen) VALUES ('t1', 'old', 10, 20), "
       "('t2', 'pelmora-desktop/0.3.4 (linux x86_64; core 0.6.2)', 30.5, 40.25)"},
      {"notices",
       sql::Table("pelmora_notices", {text("key", 220).primary_key(), text("tenant", 100).not_null().indexed(),
                                      text("kind", 40).not_null(), real("sent").not_null()}),
       "INSERT INTO pelmora_notices (key, tenant, kind, sent) VALUES ('t1:usage80:1800864000', 't1', 'usage80', "
       "1800000000.5), ('t2:renewal:sub_2', 't2', 'renewal', 1700000000.25)"},
      {"prices",
       sql::Table("pelmora_prices",
                  {sql::Column("id", sql::Type::Integer).identity(), text("model", 120).not_null().indexed(),
                   real("input").not_null(), real("cached"), real("cache_write"), real("output"),
                   text("source", 200).not_null(), real("fetched").not_null(), real("effective").not_null(),
                   text("status", 16).not_null(), text("note", 300)}),
       "INSERT INTO pelmora_prices (model, input, cached, cache_write, output, source, fetched, effective, status, "
       "note) VALUES ('claude-a-1', 3, 0.3, 3.75, 15, 'https://example.com/a', 100, 90, 'active', 'seed'), "
       "('gpt-b', 1.25, NULL, NULL, 10, 'https://example.com/b', 100, 100, 'pending', NULL)"},
      {"plans",
       sql::Table("pelmora_plans",
                  {text("tenant", 100).primary_key(), text("plan", 20), real("paid_until").not_null(),
                   bigint("allowance").not_null(), bigint("used").not_null(), bigint("credit").not_null(),
                   text("subscription", 60), text("renewal", 20), real("updated").not_null()}),
       "INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, subscription, renewal, "
       "updated) VALUES ('t1', 'plus', 1800000000.5, 25000000, 1234, 20000000, 'sub_1', 'active', 10.25), "
       "('t2', NULL, 0, 0, 0, 9007199254740993, NULL, NULL, 20)"},
      {"plans",
       sql::Table("pelmora_plan_events",
                  {text("id", 220).primary_key(), text("tenant", 100).not_null().indexed(), real("created").not_null()}),
       "INSERT INTO pelmora_plan_events (id, tenant, created) VALUES ('pay:pay_1', 't1', 5.5), "
       "('meter:t2.600.1', 't2', 6)"},
      {"plans",
       sql::Table("pelmora_checkouts",
                  {text("subscription", 60).primary_key(), text("tenant", 100).not_null().indexed(),
                   text("product", 20).not_null(), text("currency", 3).not_null(), text("intent", 20).not_null(),
                   text("replaces", 60), real("starts"), text("state", 20).not_null(), real("created").not_null()}),
       "INSERT INTO pelmora_checkouts (subscription, tenant, product, currency, intent, replaces, starts, state, "
       "created) VALUES ('sub_1', 't1', 'plus', 'USD', 'new', NULL, NULL, 'charged', 4.5), "
       "('sub_2', 't1', 'pro', 'INR', 'upgrade', 'sub_1', 1800000000.5, 'authorized', 7)"},
      {"plans",
       sql::Table("pelmora_orders", {text("order_id", 60).primary_key(), text("tenant", 100).not_null().indexed(),
                                     text("product", 20).not_null(), text("currency", 3).not_null(),
                                     bigint("amount").not_null(), real("created").not_null()}),
       "INSERT INTO pelmora_orders (order_id, tenant, product, currency, amount, created) VALUES "
       "('order_1', 't1', 'payg', 'INR', 49900, 3.5), ('order_2', 't2', 'plus', 'USD', 2000, 4)"},
      {"plans",
       sql::Table("pelmora_payments",
                  {text("payment", 60).primary_key(), text("tenant", 100).not_null().indexed(),
                   text("product", 20).not_null(), text("subscription", 60), text("invoice", 60),
                   bigint("amount").not_null(), text("currency", 3).not_null(), bigint("refunded").not_null(),
                   real("period_end"), real("created").not_null()},
                  {{"ix_pelmora_payments_tenant_created", {"tenant", "created"}},
                   {"ix_pelmora_payments_tenant_subscription_created", {"tenant", "subscription", "created"}},
                   {"ix_pelmora_payments_tenant_product", {"tenant", "product"}}}),
       "INSERT INTO pelmora_payments (payment, tenant, product, subscription, invoice, amount, currency, refunded, "
       "period_end, created) VALUES ('pay_1', 't1', 'plus', 'sub_1', 'inv_1', 2000, 'USD', 700, 1800000000.5, 5.5), "
       "('pay_2', 't2', 'payg', NULL, NULL, 49900, 'INR', 0, NULL, 6)"},
      {"plans",
       sql::Table("pelmora_billing_tasks",
                  {text("id", 220).primary_key(), text("tenant", 100).not_null().indexed(), text("kind", 20).not_null(),
                   text("subscription", 60), text("payment", 60), bigint("amount").not_null(), text("currency", 3),
                   text("reason", 40), text("state", 20).not_null(), bigint("attempts").not_null(),
                   real("leased_until"), text("error", 200), real("created").not_null(), real("updated").not_null()}),
       "INSERT INTO pelmora_billing_tasks (id, tenant, kind, subscription, payment, amount, currency, reason, state, "
       "attempts, leased_until, error, created, updated) VALUES ('refund:pay_1', 't1', 'refund', NULL, 'pay_1', 700, "
       "'USD', 'self_serve', 'pending', 2, 300.5, 'timeout', 1, 2.5), ('cancel:sub_1', 't1', 'cancel', 'sub_1', "
       "NULL, 0, NULL, 'stale_charge', 'done', 1, NULL, NULL, 3, 4)"},
      {"plans",
       sql::Table("pelmora_razorpay_plans",
                  {text("key", 60).primary_key(), text("plan_id", 60).not_null(), real("created").not_null()}),
       "INSERT INTO pelmora_razorpay_plans (key, plan_id, created) VALUES ('plus:49900:INR', 'plan_A', 1.5), "
       "('pro:2000:USD', 'plan_B', 2)"},
      {"disputes",
       sql::Table("pelmora_disputes",
                  {text("id", 100).primary_key(), text("tenant", 100).not_null().indexed(),
                   text("payment", 60).not_null(), bigint("amount").not_null(), text("currency", 3).not_null(),
                   text("state", 30).not_null(), bigint("event_time").not_null(), real("updated").not_null()}),
       "INSERT INTO pelmora_disputes (id, tenant, payment, amount, currency, state, event_time, updated) VALUES "
       "('disp_1', 't1', 'pay_1', 500, 'USD', 'under_review', 100, 1000.5), "
       "('disp_2', '', 'pay_unknown', 300, 'INR', 'created', 200, 2000)"},
      {"disputes",
       sql::Table("pelmora_dispute_events",
                  {text("id", 220).primary_key(), text("digest", 64).not_null(), text("dispute", 100).not_null(),
                   text("outcome", 30).not_null()},
                  {{"ix_pelmora_dispute_events_dispute", {"dispute", "outcome"}}}),
       "INSERT INTO pelmora_dispute_events (id, digest, dispute, outcome) VALUES ('evt_1', 'ab12', 'disp_1', "
       "'applied'), ('digest:cd34', 'cd34', 'disp_1', 'conflict')"},
  };
}

// Runs once for each backend. Both helpers read over a plain connection and not through a Store,
// so what they report does not depend on the code under test.
class AccountModulesUpgrade : public ::testing::TestWithParam<Backend> {
 protected:
  // The helpers use db without checking it, so nothing may call them before this has run.
  void SetUp() override { PELMORA_OPEN_TEST_DATABASE(db, GetParam()); }

  // Every row of the table as text, in key order.
  std::vector<std::string> dump(const sql::Table& table) {
    // SQL promises no row order without ORDER BY, and two dumps of equal rows could then differ.
    // The key columns make the order unique.
    std::string order;
    for (const sql::Column& column : table.columns()) {
      // For pelmora_clients this gives the quoted tenant, a comma and the quoted client. A table
      // needs at least one key column, since an empty list would leave the statement ending in
      // ORDER BY.
      if (column.key) order += (order.empty() ? "" : ", ") + sql::quote_identifier(column.name);
    }
    std::vector<std::string> out;
    const auto c = db->connect();
    // The star reads the columns that the database has now, not those of the declaration, so a
    // column that was added, dropped or renamed changes the dump too.
    for (const sql::Row& row : c->execute("SELECT * FROM " + table.name() + " ORDER BY " + order).rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const sql::Value& v = row.at(i);
        // With the names in the text, the first session row reads
        // "tenant=t1;generation=3;updated=10.500000;".
        line += row.names()[i] + "=";
        // The branch follows the kind of the value that came back, not the declared type. A whole
        // number that turned into a double would thus read 3.000000 instead of 3 and fail the
        // comparison.
        switch (v.kind()) {
          // An unquoted word of its own, so that a null differs from an empty text, which adds
          // nothing after the equals sign.
          case sql::Value::Kind::Null: line += "null"; break;
          // Goes through the integer and not a double, which keeps all digits of the large credit
          // value.
          case sql::Value::Kind::Int: line += std::to_string(v.as_int()); break;
          // Prints six decimals. The sample rows use two at most, so none of their digits is lost.
          case sql::Value::Kind::Double: line += std::to_string(v.as_double()); break;
          case sql::Value::Kind::Bool: line += v.as_bool() ? "true" : "false"; break;
          case sql::Value::Kind::Text: line += v.as_text(); break;
          case sql::Value::Kind::Bytes: line += "bytes"; break;
        }
        line += ";";
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  // Maps each module to the version in schema_modules. The table must already exist, so the first
  // call has to wait until a Store has migrated the database.
  std::map<std::string, std::int64_t> recorded() {
    std::map<std::string, std::int64_t> out;
    for (const sql::Row& row : db->connect()->execute("SELECT module, version FROM schema_modules").rows) {
      // The positions follow the SELECT list: module first, then version.
      out[row.at(0).as_text()] = row.at(1).as_int();
    }
    return out;
  }

  // Optional because the backend is known only once SetUp reads the parameter. As a member of the
  // fixture it is destroyed after the stores, which are local to the test body.
  std::optional<test_support::TestDatabase> db;
};

// The steps must keep this order: migrate the service's own modules, add the older tables behind
// their back, take the reference dumps and versions, then open the account store and compare.
TEST_P(AccountModulesUpgrade, EveryOlderTableIsTakenOverAtVersion1WithEveryRow) {
  {
    // Constructing the store does the whole work of this step. The block ends its life before the
    // older tables are written.
    const storage::Store migrated(db->url(), "", true, "", brindlecoast::service::storage_modules());
  }
  // Kept in one list for the whole test, so that creating, filling and both dumps use the same
  // declarations.
  const std::vector<Older> tables = older_tables();
  // Keyed by table and not by module, since one module can own several tables.
  std::map<std::string, std::vector<std::string>> before;
  {
    sql::MetaData meta;
    // All tables are collected first and then created in one go, together with the indexes they
    // declare.
    for (const Older& older : tables) meta.add(older.table);
    const auto c = db->connect();
    // Creates the tables directly, without the module migrations, so no version is recorded for
    // them. That is the state the older builds left.
    meta.create_missing(*c);
    // Runs on the connection that has just created the tables, and only after all of them exist.
    for (const Older& older : tables) c->execute(older.rows);
  }
  for (const Older& older : tables) {
    // The reference for the later comparison, so it has to be taken before the account store is
    // opened.
    before[older.table.name()] = dump(older.table);
    // Guards the comparison below: had an INSERT written nothing, two empty dumps would agree and
    // the test would pass without proving anything.
    EXPECT_EQ(before[older.table.name()].size(), 2u) << older.table.name();
  }
  // Holds only the service's own modules at this point. It is the base of the expected versions
  // and, further down, the means of telling the account modules from the others, so it must be
  // read before the migration.
  const std::map<std::string, std::int64_t> hosted = recorded();

  // As create_app opens it: the service database's modules, then the
  // account service's, each of which its store migrates alone.
  storage::Store store(db->url(), "", false, "", pelmora_shell::account_service_modules());
  // The set removes repeats: the 19 tables belong to 10 modules, and each name is to be passed
  // once.
  std::set<std::string> modules;
  for (const Older& older : tables) modules.insert(older.module);
  // The names arrive in the alphabetical order of the set, with clients first, and not in the
  // order of the list above.
  store.migrate_modules(std::vector<std::string>(modules.begin(), modules.end()));

  // Compares the text of all rows, so a lost, added or altered row fails, as does a change of
  // columns. The message names the table.
  for (const Older& older : tables) EXPECT_EQ(dump(older.table), before[older.table.name()]) << older.table.name();
  // Starting from the earlier versions also requires that the account migration leaves the
  // service's own modules as they were.
  std::map<std::string, std::int64_t> expected = hosted;
  // A module with several tables is set to 1 repeatedly, which changes nothing.
  for (const Older& older : tables) expected[older.module] = 1;
  // Compares the whole map, so a module recorded beyond the expected ones fails just as a missing
  // one does.
  EXPECT_EQ(recorded(), expected);
  // Asked only now, when the service's modules and the account modules have both been migrated.
  EXPECT_TRUE(store.ready());
  // Every account module of the list is one of these: a module added to the
  // list needs its older tables here, or none if it is new.
  std::size_t account = 0;
  // The store's list also holds the service's modules. Those are found in hosted and add 0, while
  // each account module adds 1.
  for (const auto& module : store.modules()) account += hosted.count(module.name) == 0 ? 1 : 0;
  // Both sides are 10 now. An eleventh account module without an entry in older_tables would give
  // 11 against 10 and fail here. The sizes are enough, because the names were already compared
  // through the recorded versions.
  EXPECT_EQ(account, modules.size());
}

// The database must outlive the stores that open it.
INSTANTIATE_TEST_SUITE_P(Databases, AccountModulesUpgrade, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
