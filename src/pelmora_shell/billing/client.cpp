// The payment provider's REST API over the caller's HTTP client: the base
// address and credentials, the exchange of one request, and the operations
// of plans, subscriptions, orders, cancellations, refunds and look-ups.

#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/url.hpp"
#include "pelmora_shell/billing.hpp"
#include "pelmora_shell/plans.hpp"

namespace pelmora_shell::billing {

namespace {

using core::Json;
using core::JsonObject;

// Takes an unsigned byte, so every byte of a UTF-8 sequence lies above "z" and is escaped: C3 A9
// becomes %C3%A9. The explicit ranges keep the answer independent of the process locale.
bool unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

// A dotted quad whose first number is 127.
bool loopback_v4(std::string_view host) noexcept {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  // `<=` rather than `<` gives the end of the text one more pass, so that a trailing dot or an
  // empty host meets the empty-number test below. For "127.0.0." the last pass starts at 8 with no
  // digit and returns false.
  while (i <= host.size()) {
    std::size_t j = i;
    // The scan below takes at most three digits, so `value` stays under 1000 and cannot overflow.
    // In "1270.0.0.1" it stops at the fourth digit, which is not a dot, and the host is refused.
    int value = 0;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) value = value * 10 + (host[j++] - '0');
    if (j == i || value > 255) return false;
    if (first < 0) first = value;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  // Short spellings fail on the count: "127.1" has a first number of 127 but only two parts.
  return parts == 4 && first == 127;
}

// Names are compared as exact text, so a longer spelling of the IPv6 loopback, such as
// "0:0:0:0:0:0:0:1", is not accepted.
bool loopback(std::string_view host) noexcept { return host == "localhost" || host == "::1" || loopback_v4(host); }

bool success(int status) noexcept { return status >= 200 && status <= 299; }

bool configured(const Config& razorpay) noexcept { return razorpay.checkout_ready(); }

// Takes names and values raw and encodes them here, so callers must not encode them first. The
// pairs ("subscription_id", "sub_1") and ("count", "100") give "?subscription_id=sub_1&count=100";
// no pairs give an empty text, which leaves the URL as it was.
std::string query_string(const Query& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    out += out.empty() ? '?' : '&';
    out += path_segment(name);
    out += '=';
    out += path_segment(value);
  }
  return out;
}

// Builds the whole request, its body already serialised, so `body` need only live until this
// returns; null means neither a body nor a content type. `path` is appended as it stands, so ids
// in it must have gone through path_segment. An unusable base makes api() throw from here: callers
// that build the request inside their try block turn that into their failure value, the others let
// it out.
net::ClientRequest request_for(const Config& razorpay, std::string_view method, std::string_view path,
                               const Query& params, const Json* body) {
  net::ClientRequest request;
  request.method = std::string(method);
  request.url = api() + std::string(path) + query_string(params);
  const auto [id, secret] = _auth(razorpay);
  // Basic authentication ends the user name at the first colon, so the key id must not hold one;
  // the secret may.
  request.headers.add("authorization", "Basic " + core::base64_encode(id + ":" + secret));
  request.headers.add("accept", "application/json");
  if (body != nullptr) {
    request.headers.add("content-type", "application/json");
    request.body = core::dumps(*body);
  }
  return request;
}

// A status of 0 means no answer yet and is no success. The body stays empty after a non-2xx status
// or when it was not asked for, so the status has to be looked at first.
struct Answer {
  int status = 0;
  std::string body;
};

// One exchange, its body read (bounded) only after a 2xx answer and when
// `read_body`; every failure of the transport reaches the caller.
net::Task<Answer> exchange(net::HttpClient& client, net::ClientRequest request, bool read_body = true) {
  std::unique_ptr<net::ClientResponse> response = co_await client.send(std::move(request));
  Answer answer;
  answer.status = response->status;
  if (read_body && success(answer.status)) {
    answer.body = co_await response->read_all(MAX_ANSWER);
  } else {
    // The unread body is given up here; only the status is of use to the caller.
    response->close();
  }
  co_return answer;
}

// The failure of an exchange, unless it is the awaiting task's cancellation,
// which goes on to the caller whatever the operation's failure value.
void keep_cancellation(const std::exception_ptr& failure) {
  if (net::is_cancellation(failure)) std::rethrow_exception(failure);
}

// Throws on text that is not JSON. Where this is called outside a try block, as in _get and
// refund, the error reaches the caller instead of becoming a failure value.
Json decoded(const std::string& body) { return core::loads(body); }

Json decoded_object(const std::string& body, std::string_view what) {
  Json value = decoded(body);
  if (!value.is_object()) throw core::WrongType(std::string(what) + ": the provider's answer is not a JSON object");
  return value;
}

// Searches PLANS alone, while create_order takes whatever plans::find_product knows, so a product
// that can be ordered once may still be refused here.
const plans::Product& plan_product(std::string_view product) {
  for (const auto& p : plans::PLANS) {
    if (p.key == product) return p;
  }
  throw core::MissingKey(std::string(product));
}

// Whole millions, the rest dropped: 2,500,000 tokens read as 2.
std::int64_t millions(const plans::Product& product) { return product.tokens / 1'000'000; }

// Shared by cancel_now and cancel_at_period_end, which differ only in the flag they pass. The
// empty id is turned away before a path without an id could be built.
net::Task<bool> cancel(std::string subscription, const Config& razorpay, net::HttpClient& client, int at_cycle_end) {
  if (!configured(razorpay) || subscription.empty()) co_return false;
  std::exception_ptr failure;
  try {
    const Json body = Json::object({{"cancel_at_cycle_end", at_cycle_end}});
    // The body is left unread, so a malformed or oversized one cannot turn a cancellation the
    // provider accepted into false.
    const Answer answer = co_await exchange(
        client, request_for(razorpay, "POST", "/subscriptions/" + path_segment(subscription) + "/cancel", {}, &body),
        false);
    co_return success(answer.status);
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached only through the catch block, since the try block returns on success and refusal
  // alike; `failure` is therefore set.
  keep_cancellation(failure);
  co_return false;
}

// The `items` of a listing that are objects.
core::JsonArray object_items(const Json& listing) {
  // A missing `items`, or one that is not an array, gives an empty list rather than an error.
  core::JsonArray out;
  const Json* items = listing.find("items");
  if (items == nullptr || !items->is_array()) return out;
  for (const Json& item : items->as_array()) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

// Whether a refund request that failed with `failure` may still have reached
// the provider: only failures before anything was written say it did not.
bool may_have_reached(const std::exception_ptr& failure) {
  // Rethrowing is how the type behind the pointer is found; nothing leaves this function.
  try {
    std::rethrow_exception(failure);
  } catch (const net::UpstreamError& e) {
    using Kind = net::UpstreamError::Kind;
    // These three kinds arise before a connection was available to write on. Every other kind, a
    // time-out while waiting for the answer included, leaves the outcome open.
    return !(e.kind() == Kind::Connect || e.kind() == Kind::ConnectTimeout || e.kind() == Kind::PoolTimeout);
  } catch (const core::Rejected&) {
    // A request that could not be built (an amount, an unusable base).
    return false;
  } catch (...) {
    // An unknown failure counts as perhaps sent, so doubt is never reported as a refund that was
    // not made.
    return true;
  }
}

}  // namespace

std::string api() {
  const char* value = std::getenv("PELMORA_RAZORPAY_API");
  std::string_view base = value != nullptr && *value != '\0' ? std::string_view(value) : DEFAULT_API;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  core::url::SplitUrl parts;
  try {
    parts = core::url::split(base);
  } catch (const core::InvalidValue&) {
    throw core::InvalidValue("PELMORA_RAZORPAY_API is not a URL");
  }
  if (parts.hostname.empty() || !parts.username.empty() || !parts.password.empty() || !parts.query.empty() ||
      !parts.fragment.empty() || base.find('@') != std::string_view::npos || base.find('?') != std::string_view::npos ||
      base.find('#') != std::string_view::npos) {
    throw core::InvalidValue("PELMORA_RAZORPAY_API must be an http(s) URL without credentials, query or fragment");
  }
  if (parts.scheme != "https" && !(parts.scheme == "http" && loopback(parts.hostname))) {
    throw core::InvalidValue("PELMORA_RAZORPAY_API must use https (plain http only to this machine's loopback)");
  }
  // The unsigned type matters: bytes from 0x80 up are refused too, so a host name with other
  // letters must be given in its ASCII form.
  for (unsigned char c : base) {
    if (c <= 0x20 || c >= 0x7f) throw core::InvalidValue("PELMORA_RAZORPAY_API holds a blank or a control character");
  }
  // A copy, because `base` may still point into the environment's own storage.
  return std::string(base);
}

std::pair<std::string, std::string> _auth(const Config& razorpay) { return {razorpay.key_id, razorpay.key_secret}; }

// Apply it once, to the raw id: "%" is escaped as well, so "a%2Fb" would come out as "a%252Fb".
std::string path_segment(std::string_view id) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits, then the low four: "/" is 0x2F and gives "%2F". With a signed char,
      // bytes from 0x80 up would index before the table.
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

net::Task<Json> _get(std::string path, const Config& razorpay, net::HttpClient& client, Query params) {
  if (!configured(razorpay)) co_return nullptr;
  std::exception_ptr failure;
  Answer answer;
  try {
    // The request is built inside the try block, so an unusable API base gives null here just as a
    // transport failure does.
    answer = co_await exchange(client, request_for(razorpay, "GET", path, params, nullptr));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    keep_cancellation(failure);
    co_return nullptr;
  }
  if (!success(answer.status)) co_return nullptr;
  // Decoding stands outside the try block on purpose of the contract: text that is not JSON must
  // raise, while JSON of another type gives null below.
  Json value = decoded(answer.body);
  if (!value.is_object()) co_return nullptr;
  co_return value;
}

// ---- Plans, subscriptions and orders --------------------------------------

std::string description(std::string_view product) {
  const plans::Product* p = plans::find_product(product);
  if (p == nullptr) throw core::MissingKey(std::string(product));
  const std::string m = std::to_string(millions(*p));
  // The pay-as-you-go product is worded without a number of days; every other one names PASS_DAYS.
  if (p->key == plans::PAYG.key) return "Pelmora " + std::string(plans::PAYG.name) + " \u2014 " + m + "M optimized tokens";
  return "Pelmora " + std::string(p->name) + " \u2014 " + std::to_string(plans::PASS_DAYS) + " days, " + m +
         "M optimized tokens";
}

// The price is part of the key, so a changed price finds no remembered plan and ensure_plan
// creates a new one, while the old key keeps its old plan.
std::string plan_key(std::string_view product, std::string_view currency) {
  return std::string(product) + ":" + std::to_string(plans::price(product, currency)) + ":" + std::string(currency);
}

net::Task<std::optional<std::string>> ensure_plan(std::string product, const Config& razorpay,
                                                  net::HttpClient& client, const plans::Plans& plans,
                                                  std::string currency) {
  // Looked up first, so a product that is no plan throws before the ledger or the provider is
  // asked.
  const plans::Product& p = plan_product(product);
  const std::int64_t amount = plans::price(product, currency);
  const std::string key = plan_key(product, currency);
  std::optional<std::string> known = co_await net::run_blocking([&] { return plans.razorpay_plan(key); });
  // An empty remembered id counts as none and leads to a new plan.
  if (known && !known->empty()) co_return known;
  const Json body = Json::object({
      {"period", "monthly"},
      {"interval", 1},
      {"item", Json::object({{"name", "Pelmora " + std::string(p.name)},
                             {"amount", amount},
                             {"currency", currency},
                             {"description", std::to_string(millions(p)) + "M optimized tokens a month"}})},
      {"notes", Json::object({{"pelmora_product", product}})},
  });
  const Answer answer = co_await exchange(client, request_for(razorpay, "POST", "/plans", {}, &body));
  if (!success(answer.status)) co_return std::nullopt;
  const Json plan = decoded_object(answer.body, "plan");
  const Json* id = plan.find("id");
  if (id == nullptr || !id->is_string() || id->as_string().empty()) co_return std::nullopt;
  const std::string created = id->as_string();
  // Checkouts racing on a new key each create a plan; the ledger keeps the
  // first id stored, and every one of them goes on with that one.
  std::optional<std::string> kept = co_await net::run_blocking([&] {
    plans.remember_razorpay_plan(key, created);
    return plans.razorpay_plan(key);
  });
  // When the ledger gives nothing back, the plan just created is still valid at the provider and
  // is used.
  co_return kept && !kept->empty() ? kept : std::optional<std::string>(created);
}

net::Task<Json> create_subscription(std::string tenant, std::string product, const Config& razorpay,
                                    net::HttpClient& client, const plans::Plans& plans, std::string currency,
                                    std::optional<double> start_at, std::string intent) {
  // Checked here because ensure_plan has no such check of its own.
  if (!configured(razorpay)) co_return nullptr;
  std::optional<std::int64_t> start;
  if (start_at && *start_at != 0) {
    // Runs before ensure_plan, so a bad time leaves no plan behind. The bound lies just under 2^63
    // (about 9.223e18), past which the cast below would be undefined; NaN passes the test against
    // 0 and is stopped by isfinite.
    if (!std::isfinite(*start_at) || std::fabs(*start_at) >= 9.2e18) {
      throw core::InvalidValue("start_at is not a time");
    }
    start = static_cast<std::int64_t>(std::trunc(*start_at));
  }
  const std::optional<std::string> plan = co_await ensure_plan(product, razorpay, client, plans, currency);
  if (!plan || plan->empty()) co_return nullptr;
  // With a plan billed every month, 120 cycles make ten years. The notes come back with the
  // provider's events: tenant_of looks for `pelmora_tenant`, so renaming a note means changing its
  // readers too.
  Json body = Json::object({
      {"plan_id", *plan},
      {"total_count", 120},
      {"quantity", 1},
      {"customer_notify", 1},
      {"notes", Json::object({{"pelmora_tenant", tenant},
                              {"pelmora_product", product},
                              {"pelmora_currency", currency},
                              {"pelmora_intent", intent}})},
  });
  if (start) body["start_at"] = *start;
  const Answer answer = co_await exchange(client, request_for(razorpay, "POST", "/subscriptions", {}, &body));
  if (!success(answer.status)) co_return nullptr;
  co_return decoded(answer.body);
}

net::Task<Json> create_order(std::string tenant, std::string product, const Config& razorpay,
                             net::HttpClient& client, std::string currency, std::optional<double> now) {
  if (!configured(razorpay) || plans::find_product(product) == nullptr) co_return nullptr;
  bool supported = false;
  // Settled before the body is built, so plans::price is asked only about a currency in the list.
  for (std::string_view c : plans::CURRENCIES) supported = supported || c == currency;
  if (!supported) co_return nullptr;
  const double when = now ? *now : core::system_clock().wall();
  // Unlike `start_at`, a time that does not fit is no error here: it only marks the receipt, and
  // "0" takes its place.
  const std::string stamp = std::isfinite(when) && std::fabs(when) < 9.2e18
                                ? std::to_string(static_cast<std::int64_t>(std::trunc(when)))
                                : std::string("0");
  // Cut to 40 code points from the end, so a long tenant costs digits of the time. With a
  // ten-digit stamp a tenant of 26 just fits (3 + 26 + 1 + 10 = 40); with 30, only six digits
  // remain. The receipt therefore does not identify an order by itself; the notes carry the full
  // tenant.
  const std::string receipt(core::text::slice("pm-" + tenant + "-" + stamp, 0, 40));
  const Json body = Json::object({
      {"amount", plans::price(product, currency)},
      {"currency", currency},
      {"receipt", receipt},
      {"notes", Json::object({{"pelmora_tenant", tenant}, {"pelmora_product", product}, {"pelmora_currency", currency}})},
  });
  const Answer answer = co_await exchange(client, request_for(razorpay, "POST", "/orders", {}, &body));
  if (!success(answer.status)) co_return nullptr;
  co_return decoded(answer.body);
}

// ---- Cancellations, refunds and look-ups ----------------------------------

net::Task<bool> cancel_now(std::string subscription, const Config& razorpay, net::HttpClient& client) {
  co_return co_await cancel(std::move(subscription), razorpay, client, 0);
}

net::Task<bool> cancel_at_period_end(std::string subscription, const Config& razorpay, net::HttpClient& client) {
  co_return co_await cancel(std::move(subscription), razorpay, client, 1);
}

// Does its own sending instead of calling exchange, because it must know whether a failure came
// before or after the answer's head.
net::Task<RefundResult> refund(std::string payment, Json amount, const Config& razorpay, net::HttpClient& client,
                               std::string reason, std::optional<std::string> task) {
  if (!configured(razorpay)) co_return RefundResult{};
  std::exception_ptr failure;
  Answer answer;
  bool headed = false;  // the answer's head arrived
  try {
    // Inside the try block, so an amount that plans::whole rejects ends as a refund that was not
    // made, through may_have_reached.
    const std::int64_t whole = plans::whole(amount);
    if (whole <= 0) co_return RefundResult{};
    Json notes = Json::object({{"pelmora_reason", reason}});
    if (task && !task->empty()) notes["pelmora_task"] = std::string(core::text::slice(*task, 0, TASK_NOTE));
    const Json body = Json::object({{"amount", whole}, {"speed", "normal"}, {"notes", std::move(notes)}});
    net::ClientRequest request =
        request_for(razorpay, "POST", "/payments/" + path_segment(payment) + "/refund", {}, &body);
    std::unique_ptr<net::ClientResponse> response = co_await client.send(std::move(request));
    // From here on the provider has answered, so a failure while reading the body counts as
    // perhaps made, whatever its kind.
    headed = true;
    answer.status = response->status;
    if (!success(answer.status)) {
      response->close();
    } else {
      answer.body = co_await response->read_all(MAX_ANSWER);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled caller gets no RefundResult and so learns nothing of the outcome, even if the
    // request had already gone out.
    keep_cancellation(failure);
    co_return RefundResult{nullptr, headed || may_have_reached(failure)};
  }
  if (answer.status >= 400 && answer.status <= 499) co_return RefundResult{};
  // What is left here is a 5xx, a redirect or another odd status, none of which says that the
  // refund was not made.
  if (!success(answer.status)) co_return RefundResult{nullptr, true};
  Json made = decoded(answer.body);
  // A 2xx answer that decodes to null still means a refund was made.
  const bool unreadable = made.is_null();
  co_return RefundResult{std::move(made), unreadable};
}

net::Task<Json> fetch_subscription(std::string subscription, const Config& razorpay, net::HttpClient& client) {
  // Without this the path would end in "/subscriptions/" and name no single subscription.
  if (subscription.empty()) co_return nullptr;
  co_return co_await _get("/subscriptions/" + path_segment(subscription), razorpay, client);
}

net::Task<Json> fetch_payment(std::string payment, const Config& razorpay, net::HttpClient& client) {
  if (payment.empty()) co_return nullptr;
  co_return co_await _get("/payments/" + path_segment(payment), razorpay, client);
}

net::Task<core::JsonArray> subscription_invoices(std::string subscription, const Config& razorpay,
                                                 net::HttpClient& client) {
  Query query;
  // The id goes in raw, unlike the ids placed in paths: query_string encodes it.
  query.emplace_back("subscription_id", subscription);
  query.emplace_back("count", "100");
  const Json listing = co_await _get("/invoices", razorpay, client, std::move(query));
  co_return listing.is_null() ? core::JsonArray{} : object_items(listing);
}

net::Task<core::JsonArray> order_payments(std::string order, const Config& razorpay, net::HttpClient& client) {
  const Json listing = co_await _get("/orders/" + path_segment(order) + "/payments", razorpay, client);
  co_return listing.is_null() ? core::JsonArray{} : object_items(listing);
}

net::Task<std::optional<core::JsonArray>> payment_refunds(std::string payment, const Config& razorpay,
                                                          net::HttpClient& client) {
  Query query;
  query.emplace_back("count", "100");
  const Json listing =
      co_await _get("/payments/" + path_segment(payment) + "/refunds", razorpay, client, std::move(query));
  // Keeps a failed look-up apart from a payment without refunds, which gives an empty list below.
  if (listing.is_null()) co_return std::nullopt;
  co_return object_items(listing);
}

net::Task<std::optional<std::string>> invoice_url(std::string invoice, const Config& razorpay,
                                                  net::HttpClient& client) {
  if (!configured(razorpay) || invoice.empty()) co_return std::nullopt;
  // Uses exchange directly because _get would turn a transport failure into null.
  const Answer answer =
      co_await exchange(client, request_for(razorpay, "GET", "/invoices/" + path_segment(invoice), {}, nullptr));
  if (!success(answer.status)) co_return std::nullopt;
  const Json body = decoded_object(answer.body, "invoice");
  const Json* url = body.find("short_url");
  if (url == nullptr || !url->is_string() || url->as_string().empty()) co_return std::nullopt;
  co_return url->as_string();
}

}  // namespace pelmora_shell::billing
