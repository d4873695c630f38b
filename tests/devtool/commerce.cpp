// The usage-meter outbox from the command line:
//   devtool commerce enqueue ID --database URL [--key KEY] --tenant T < payload
//     queues one event for the tenant (made when missing); prints the result.
//   devtool commerce deliver [ID] --database URL --api-base URL [--ca FILE] --api-key K
//     delivers the event ID, or without ID every pending event in id order,
//     to the provider's meter endpoint (POST /v1/billing/meter_events, the
//     event id as idempotency key and identifier, the payload's members as
//     payload[...] form fields); prints the result, or {"delivered": n,
//     "duplicates": m} for the pending ones.
//   devtool commerce reconcile [ID] --database URL --api-base URL [--ca FILE] --api-key K [--plans JSON]
//     reconciles the inbox event ID, or without ID every pending one in id
//     order, against the provider's current objects; prints the result, or
//     {"applied": n, "duplicates": m} for the pending ones.

#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "devtool/devtool.hpp"
#include "devtool/store_call.hpp"

namespace {

using brindlecoast::core::Json;
namespace service = brindlecoast::service;
namespace commerce = brindlecoast::service::commerce;

Json run_enqueue(const devtool::Args& args, std::string_view input) {
  if (args.empty() || args[0].starts_with("--")) throw devtool::UsageError("commerce enqueue: an event id is required");
  devtool::StoreCall call =
      devtool::store_call("commerce enqueue", devtool::Args(args.begin() + 1, args.end()), input, false);
  return Json(commerce::of(*call.store).enqueue_usage(call.tenant, args[0], call.body));
}

// The meter endpoint's form of one event.
std::vector<std::pair<std::string, std::string>> meter_fields(const Json& payload, const std::string& key) {
  std::vector<std::pair<std::string, std::string>> fields{{"identifier", key}};
  // The payload comes decoded from its canonical text: members in order.
  for (const auto& [name, value] : payload.as_object()) {
    fields.emplace_back("payload[" + name + "]",
                        value.is_string() ? value.as_string() : service::control::canonical(value));
  }
  return fields;
}

// What delivery and reconciliation are given: an optional event id first,
// then the database and the provider.
struct ProviderCall {
  std::string id;
  std::string database = "sqlite:///:memory:";
  commerce::ProviderOptions options;
  std::string api_key;
  Json plans = Json::object({});
};

ProviderCall provider_call(const std::string& command, const devtool::Args& args, bool with_plans) {
  ProviderCall call;
  std::size_t i = 0;
  if (!args.empty() && !args[0].starts_with("--")) call.id = args[i++];
  for (; i < args.size(); i += 2) {
    if (i + 1 == args.size()) throw devtool::UsageError(command + ": " + args[i] + " needs a value");
    const std::string& value = args[i + 1];
    if (args[i] == "--database") {
      call.database = value;
    } else if (args[i] == "--api-base") {
      call.options.base = value;
    } else if (args[i] == "--ca") {
      call.options.ca_file = value;
    } else if (args[i] == "--api-key") {
      call.api_key = value;
    } else if (with_plans && args[i] == "--plans") {
      call.plans = brindlecoast::core::loads(value);
      if (!call.plans.is_object()) throw devtool::UsageError(command + ": --plans must be a JSON object");
    } else {
      throw devtool::UsageError(command + ": unknown option " + args[i]);
    }
  }
  if (call.api_key.empty()) throw devtool::UsageError(command + ": --api-key is required");
  return call;
}

// The ids of the rows of `table` still pending, in id order.
std::vector<std::string> pending_ids(service::storage::Store& store, std::string_view table) {
  std::vector<std::string> pending;
  store.tx([&](service::sql::Connection& c) {
    for (const auto& row :
         c.execute("SELECT id FROM " + std::string(table) + " WHERE state = 'pending' ORDER BY id").rows) {
      pending.push_back(row.at(0).as_text());
    }
  });
  return pending;
}

Json run_deliver(const devtool::Args& args, std::string_view) {
  const ProviderCall call = provider_call("commerce deliver", args, false);
  service::storage::Store store(call.database, "", true, "", service::storage_modules());
  commerce::Commerce& outbox = commerce::of(store);
  commerce::ProviderClient client(call.options);
  brindlecoast::net::Headers headers;
  headers.add("authorization", "Bearer " + call.api_key);
  auto send = [&](const Json& payload, const std::string& key) {
    brindlecoast::net::Headers sent = headers;
    sent.add("idempotency-key", key);
    client.post_form("/v1/billing/meter_events", meter_fields(payload, key), sent);
  };
  if (!call.id.empty()) return Json(outbox.deliver_usage(call.id, send));
  std::int64_t delivered = 0, duplicates = 0;
  for (const std::string& each : pending_ids(store, commerce::OUTBOX)) {
    const auto result = outbox.deliver_usage(each, send);
    ++(result.at("duplicate").as_bool() ? duplicates : delivered);
  }
  return Json::object({{"delivered", delivered}, {"duplicates", duplicates}});
}

Json run_reconcile(const devtool::Args& args, std::string_view) {
  const ProviderCall call = provider_call("commerce reconcile", args, true);
  service::storage::Store store(call.database, "", true, "", service::storage_modules());
  commerce::Commerce& inbox = commerce::of(store);
  commerce::ProviderClient client(call.options);
  const commerce::Fetch fetch = [&](std::string_view resource, std::string_view id) {
    return commerce::stripe_fetch(call.api_key, resource, id, &client);
  };
  const brindlecoast::core::JsonObject& plans = call.plans.as_object();
  if (!call.id.empty()) return Json(inbox.reconcile(call.id, fetch, plans));
  std::int64_t applied = 0, duplicates = 0;
  for (const std::string& each : pending_ids(store, commerce::INBOX)) {
    ++(inbox.reconcile(each, fetch, plans).at("applied").as_bool() ? applied : duplicates);
  }
  return Json::object({{"applied", applied}, {"duplicates", duplicates}});
}

}  // namespace

DEVTOOL_COMMAND("commerce enqueue", "commerce enqueue ID --database URL [--key KEY] --tenant T < payload", run_enqueue);
DEVTOOL_COMMAND("commerce deliver",
                "commerce deliver [ID] --database URL --api-base URL [--ca FILE] --api-key K", run_deliver);
DEVTOOL_COMMAND("commerce reconcile",
                "commerce reconcile [ID] --database URL --api-base URL [--ca FILE] --api-key K [--plans JSON]",
                run_reconcile);
