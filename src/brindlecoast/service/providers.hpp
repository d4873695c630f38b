#pragma once
// Explicit operator-configured provider mounts; the client cannot select a URL.
// Provider mounts are upstream model endpoints that the operator configures
// by name and clients reach under /providers/<name>/.

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::providers {

// Checks the `provider_mounts` map under the hosted-mode flag and returns it
// unchanged. Throws InvalidValue with the message of the first rule broken,
// in the first mount (in map order) that breaks one.
const core::Json& validate_mounts(const core::Json& mounts, bool hosted = false);

// The facts the forwarding path respects per provider family: request
// protocol, stream framing, and one of opaque fields, where conversation
// state lives, billing or authentication. Data only, built once; entries in
// the order openai, anthropic, gemini, codex, azure, bedrock, vertex, local,
// each with `protocol`, `stream` and its third member in that order.
const core::Json& contracts();

}  // namespace brindlecoast::service::providers
