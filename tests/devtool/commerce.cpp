// The usage-meter outbox from the command line:
//   devtool commerce enqueue ID --database URL [--key KEY] --tenant T < payload
//     queues one event for the tenant (made when missing); prints the result.
//   devtool commerce deliver [ID] --database URL --api-base URL [--ca FILE] --api-key K
//     delivers the event ID, or without ID every pending event in id order,
//     to the provider's meter endpoint (POST /v1/billing/meter_events, the
//     event id as idempotency key and identifier, the payload's members as
//     payload[...] form fields); prints the result, or {"delivered": n,
//     "duplicates": m} for the pending ones.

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

Json run_deliver(const devtool::Args& args, std::string_view) {
  std::string id;
  std::size_t i = 0;
  if (!args.empty() && !args[0].starts_with("--")) id = args[i++];
  std::string database = "sqlite:///:memory:";
  commerce::ProviderOptions options;
  std::string api_key;
  for (; i < args.size(); i += 2) {
    if (i + 1 == args.size()) throw devtool::UsageError("commerce deliver: " + args[i] + " needs a value");
    const std::string& value = args[i + 1];
    if (args[i] == "--database") {
      database = value;
    } else if (args[i] == "--api-base") {
      options.base = value;
    } else if (args[i] == "--ca") {
      options.ca_file = value;
    } else if (args[i] == "--api-key") {
      api_key = value;
    } else {
      throw devtool::UsageError("commerce deliver: unknown option " + args[i]);
    }
  }
  if (api_key.empty()) throw devtool::UsageError("commerce deliver: --api-key is required");
  service::storage::Store store(database, "", true, "", service::storage_modules());
  commerce::Commerce& outbox = commerce::of(store);
  commerce::ProviderClient client(options);
  brindlecoast::net::Headers headers;
  headers.add("authorization", "Bearer " + api_key);
  auto send = [&](const Json& payload, const std::string& key) {
    brindlecoast::net::Headers sent = headers;
    sent.add("idempotency-key", key);
    client.post_form("/v1/billing/meter_events", meter_fields(payload, key), sent);
  };
  if (!id.empty()) return Json(outbox.deliver_usage(id, send));
  std::vector<std::string> pending;
  store.tx([&](service::sql::Connection& c) {
    for (const auto& row :
         c.execute("SELECT id FROM " + std::string(commerce::OUTBOX) + " WHERE state = 'pending' ORDER BY id").rows) {
      pending.push_back(row.at(0).as_text());
    }
  });
  std::int64_t delivered = 0, duplicates = 0;
  for (const std::string& each : pending) {
    const auto result = outbox.deliver_usage(each, send);
    ++(result.at("duplicate").as_bool() ? duplicates : delivered);
  }
  return Json::object({{"delivered", delivered}, {"duplicates", duplicates}});
}

}  // namespace

DEVTOOL_COMMAND("commerce enqueue", "commerce enqueue ID --database URL [--key KEY] --tenant T < payload", run_enqueue);
DEVTOOL_COMMAND("commerce deliver",
                "commerce deliver [ID] --database URL --api-base URL [--ca FILE] --api-key K", run_deliver);
