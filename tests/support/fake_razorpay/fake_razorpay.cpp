/*
 * Answers a payment service's REST calls from objects held in memory. A request enters the handler
 * installed by the constructor, which takes the state's mutex, logs the request and then tries
 * three sources in turn: a reply queued for the path, the /_fake/ control routes, and Api for the
 * rest. Test code reaches the same State through put, object, ids and script under the same mutex.
 * Functions that are handed a State& therefore run with the mutex held and must not call those
 * methods, which would lock it again.
 */
#include "support/fake_razorpay/fake_razorpay.hpp"

#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "support/fake_provider/rest_fake.hpp"

namespace test_support {

namespace core = brindlecoast::core;
using core::Json;
using core::JsonObject;

// The handler shares ownership of this with FakeRazorpay, so it stays alive for as long as the
// handler does. The mutex guards the fields below it.
struct FakeRazorpay::State {
  std::mutex mutex;
  FakeRazorpayOptions options;
  std::map<std::string, std::deque<FakeReply>> queued;
  // "<resource>/<id>" -> object, and each resource's ids in creation order.
  std::map<std::string, Json> objects;
  // Listings walk these vectors backwards to get the newest first, an order the sorted map of
  // objects can't give: there plan_10 comes before plan_2.
  std::map<std::string, std::vector<std::string>> order;
  // Refund id -> listings of its payment's refunds it still stays out of.
  std::map<std::string, int> unlisted;
  // Refund id -> the time from which it is listed.
  std::map<std::string, double> listed_from;
  // Refunds still to be made without an answer; set from the options at construction and counted
  // down by Api::refund.
  int lost_refund_answers = 0;
  std::map<std::string, int> next;  // id prefix -> last number given
};

namespace {

FakeReply error(int status, const std::string& description) {
  return FakeReply::json(
      status, Json::object({{"error", Json::object({{"code", "BAD_REQUEST_ERROR"}, {"description", description}})}}));
}

std::map<std::string, std::string> query_of(const std::string& target) {
  const auto q = target.find('?');
  return q == std::string::npos ? std::map<std::string, std::string>{}
                                : form_fields(std::string_view(target).substr(q + 1), false);
}

// The path's segments after "/v1", each percent-decoded.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  // Splitting precedes decoding, so an escaped slash stays inside its segment. /v1/plans gives one
  // segment; /v1/plans/ gives two, the second empty, because start may equal the path's size. The
  // caller must have checked the /v1/ prefix.
  std::size_t start = 4;  // after "/v1/"
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(percent_decode(std::string_view(path).substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

// System time for the created_at and ended_at stamps; a clock given in the options affects only
// when refunds are listed.
std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Wants HTTP Basic credentials with a non-empty id and secret. Without a configured key_id such a
// pair is accepted whatever it holds, so a test needs no matching keys; otherwise both halves must
// be equal. The first colon divides them, so the secret may contain further colons.
bool authorized(const FakeRazorpay::State& state, const RecordedRequest& request) {
  const std::string header = request.header("authorization");
  if (!header.starts_with("Basic ")) return false;
  const auto decoded = core::base64_decode(header.substr(6));
  if (!decoded) return false;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == decoded->size()) return false;
  if (state.options.key_id.empty()) return true;
  return decoded->substr(0, colon) == state.options.key_id && decoded->substr(colon + 1) == state.options.key_secret;
}

class Api {
 public:
  Api(FakeRazorpay::State& state, const RecordedRequest& request) : s_(state), request_(request) {}

  // Takes the test's clock when one is given, so a refund's listing delay can pass without real
  // waiting.
  double clock_now() const {
    return s_.options.clock != nullptr ? s_.options.clock->wall() : static_cast<double>(std::time(nullptr));
  }

  // Checks run from prefix to credentials to route: a path outside /v1/ gets 404 even without
  // credentials, while an unknown route inside it gets 401 until they are right. Routes are told
  // apart by method, number of segments and fixed words, and parts[1] is then the id.
  FakeReply answer() {
    const std::string path = path_of(request_.target);
    if (!path.starts_with("/v1/")) return error(404, "The requested URL was not found on the server.");
    if (!authorized(s_, request_)) return error(401, "Authentication failed");
    const auto parts = segments(path);
    const std::string& m = request_.method;
    const std::size_t n = parts.size();
    if (m == "POST" && n == 1 && parts[0] == "plans") return create_plan();
    if (m == "POST" && n == 1 && parts[0] == "subscriptions") return create_subscription();
    if (m == "POST" && n == 1 && parts[0] == "orders") return create_order();
    if (m == "POST" && n == 3 && parts[0] == "subscriptions" && parts[2] == "cancel") return cancel(parts[1]);
    if (m == "POST" && n == 3 && parts[0] == "payments" && parts[2] == "refund") return refund(parts[1]);
    if (m == "GET" && n == 1 && parts[0] == "invoices") {
      const auto query = query_of(request_.target);
      // Without subscription_id the empty string is searched for, which matches neither an absent
      // nor a null field, so such invoices are not listed.
      auto sub = query.find("subscription_id");
      return listing("invoices", "subscription_id", sub == query.end() ? "" : sub->second);
    }
    if (m == "GET" && n == 3 && parts[0] == "orders" && parts[2] == "payments") {
      return listing("payments", "order_id", parts[1]);
    }
    if (m == "GET" && n == 3 && parts[0] == "payments" && parts[2] == "refunds") {
      return listing("refunds", "payment_id", parts[1]);
    }
    if (m == "GET" && n == 2) {
      // Only these resources can be read by id. An object put under another resource name ends in
      // the 404 below, while a missing id of a known resource gives 400.
      static constexpr std::string_view KNOWN[] = {"plans", "subscriptions", "orders", "payments", "invoices", "refunds"};
      for (std::string_view resource : KNOWN) {
        if (parts[0] != resource) continue;
        const Json* found = find(parts[0], parts[1]);
        if (found == nullptr) return error(400, "The id provided does not exist");
        return FakeReply::json(200, *found);
      }
    }
    return error(404, "The requested URL was not found on the server.");
  }

 private:
  // The pointer leads into a std::map, whose nodes keep their place when others are inserted; it
  // holds until the object is erased.
  const Json* find(const std::string& resource, const std::string& id) const {
    auto it = s_.objects.find(resource + "/" + id);
    return it == s_.objects.end() ? nullptr : &it->second;
  }

  // Each prefix counts for itself from 1: plan_1, plan_2, but sub_1. A new counter starts at 0 and
  // is raised before use.
  std::string fresh_id(const std::string& prefix) { return prefix + "_" + std::to_string(++s_.next[prefix]); }

  // An id already present keeps its place in the creation order when its object is replaced;
  // recording it again would list it twice. The returned reference is the stored object, so the
  // create methods answer with exactly what they keep.
  Json& store(const std::string& resource, const std::string& id, Json object) {
    auto [it, added] = s_.objects.insert_or_assign(resource + "/" + id, std::move(object));
    if (added) s_.order[resource].push_back(id);
    return it->second;
  }

  std::optional<Json> body() const {
    auto parsed = core::try_strict_loads(request_.body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
  }

  // A missing member becomes a JSON null, so created objects show each optional field even when
  // the request left it out. The result is a copy and stays valid when the source object is
  // changed.
  static Json member(const Json& object, std::string_view name) {
    const Json* value = object.find(name);
    return value == nullptr ? Json() : *value;
  }

  FakeReply create_plan() {
    auto b = body();
    if (!b) return error(400, "The request body is not valid JSON");
    const Json* item = b->find("item");
    if (item == nullptr || !item->is_object()) return error(400, "item is required");
    const Json* amount = item->find("amount");
    if (amount == nullptr || !amount->is_int64() || amount->as_int() < 100) {
      return error(400, "The amount must be atleast INR 1.00");
    }
    const std::string id = fresh_id("plan");
    Json plan = Json::object({{"id", id},
                              {"entity", "plan"},
                              {"interval", member(*b, "interval")},
                              {"period", member(*b, "period")},
                              {"item", *item},
                              {"notes", member(*b, "notes")},
                              {"created_at", now()}});
    return FakeReply::json(200, store("plans", id, std::move(plan)));
  }

  FakeReply create_subscription() {
    auto b = body();
    if (!b) return error(400, "The request body is not valid JSON");
    const Json* plan = b->find("plan_id");
    if (plan == nullptr || !plan->is_string() || find("plans", plan->as_string()) == nullptr) {
      return error(400, "The id provided does not exist");
    }
    const std::string id = fresh_id("sub");
    Json sub = Json::object({{"id", id},
                             {"entity", "subscription"},
                             {"plan_id", *plan},
                             {"status", "created"},
                             {"quantity", member(*b, "quantity")},
                             {"total_count", member(*b, "total_count")},
                             {"customer_notify", member(*b, "customer_notify")},
                             {"notes", member(*b, "notes")},
                             {"start_at", member(*b, "start_at")},
                             {"short_url", "https://rzp.test/i/" + id},
                             {"created_at", now()}});
    return FakeReply::json(200, store("subscriptions", id, std::move(sub)));
  }

  FakeReply create_order() {
    auto b = body();
    if (!b) return error(400, "The request body is not valid JSON");
    const Json* amount = b->find("amount");
    if (amount == nullptr || !amount->is_int64() || amount->as_int() <= 0) {
      return error(400, "The amount must be an integer.");
    }
    const std::string id = fresh_id("order");
    Json order = Json::object({{"id", id},
                               {"entity", "order"},
                               {"amount", *amount},
                               {"amount_paid", 0},
                               {"amount_due", *amount},
                               {"currency", member(*b, "currency")},
                               {"receipt", member(*b, "receipt")},
                               {"status", "created"},
                               {"attempts", 0},
                               {"notes", member(*b, "notes")},
                               {"created_at", now()}});
    return FakeReply::json(200, store("orders", id, std::move(order)));
  }

  FakeReply cancel(const std::string& id) {
    auto it = s_.objects.find("subscriptions/" + id);
    if (it == s_.objects.end()) return error(400, "The id provided does not exist");
    auto b = body();
    // The id is checked before the body, so an unknown one is reported even when the body is bad.
    // The field must be the number 0 or 1, with no default when it is left out.
    const Json* at_end = b ? b->find("cancel_at_cycle_end") : nullptr;
    if (at_end == nullptr || !at_end->is_int64() || (at_end->as_int() != 0 && at_end->as_int() != 1)) {
      return error(400, "cancel_at_cycle_end must be 0 or 1");
    }
    Json& sub = it->second;
    // Only an immediate cancellation changes the status, so a second call is refused after one of
    // those but not after a scheduled one.
    if (member(sub, "status") == Json("cancelled")) return error(400, "Subscription is not cancellable in cancelled status.");
    if (at_end->as_int() == 0) {
      sub["status"] = "cancelled";
      sub["ended_at"] = now();
    } else {
      sub["has_scheduled_changes"] = true;
      // Null unless current_end was stored from outside, since create_subscription does not set
      // it.
      sub["change_scheduled_at"] = member(sub, "current_end");
    }
    return FakeReply::json(200, sub);
  }

  FakeReply refund(const std::string& payment_id) {
    auto it = s_.objects.find("payments/" + payment_id);
    if (it == s_.objects.end()) return error(400, "The id provided does not exist");
    auto b = body();
    const Json* amount = b ? b->find("amount") : nullptr;
    if (amount == nullptr || !amount->is_int64() || amount->as_int() <= 0) {
      return error(400, "The amount must be an integer.");
    }
    Json& payment = it->second;
    const Json* paid = payment.find("amount");
    const Json* refunded = payment.find("amount_refunded");
    // Both members are read out as numbers before amount_refunded is written, since that write may
    // add a member to the object they point into. With 500 paid and 200 refunded, 300 is left: a
    // refund of 300 passes and 301 is refused. A missing or non-integer amount counts as 0, so
    // such a payment can't be refunded.
    const std::int64_t before = refunded != nullptr && refunded->is_int64() ? refunded->as_int() : 0;
    const std::int64_t left = (paid != nullptr && paid->is_int64() ? paid->as_int() : 0) - before;
    if (amount->as_int() > left) {
      return error(400, "The refund amount provided is greater than amount captured");
    }
    payment["amount_refunded"] = before + amount->as_int();
    const std::string id = fresh_id("rfnd");
    Json refund = Json::object({{"id", id},
                                {"entity", "refund"},
                                {"amount", *amount},
                                {"currency", member(payment, "currency")},
                                {"payment_id", payment_id},
                                {"notes", member(*b, "notes")},
                                {"status", "processed"},
                                {"speed_requested", member(*b, "speed")},
                                {"created_at", now()}});
    // The two delays are independent: with both set, a refund must outlast both before a listing
    // shows it. A GET by its id finds it at once.
    if (s_.options.refund_lag > 0) s_.unlisted[id] = s_.options.refund_lag;
    if (s_.options.refund_lag_seconds > 0) s_.listed_from[id] = clock_now() + s_.options.refund_lag_seconds;
    FakeReply made = FakeReply::json(200, store("refunds", id, std::move(refund)));
    // The refund is stored and counted against the payment before its answer is dropped, as when a
    // connection breaks after the work is done. A caller that simply repeats the request makes a
    // second refund if enough is left.
    if (s_.lost_refund_answers > 0) {
      --s_.lost_refund_answers;
      made.reset_before_head = true;
    }
    return made;
  }

  // The objects of `resource` whose `field` is `value`, newest first, at
  // most `count` of them.
  FakeReply listing(const std::string& resource, const std::string& field, const std::string& value) {
    const auto query = query_of(request_.target);
    std::int64_t count = 10;
    if (auto c = query.find("count"); c != query.end()) {
      // stoll throws for text that does not start with a number and for a number beyond 64 bits;
      // both end as a 400.
      try {
        count = std::stoll(c->second);
      } catch (const std::exception&) {
        return error(400, "The count must be an integer.");
      }
      if (count < 1 || count > 100) return error(400, "The count may not be greater than 100.");
    }
    core::JsonArray items;
    const auto& ids = s_.order[resource];
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
      const Json& object = s_.objects.at(resource + "/" + *id);
      if (member(object, field) != Json(value)) continue;
      // The time check comes first, so listings made before that time do not use up the refund's
      // count in unlisted.
      if (auto from = s_.listed_from.find(*id); from != s_.listed_from.end() && clock_now() < from->second) continue;
      if (auto lag = s_.unlisted.find(*id); lag != s_.unlisted.end()) {
        // With a lag of 2 the first listing lowers it to 1 and the second to 0, both leaving the
        // refund out; the third finds no entry and shows it.
        if (--lag->second <= 0) s_.unlisted.erase(lag);
        continue;
      }
      // The walk goes on once the page is full, so older refunds still have their lag counted down
      // by this listing.
      if (static_cast<std::int64_t>(items.size()) < count) items.push_back(object);
    }
    const auto size = static_cast<std::int64_t>(items.size());
    return FakeReply::json(200, Json::object({{"entity", "collection"}, {"count", size}, {"items", Json(std::move(items))}}));
  }

  FakeRazorpay::State& s_;
  const RecordedRequest& request_;
};

std::string hex_hmac(const std::string& secret, const std::string& message) {
  return core::hex_lower(core::hmac_sha256(secret, message));
}

// The stand-in of the provider's checkout script: new Razorpay(options)
// .open() lays a pop-up over the page with the purchase's description and a
// "Pay" button (#rzp-pay); paying asks the fake for a payment of the order or
// subscription and hands the signed ids to options.handler, as the real
// pop-up's success handler gets them.
constexpr std::string_view CHECKOUT_SCRIPT = R"js((function () {
  var base = new URL(document.currentScript.src).origin;
  function Razorpay(options) { this.options = options || {}; }
  Razorpay.prototype.open = function () {
    var o = this.options;
    var box = document.createElement('div');
    box.id = 'rzp-popup';
    box.setAttribute('style', 'position:fixed;inset:20%;background:#fff;border:2px solid #333;padding:1em;z-index:99');
    var what = document.createElement('p');
    what.id = 'rzp-description';
    what.textContent = (o.name || '') + ': ' + (o.description || '');
    var pay = document.createElement('button');
    pay.id = 'rzp-pay';
    pay.textContent = 'Pay';
    box.appendChild(what);
    box.appendChild(pay);
    document.body.appendChild(box);
    pay.addEventListener('click', function () {
      var q = new URLSearchParams();
      q.set('key', o.key || '');
      if (o.subscription_id) q.set('subscription_id', o.subscription_id);
      if (o.order_id) q.set('order_id', o.order_id);
      fetch(base + '/_fake/checkout/pay?' + q.toString())
        .then(function (r) { return r.json(); })
        .then(function (paid) {
          box.remove();
          if (paid.error) {
            if (o.modal && o.modal.ondismiss) o.modal.ondismiss(paid);
          } else if (o.handler) {
            o.handler(paid);
          }
        });
    });
  };
  window.Razorpay = Razorpay;
})();
)js";

