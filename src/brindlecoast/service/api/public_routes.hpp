#pragma once
// The service API's public routes: the protected-resource metadata, the
// dashboard's assets and the capabilities document, and where the package
// data they read lies.

#include <filesystem>

#include "brindlecoast/service/api/endpoints.hpp"

namespace brindlecoast::service::api {

// The folder of the installed package data: the Host's own when it names
// one, otherwise share/pelmora beside the running executable's folder
// (build/service/pelmora and build/tests/... both find build/share/pelmora).
std::filesystem::path package_data(const Host& host);

// The OAuth protected-resource metadata of the service's MCP endpoint:
// {"resource": public_url without trailing "/" + "/mcp",
//  "authorization_servers": [oidc_issuer] or [], "scopes_supported",
//  "bearer_methods_supported"}.
Endpoint metadata(const Host& host);

// One of the dashboard's three assets ("index.html" when the route names
// none) with its security headers; any other name is refused "not_found".
// The file is read on every request; a missing one is a server error.
Endpoint dashboard(const Host& host);

// The capabilities document, read and parsed on every request, for a caller
// authorized for "usage" (checked once more here, whatever the guard did).
Endpoint capabilities(const Host& host);

}  // namespace brindlecoast::service::api
