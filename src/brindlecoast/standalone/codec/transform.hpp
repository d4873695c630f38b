#pragma once
// Text slots of request bodies, the transform over them, protected tool calls
// and exactness requests.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace brindlecoast::standalone::codec {

using Encoder = std::function<Encoded(std::string_view text)>;
using SourceEncoder = std::function<Encoded(std::string_view text, std::string_view path)>;

struct TransformOptions {
  Encoder encoder;  // empty: encode_text with its defaults
  std::set<std::string> protected_tools;
  std::size_t start_index = 0;
  SourceEncoder source_encoder;  // empty: no source pass
  std::set<std::size_t> skip_indices;
  bool prioritize_large = false;
};

struct TransformResult {
  Json body;                  // the transformed copy (or the body itself when nothing may change)
  std::vector<Json> changes;  // {"encoding", "before_tokens", "after_tokens"} per replaced text
};

TransformResult transform(const Json& body, const TransformOptions& options = {});

// Protected call identifiers, and the source map (call id -> file path) of
// source-file reads.
struct ProtectedCalls {
  std::set<std::string> protected_ids;
  std::map<std::string, std::string> source_paths;
};
ProtectedCalls protected_call_ids_split(const core::JsonArray& messages,
                                        const std::set<std::string>& protected_tools = {});
// The protected identifiers together with the identifiers of the source map.
std::set<std::string> protected_call_ids(const core::JsonArray& messages,
                                         const std::set<std::string>& protected_tools = {});

std::optional<std::string> shell_source_path(const Json& command, const std::set<std::string>& code_suffixes);
std::string latest_user_turn(const Json& body);
bool requires_verbatim(const Json& body);
bool requires_verbatim_history(const Json& body);

}  // namespace brindlecoast::standalone::codec