// A payment of the pop-up's order or subscription, its ids signed with the
// key secret the fake was started with.
FakeReply checkout_payment(FakeRazorpay::State& state, const RecordedRequest& request) {
  // The page with the pop-up may have another origin than the fake, and a browser withholds a
  // reply without this header from the page's script. Refusals carry it as well, since the script
  // has to read their error member.
  std::vector<std::pair<std::string, std::string>> cors{{"access-control-allow-origin", "*"}};
  auto refused = [&](const std::string& description) {
    FakeReply reply = error(400, description);
    reply.headers.insert(reply.headers.end(), cors.begin(), cors.end());
    return reply;
  };
  if (state.options.key_secret.empty()) return refused("the fake signs pop-up payments only with --key");
  const auto query = query_of(request.target);
  const auto value = [&](const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  // The page sends the key id alone, so this check takes the place of authorized, which the
  // control routes do not call.
  if (value("key") != state.options.key_id) return refused("unknown key");
  const std::string subscription = value("subscription_id");
  const std::string order = value("order_id");
  const Json* paid_for = nullptr;
  // A subscription takes precedence: when one is named but unknown, the order is not tried.
  if (!subscription.empty()) {
    auto it = state.objects.find("subscriptions/" + subscription);
    if (it != state.objects.end()) paid_for = &it->second;
  } else if (!order.empty()) {
    auto it = state.objects.find("orders/" + order);
    if (it != state.objects.end()) paid_for = &it->second;
  }
  if (paid_for == nullptr) return refused("The id provided does not exist");
  const std::string id = "pay_" + std::to_string(++state.next["pay"]);
  Json payment = Json::object({{"id", id},
                               {"entity", "payment"},
                               {"status", "authorized"},
                               {"order_id", order.empty() ? Json() : Json(order)},
                               {"subscription_id", subscription.empty() ? Json() : Json(subscription)},
                               {"created_at", now()}});
  // Taken from what is paid for, so that a later refund has an amount to measure against. Where
  // the source has none, as a subscription made by create_subscription, the payment has none
  // either.
  if (const Json* amount = paid_for->find("amount")) payment["amount"] = *amount;
  if (const Json* currency = paid_for->find("currency")) payment["currency"] = *currency;
  if (state.objects.insert_or_assign("payments/" + id, std::move(payment)).second) state.order["payments"].push_back(id);
  JsonObject answer;
  answer.set("razorpay_payment_id", id);
  // The answer names the one id that is signed together with the payment's; sign_checkout makes
  // the same choice.
  if (!subscription.empty()) {
    answer.set("razorpay_subscription_id", subscription);
  } else {
    answer.set("razorpay_order_id", order);
  }
  answer.set("razorpay_signature", sign_checkout(state.options.key_secret, id, subscription, order));
  FakeReply reply = FakeReply::json(200, Json(std::move(answer)));
  reply.headers.insert(reply.headers.end(), cors.begin(), cors.end());
  return reply;
}

FakeReply control(FakeRazorpay::State& state, const RecordedRequest& request, const std::string& path) {
  if (path == "/_fake/checkout.js" && request.method == "GET") {
    FakeReply reply;
    reply.headers = {{"content-type", "application/javascript"}};
    reply.chunks = {{std::string(CHECKOUT_SCRIPT)}};
    return reply;
  }
  if (path == "/_fake/checkout/pay" && request.method == "GET") return checkout_payment(state, request);
  static constexpr std::string_view OBJECTS = "/_fake/objects/";
  if (path.starts_with(OBJECTS)) {
    // The rest of the path is decoded and then split at its first slash:
    // /_fake/objects/payments/pay_9 gives the key payments/pay_9, with resource payments and id
    // pay_9. Methods other than DELETE store the body.
    const std::string key = percent_decode(path.substr(OBJECTS.size()));
    const auto slash = key.find('/');
    if (slash == std::string::npos) return error(400, "expected /_fake/objects/<resource>/<id>");
    if (request.method == "DELETE") {
      state.objects.erase(key);
      return FakeReply::json(200, Json::object({{"deleted", true}}));
    }
    auto object = core::try_strict_loads(request.body);
    if (!object || !object->is_object()) return error(400, "expected a JSON object");
    if (object->find("id") == nullptr) (*object)["id"] = Json(key.substr(slash + 1));
    if (state.objects.insert_or_assign(key, std::move(*object)).second) {
      state.order[key.substr(0, slash)].push_back(key.substr(slash + 1));
    }
    return FakeReply::json(200, Json::object({{"stored", true}}));
  }
  if (path == "/_fake/script" && request.method == "POST") {
    auto routes = core::try_strict_loads(request.body);
    if (!routes || !routes->is_object()) return error(400, "expected a JSON object");
    for (const auto& [route, replies] : routes->as_object()) {
      // Appended behind replies already queued, so scripting a route twice plays both lists in
      // order.
      for (const auto& reply : replies.as_array()) state.queued[route].push_back(FakeReply::from_json(reply));
    }
    return FakeReply::json(200, Json::object({{"scripted", true}}));
  }
  return error(404, "The requested URL was not found on the server.");
}

FakeProviderOptions server_options(const FakeRazorpayOptions& options) {
  FakeProviderOptions out;
  out.cert_file = options.cert_file;
  out.key_file = options.key_file;
  out.port = options.port;
  return out;
}

}  // namespace

