#pragma once
// What the console's handlers share inside the module: the objects the
// routes were built over, the handler signature and the request readers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelmora_shell/admin.hpp"

namespace pelmora_shell::admin {

struct Shared {
  explicit Shared(Console c) : console(std::move(c)) {}
  Console console;
  double now() const;
  // The millisecond of the last comp this console granted: a burst of comps
  // within one millisecond takes the following ones in turn.
  mutable std::atomic<std::int64_t> last_comp{0};
};

using Context = std::shared_ptr<const Shared>;

// A handler takes the request and the operator's e-mail and returns the JSON
// of its answer, or fails with NotFound or Invalid.
using Handler = net::Task<core::Json> (*)(Context context, net::Request& request, std::string who);

net::Task<core::Json> overview(Context context, net::Request& request, std::string who);
net::Task<core::Json> accounts(Context context, net::Request& request, std::string who);
net::Task<core::Json> account(Context context, net::Request& request, std::string who);
net::Task<core::Json> grant(Context context, net::Request& request, std::string who);
net::Task<core::Json> note(Context context, net::Request& request, std::string who);
net::Task<core::Json> allow_rebind(Context context, net::Request& request, std::string who);

// The request body as a JSON object: Invalid with the reader's message for
// a body that is not JSON, "body must be a JSON object" for other JSON and
// for a body over BODY_LIMIT bytes.
net::Task<core::JsonObject> body_object(net::Request& request);

// A member as text: absent is "", a string as it is, anything else in the
// form Python's str() gives it.
std::string member_text(const core::JsonObject& body, std::string_view name);

// The decoded value of query parameter `name` ("+" is a space; the last of
// a repeated name), or "".
std::string query_value(const net::Request& request, std::string_view name);

// The account must exist: NotFound when the store says "unknown_tenant";
// any other failure passes on. Blocking.
void require_account(storage::Store& store, const std::string& tenant);

// One account as snapshot() answers it, kept as fields so that the list and
// the overview read them without looking members up; object() is its
// snapshot record.
struct Record {
  std::string tenant;
  core::Json email;
  core::Json created;
  core::Json plan, renewal;
  core::Json paid_until = 0, allowance = 0, used = 0, credit = 0;
  std::optional<double> last_seen;  // none without 30-day usage
  std::int64_t requests_30d = 0, new_input_30d = 0, new_input_7d = 0, saved_30d = 0;

  double seen() const noexcept { return last_seen.value_or(0.0); }
  core::JsonObject object() const;
};

// The records of snapshot(), in its order. Blocking.
std::vector<Record> records(storage::Store& store, double now);

// A sql value as JSON; doubles stay doubles, a whole REAL that SQLite gives
// back as an integer is turned back into a double when `real` is set.
core::Json json_of(const sql::Value& value, bool real = false);

// A stored JSON text (audit details, a meter payload) as an object, or
// nothing when it is not text, not JSON or not an object.
std::optional<core::JsonObject> object_of(const sql::Value& text);

// A UTC day "%Y-%m-%d" of a time in seconds.
std::string utc_day(double ts);

}  // namespace pelmora_shell::admin
