// The organisation routes of the console: the person's organisations and
// invitations, creation, the console of one organisation, invitations and
// their acceptance, membership changes and service accounts.
//
// Who may do what is decided by orgs::Orgs; these handlers read the body,
// make one organisation call on a worker thread and shape the answer. Each
// runs whole inside the one guard that answers a refusal (and nothing else)
// in the refusal form; every answer, success or refusal, carries NO_STORE.
// As elsewhere, the work handed to run_blocking captures by reference only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/organisations/routes.hpp"
#include "pelmora_shell/notices/mail.hpp"
#include "pelmora_shell/orgs.hpp"

namespace pelmora_shell::issuer::org_group {

namespace {

// Body limits in bytes. payload_of gives no payload for a longer body, so the handlers see it just
// as they see a missing or malformed one: every member is absent.
constexpr std::size_t CREATE_BODY_LIMIT = 512;
constexpr std::size_t INVITE_BODY_LIMIT = 1024;
constexpr std::size_t ACCEPT_BODY_LIMIT = 512;
constexpr std::size_t MEMBER_BODY_LIMIT = 256;
constexpr std::size_t SERVICE_CREATE_BODY_LIMIT = 512;
constexpr std::size_t SERVICE_REVOKE_BODY_LIMIT = 256;

// The result points into `payload`, which must outlive it. Null stands both for a body that could
// not be read and for a name it does not hold.
const core::Json* member(const std::optional<core::JsonObject>& payload, std::string_view name) {
  return payload ? payload->find(name) : nullptr;
}

// A body member as text: absent and empty values give `fallback`.
std::string text_member(const std::optional<core::JsonObject>& payload, std::string_view name,
                        std::string_view fallback = "") {
  // The pointer may be null here and is dereferenced only once truthy has accepted it.
  const core::Json* value = member(payload, name);
  return core::truthy(value) ? orgs::text_of(*value) : std::string(fallback);
}

net::Response ok(core::Json body) { return net::Response::json(200, body, NO_STORE()); }

// Answers a refusal of the page in the refusal form.
template <Page<Context> Body>
net::Task<net::Response> guarded(const Context& context, net::Request& request) {
  // The refusal is turned into a response inside the catch, while its text is still alive, and
  // returned after it.
  std::optional<net::Response> refused;
  try {
    // The page must be awaited inside the try. Handing back its task unawaited would let a refusal
    // surface later, outside this guard.
    co_return co_await Body(context, request);
  } catch (const storage::Denied& refusal) {
    refused.emplace(net::Response::error(refusal.status(), refusal.what(), NO_STORE()));
  }
  co_return std::move(*refused);
}

}  // namespace

// One shared Context serves all the rows. The "{org}" segment is what the handlers read as
// request.params["org"], so the two names must change together. Each handler is wrapped at compile
// time by guarded, and a new row needs the same wrapper or its refusals would escape.
Routes routes(Context given) {
  const auto context = std::make_shared<const Context>(std::move(given));
  return {
      page_row(context, "GET", "/orgs", "org_list", &guarded<&org_list>),
      page_row(context, "POST", "/orgs", "org_create", &guarded<&org_create>),
      page_row(context, "POST", "/orgs/invite/accept", "org_accept", &guarded<&org_accept>),
      page_row(context, "GET", "/orgs/{org}", "org_view", &guarded<&org_view>),
      page_row(context, "POST", "/orgs/{org}/invite", "org_invite", &guarded<&org_invite>),
      page_row(context, "POST", "/orgs/{org}/members/remove", "org_member_remove", &guarded<&org_member_remove>),
      page_row(context, "POST", "/orgs/{org}/members/role", "org_member_role", &guarded<&org_member_role>),
      page_row(context, "POST", "/orgs/{org}/service-accounts", "org_service_account_create",
               &guarded<&org_service_account_create>),
      page_row(context, "POST", "/orgs/{org}/service-accounts/revoke", "org_service_account_revoke",
               &guarded<&org_service_account_revoke>),
  };
}

net::Task<net::Response> org_list(const Context& context, net::Request& request) {
  const auto [tenant, email] = co_await context.auth.signed_in(request);
  const orgs::Orgs* model = &context.orgs;
  // These copies live in the coroutine's frame, which stays in place while it waits for the
  // worker; that is why the lambdas can capture them by reference. The other handlers rely on the
  // same rule.
  const std::string person = tenant;
  // Memberships are looked up by account id but invitations by email address, so an account
  // without an address asks with an empty text.
  const std::string address = email.value_or("");
  core::JsonArray list = co_await net::run_blocking([&] { return model->for_person(person); });
  core::JsonArray invites = co_await net::run_blocking([&] { return model->invites_for(address); });
  co_return ok(core::Json::object({{"orgs", core::Json(std::move(list))}, {"invites", core::Json(std::move(invites))}}));
}

net::Task<net::Response> org_create(const Context& context, net::Request& request) {
  const auto [tenant, email] = co_await context.auth.signed_in(request);
  // Signing in comes before the body is read, so a caller who is refused there costs no body read
  // or parse. The other handlers with a body keep this order.
  const auto payload = co_await payload_of(request, CREATE_BODY_LIMIT);
  // The raw member is passed on, null or of any JSON type, and judging it is left to create. It
  // points into `payload`, which has to stay alive until the worker is done.
  const core::Json* name = member(payload, "name");
  orgs::Orgs* model = &context.orgs;
  const std::string owner = tenant;
  const std::string address = email.value_or("");
  core::JsonObject made = co_await net::run_blocking([&] { return model->create(owner, address, name); });
  co_return ok(core::Json(std::move(made)));
}

// Builds the console of one organisation on top of the account view taken for its id, then adds
// names to the usage entries and sets the organisation's record, the viewer's role, the members
// and the service accounts.
net::Task<net::Response> org_view(const Context& context, net::Request& request) {
  const auto [tenant, email] = co_await context.auth.signed_in(request);
  const std::string org = request.params["org"];
  const orgs::Orgs* model = &context.orgs;
  const AccountView* view_of = &context.view;
  const std::string viewer = tenant;
  // This comes first on purpose: when require refuses the viewer, the exception leaves for the
  // guard before any of the organisation's data has been read.
  const std::string role = co_await net::run_blocking([&] { return model->require(org, viewer); });
  core::JsonObject view = co_await net::run_blocking([&] { return (*view_of)(org); });
  core::JsonArray accounts = co_await net::run_blocking([&] { return model->service_accounts(org); });
  // Maps service account ids to names. The texts are copied, so the map stays valid when
  // `accounts` is moved into the view further down.
  std::map<std::string, std::string, std::less<>> names;
  for (const core::Json& account : accounts) {
    const core::JsonObject& record = account.as_object();
    names.emplace(record.at("id").as_string(), record.at("name").as_string());
  }
  // Each level is checked before it is entered, so a view without usage, or without a by_key list,
  // goes out without names instead of failing.
  if (core::Json* usage = view.find("usage"); usage != nullptr && usage->is_object()) {
    if (core::Json* by_key = usage->as_object().find("by_key"); by_key != nullptr && by_key->is_array()) {
      for (core::Json& entry : by_key->as_array()) {
        const core::Json* key = entry.as_object().find("key");
        // With an account "k1" named "build", an entry whose key is "k1" gets the name "build"; an
        // entry whose key is missing, not a text or not among the accounts gets "other key".
        const auto named = key != nullptr && key->is_string() ? names.find(key->as_string()) : names.end();
        entry.as_object().set("name", core::Json(named == names.end() ? std::string("other key") : named->second));
      }
    }
  }
  core::JsonObject record = co_await net::run_blocking([&] { return model->info(org); });
  core::JsonArray members = co_await net::run_blocking([&] { return model->members(org, viewer); });
  view.set("org", core::Json(std::move(record)));
  view.set("role", core::Json(role));
  view.set("members", core::Json(std::move(members)));
  // The accounts are moved only here, after the loop that reads them.
  view.set("service_accounts", core::Json(std::move(accounts)));
  co_return ok(core::Json(std::move(view)));
}

// Stores the invitation first and mails it second: if invite refuses, no token exists and no mail
// is sent.
net::Task<net::Response> org_invite(const Context& context, net::Request& request) {
  const auto [tenant, email] = co_await context.auth.signed_in(request);
  const std::string org = request.params["org"];
  const auto payload = co_await payload_of(request, INVITE_BODY_LIMIT);
  const std::string address = text_member(payload, "email");
  // An invitation without a role is for a plain member.
  const std::string role = text_member(payload, "role", "member");
  orgs::Orgs* model = &context.orgs;
  const std::string by = tenant;
  const std::string token = co_await net::run_blocking([&] { return model->invite(org, by, address, role); });
  const core::JsonObject record = co_await net::run_blocking([&] { return model->info(org); });
  // The address is passed to invite as typed; the mail and the answer use the form that norm gives
  // it.
  const std::string invited = orgs::norm(address);
  const std::string link = notices::invitation_link(token);
  // Whatever becomes of the mail, the invitation stands and its link is
  // answered, so that the inviter can pass it on.
  const bool emailed = co_await notices::send_invitation(context.invite_sender, invited,
                                                         email.value_or(""), record.at("name").as_string(), link);
  // A mail reported as not sent still answers 200, with `emailed` false and the link present.
  co_return ok(core::Json::object({{"invited", invited}, {"emailed", emailed}, {"link", link}}));
}

// Joins an organisation either by the token of an invitation link or by the id of an invitation.
net::Task<net::Response> org_accept(const Context& context, net::Request& request) {
  const auto [tenant, email] = co_await context.auth.signed_in(request);
  const auto payload = co_await payload_of(request, ACCEPT_BODY_LIMIT);
  const std::string token = text_member(payload, "token");
  const std::string id = text_member(payload, "id");
  orgs::Orgs* model = &context.orgs;
  const std::string person = tenant;
  const std::string address = email.value_or("");
  core::JsonObject joined = co_await net::run_blocking([&] {
    // The token wins when both are sent; the id is used only when the token is absent or empty.
    // With neither, accept_by_id receives an empty id and has to decide. The signed-in person's
    // address goes along in both cases.
    return token.empty() ? model->accept_by_id(id, person, address) : model->accept(token, person, address);
  });
  co_return ok(core::Json(std::move(joined)));
}

net::Task<net::Response> org_member_remove(const Context& context, net::Request& request) {
  const auto [tenant, email] = co_await context.auth.signed_in(request);
  const std::string org = request.params["org"];
  const auto payload = co_await payload_of(request, MEMBER_BODY_LIMIT);
  // A missing id becomes an empty text and is passed on as such; this handler does not check it.
  const std::string id = text_member(payload, "id");
  orgs::Orgs* model = &context.orgs;
  const std::string by = tenant;
  co_await net::run_blocking([&] { model->remove(org, by, id); });
  // Reached only when remove did not throw, so the fixed answer needs no result from the model.
  co_return ok(core::Json::object({{"removed", true}}));
}

net::Task<net::Response> org_member_role(const Context& context, net::Request& request) {
  const auto [tenant, email] = co_await context.auth.signed_in(request);
  const std::string org = request.params["org"];
  const auto payload = co_await payload_of(request, MEMBER_BODY_LIMIT);
  const std::string id = text_member(payload, "id");
  // Unlike in org_invite there is no fallback: a missing role reaches set_role as an empty text
  // instead of quietly turning the person into a plain member.
  const std::string role = text_member(payload, "role");
  orgs::Orgs* model = &context.orgs;
  const std::string by = tenant;
  co_await net::run_blocking([&] { model->set_role(org, by, id, role); });
  co_return ok(core::Json::object({{"ok", true}}));
}

net::Task<net::Response> org_service_account_create(const Context& context, net::Request& request) {
  const auto [tenant, email] = co_await context.auth.signed_in(request);
  const std::string org = request.params["org"];
  const auto payload = co_await payload_of(request, SERVICE_CREATE_BODY_LIMIT);
  // As in org_create, the name goes on unchecked and points into `payload`.
  const core::Json* name = member(payload, "name");
  orgs::Orgs* model = &context.orgs;
  const std::string by = tenant;
  core::JsonObject made = co_await net::run_blocking([&] { return model->create_service_account(org, by, name); });
  // The object the model returns is answered whole, so any member added to it there also reaches
  // the caller.
  co_return ok(core::Json(std::move(made)));
}

net::Task<net::Response> org_service_account_revoke(const Context& context, net::Request& request) {
  const auto [tenant, email] = co_await context.auth.signed_in(request);
  const std::string org = request.params["org"];
  const auto payload = co_await payload_of(request, SERVICE_REVOKE_BODY_LIMIT);
  // The id comes from the body and the organisation from the path; both go to the model together
  // with the acting person, so that it can judge them as one request.
  const std::string id = text_member(payload, "id");
  orgs::Orgs* model = &context.orgs;
  const std::string by = tenant;
  co_await net::run_blocking([&] { model->revoke_service_account(org, by, id); });
  co_return ok(core::Json::object({{"revoked", true}}));
}

}  // namespace pelmora_shell::issuer::org_group