// server_options reads the options in the initializer list, before the body moves them into the
// state.
FakeRazorpay::FakeRazorpay(FakeRazorpayOptions options)
    : state_(std::make_shared<State>()), server_(server_options(options)) {
  state_->options = std::move(options);
  state_->lost_refund_answers = state_->options.lost_refund_answers;
  server_.respond([state = state_](const RecordedRequest& request) -> std::optional<FakeReply> {
    // One lock for the whole request keeps its steps together: two concurrent refunds can't both
    // pass the amount check against the same remainder, and log lines do not mix.
    std::lock_guard lock(state->mutex);
    append_request_line(state->options.log_path, request);
    const std::string path = path_of(request.target);
    auto queue = state->queued.find(path);
    // Scripted replies win over the control routes and Api, and skip the credential check. Each
    // request uses up one; once the queue is empty, the built-in behaviour returns.
    if (queue != state->queued.end() && !queue->second.empty()) {
      FakeReply reply = std::move(queue->second.front());
      queue->second.pop_front();
      return reply;
    }
    if (path.starts_with("/_fake/")) return control(*state, request, path);
    return Api(*state, request).answer();
  });
}

FakeRazorpay::~FakeRazorpay() = default;

std::uint16_t FakeRazorpay::port() const { return server_.port(); }

