/*
 * Builds the handlers for three read-only documents: resource metadata assembled from the
 * settings, and dashboard assets and a capabilities JSON read from disk. The two disk-backed
 * handlers locate their folder through package_data on each request, so a replaced file is picked
 * up without a restart. Each factory captures a pointer to the Host rather than a copy, so that
 * Host must outlive the endpoint returned. Of the three, capabilities alone authorizes its caller
 * here.
 */
#include "brindlecoast/service/api/public_routes.hpp"

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::api {

using core::Json;
using net::Request;
using net::Response;
using net::Task;

namespace {

struct Asset {
  std::string_view name;
  std::string_view media_type;
};

// The only files the dashboard routes answer: a name is compared whole, so
// no other path under the folder can be reached.
constexpr std::array<Asset, 3> kAssets = {{{"index.html", "text/html; charset=utf-8"},
                                           {"app.js", "text/javascript; charset=utf-8"},
                                           {"style.css", "text/css; charset=utf-8"}}};

constexpr std::string_view kDashboardPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

// The result points into the constexpr table, so it stays valid after the call; null means that no
// entry has exactly this name.
const Asset* asset_named(std::string_view name) {
  for (const Asset& asset : kAssets) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

}  // namespace

std::filesystem::path package_data(const Host& host) {
  if (!host.package_data.empty()) return host.package_data;
  std::error_code error;
  // The error_code overload keeps a failed lookup from throwing filesystem_error, so callers see
  // core::IoFailure instead.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw core::IoFailure("the running executable cannot be found: " + error.message());
  // The first parent_path drops the file name and the second its folder: /usr/local/bin/pelmora
  // gives /usr/local, then /usr/local/share/pelmora.
  return self.parent_path().parent_path() / "share" / "pelmora";
}

Endpoint metadata(const Host& host) {
  const Host* owner = &host;
  return [owner](Request&) -> Task<Response> {
    const config::Settings& settings = owner->context->settings();
    // A view, so trimming leaves the setting itself unchanged. Every trailing slash goes, so the
    // "/mcp" added below follows exactly one separator.
    std::string_view base = settings.public_url.text;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    core::JsonArray servers;
    // Without an issuer the array stays empty, and the member is still sent, as [].
    if (!settings.oidc_issuer.text.empty()) servers.push_back(Json(settings.oidc_issuer.text));
    core::JsonObject document;
    document.set("resource", Json(std::string(base) + "/mcp"));
    document.set("authorization_servers", Json(std::move(servers)));
    document.set("scopes_supported", Json(core::JsonArray{Json("tools"), Json("memory"), Json("usage"), Json("feedback")}));
    document.set("bearer_methods_supported", Json(core::JsonArray{Json("header")}));
    co_return Response::json(200, Json(std::move(document)));
  };
}

Endpoint dashboard(const Host& host) {
  const Host* owner = &host;
  return [owner](Request& request) -> Task<Response> {
    const auto named = request.params.find("asset");
    // Only an absent parameter selects index.html; one that is present but empty goes through the
    // lookup and is refused.
    const Asset* asset = asset_named(named == request.params.end() ? "index.html" : std::string_view(named->second));
    if (asset == nullptr) throw storage::Denied(core::Refusals::not_found);
    Response response;
    response.status = 200;
    // The path is built from the table's own name, not from the request's text.
    response.body = core::read_file((package_data(*owner) / "dashboard" / asset->name).string());
    response.headers.add("content-type", std::string(asset->media_type));
    response.headers.add("content-security-policy", std::string(kDashboardPolicy));
    response.headers.add("x-content-type-options", "nosniff");
    response.headers.add("referrer-policy", "no-referrer");
    response.headers.add("cache-control", "no-store");
    co_return response;
  };
}

Endpoint capabilities(const Host& host) {
  const Host* owner = &host;
  return [owner](Request& request) -> Task<Response> {
    // Awaited before the file is read, and only for its check: the document does not depend on
    // which caller asks.
    co_await owner->context->authorization().authorize(request.headers, "usage");
    const std::string text = core::read_file((package_data(*owner) / "capabilities.json").string());
    co_return Response::json(200, core::loads(text));
  };
}

}  // namespace brindlecoast::service::api
