#pragma once
// service/pelmora-proxy as a child process in front of a provider (the fake
// one),
// over a SQLite store with durable state in a scratch directory, and plain
// requests to it over fresh connections.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/scratch.hpp"

namespace test_support {

// One POST of `body` to /v1/messages (Anthropic's version header set) with
// the extra header lines `headers` ("name: value\r\n" each); the reply's
// status, -1 when there is none.
int post_messages(std::uint16_t port, const std::string& headers, const std::string& body);

// The proxy over a store in `dir`; with `policy`, the local tenant is made
// first with that policy through the service's command line. The members of
// `settings` are added to its configuration (or replace those it has).
// Killed when the object goes.
class ProxyCommand {
 public:
  ProxyCommand(const std::string& provider_url, const ScratchDir& dir, const std::optional<brindlecoast::core::Json>& policy,
               const brindlecoast::core::JsonObject& settings = {});
  ~ProxyCommand();
  ProxyCommand(const ProxyCommand&) = delete;
  ProxyCommand& operator=(const ProxyCommand&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const;

 private:
  std::uint16_t port_;
  std::string log_;
  pid_t pid_ = -1;
};

// An Anthropic Messages reply holding `content`, stopped for `stop`, in the
// fake provider's script form (status 200, JSON).
brindlecoast::core::Json scripted_message(const brindlecoast::core::Json& content, const std::string& stop,
                                          const std::string& id = "msg");

// tests/fake-provider as a child process: it answers with the replies of
// `script` (the provider's script form) in order and keeps every request
// body under `dir`. Killed when the object goes.
class ProviderCommand {
 public:
  ProviderCommand(const ScratchDir& dir, const brindlecoast::core::Json& script);
  ~ProviderCommand();
  ProviderCommand(const ProviderCommand&) = delete;
  ProviderCommand& operator=(const ProviderCommand&) = delete;

  // Empty when the provider did not come up.
  std::string url() const { return url_; }
  // The request bodies it received, in arrival order.
  std::vector<std::string> bodies() const;
  std::string log() const;

 private:
  std::string bodies_;
  std::string log_;
  std::string url_;
  pid_t pid_ = -1;
};

}  // namespace test_support