std::string FakeRazorpay::url() const { return server_.url(); }

std::string FakeRazorpay::api() const { return server_.url() + "/v1"; }

void FakeRazorpay::put(const std::string& resource, const std::string& id, Json object) {
  if (object.is_object() && object.find("id") == nullptr) object["id"] = Json(id);
  std::lock_guard lock(state_->mutex);
  if (state_->objects.insert_or_assign(resource + "/" + id, std::move(object)).second) {
    state_->order[resource].push_back(id);
  }
}

std::optional<Json> FakeRazorpay::object(const std::string& resource, const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->objects.find(resource + "/" + id);
  if (it == state_->objects.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeRazorpay::ids(const std::string& resource) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->order.find(resource);
  return it == state_->order.end() ? std::vector<std::string>{} : it->second;
}

void FakeRazorpay::script(const std::string& path, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued[path].push_back(std::move(reply));
}

void FakeRazorpay::script_json(const Json& paths) {
  for (const auto& [path, replies] : paths.as_object()) {
    // script takes the mutex for each reply, so this method must not hold it. A request may be
    // answered between two of them.
    for (const auto& reply : replies.as_array()) script(path, FakeReply::from_json(reply));
  }
}

std::vector<RecordedRequest> FakeRazorpay::requests() const { return server_.requests(); }

std::vector<std::string> FakeRazorpay::targets() const {
  std::vector<std::string> out;
  for (const auto& request : server_.requests()) out.push_back(request.target);
  return out;
}

bool FakeRazorpay::wait_for_requests(std::size_t count, int timeout_ms) const {
  return server_.wait_for_requests(count, timeout_ms);
}

// The code covers the body's exact bytes, so the body must be sent as it was signed; reformatting
// the JSON breaks the match.
std::string sign_webhook(const std::string& secret, const std::string& body) { return hex_hmac(secret, body); }

std::string sign_checkout(const std::string& secret, const std::string& payment, const std::string& subscription,
                          const std::string& order) {
  // The order of the parts differs: order_1|pay_1 for an order, but pay_1|sub_1 for a
  // subscription. Swapping them changes the digest, and a check against the expected form would
  // fail.
  return hex_hmac(secret, subscription.empty() ? order + "|" + payment : payment + "|" + subscription);
}

}  // namespace test_support
