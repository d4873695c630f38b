/*
 * Translates a settings segment at the front of the path into request headers before routing goes
 * on. The segment is decoded, split at ';' and checked part by part against KEYS, whose patterns
 * are compiled once and found by the same index. New headers are gathered on the side and applied
 * only after the last part has passed, so a refusal leaves the request untouched.
 */
#include "brindlecoast/service/providers/path_settings.hpp"

#include <memory>
#include <set>
#include <vector>

#include "brindlecoast/core/regex.hpp"

namespace brindlecoast::service::providers {

const std::array<PathSettings::Key, 7> PathSettings::KEYS = {{
    {"f", "x-pelmora-fidelity", "(value_preserving|byte_exact|verbatim|lossy_code)"},
    {"r", "x-pelmora-tool-recovery", "1"},
    {"e", "x-pelmora-expand-loop", "1"},
    {"m", "x-pelmora-recovery-mcp", "1"},
    {"c", "x-pelmora-compaction", R"((?:(?:soft|hard|pause|keep|min)=\d{1,9},?){1,5})"},
    {"s", "x-pelmora-session", "[A-Za-z0-9_-]{1,64}"},
    {"p", "x-pelmora-profile", "compaction|full"},
}};

namespace {

// Compiled on the first call and kept from then on. The order follows KEYS, and `index` must be
// below KEYS.size().
const core::Regex& pattern_of(std::size_t index) {
  static const auto compiled = [] {
    std::vector<std::unique_ptr<core::Regex>> out;
    for (const auto& key : PathSettings::KEYS) out.push_back(std::make_unique<core::Regex>(key.pattern));
    return out;
  }();
  return *compiled[index];
}

net::Response refusal(const net::Request& request, const std::string& key) {
  if (request.is_websocket()) return net::Response::websocket_refusal();
  return net::Response::json(
      400, core::Json::object({{"error", core::Json::object({{"type", "invalid_path_setting"}, {"setting", key}})}}));
}

}  // namespace

net::Task<net::Response> PathSettings::operator()(net::Request& request, const net::Handler& next) const {
  const std::string& path = request.path;
  if (path.rfind("/d/", 0) != 0) co_return co_await next(request);
  // "", "d", the settings segment, the rest.
  const std::size_t segment_end = path.find('/', 3);
  const std::string segment = path.substr(3, segment_end == std::string::npos ? std::string::npos : segment_end - 3);
  const std::string rest = segment_end == std::string::npos ? "" : path.substr(segment_end + 1);
  // Decoding comes before splitting, so an escaped "%3B" or "%3D" separates just like a plain ';'
  // or '='.
  const std::string decoded = net::percent_decode(segment);

  std::set<std::string> client_names;
  for (const auto& [name, value] : request.headers) client_names.insert(net::ascii_lower(name));
  std::vector<net::Headers::Item> added;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = decoded.find(';', start);
    const std::string part = decoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t equals = part.find('=');
    // Only the first '=' separates: "c=soft=5,hard=9" gives the key "c" and the value
    // "soft=5,hard=9". A part without '=' has an empty value, which none of the patterns accept.
    const std::string key = part.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : part.substr(equals + 1);
    std::size_t index = KEYS.size();
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
      if (KEYS[i].letter == key) index = i;
    }
    // The value is checked even when the client's own header will win. An empty part, as after a
    // trailing ';', has the key "" and is refused too.
    if (index == KEYS.size() || !pattern_of(index).full_match(value)) co_return refusal(request, key);
    if (!client_names.contains(std::string(KEYS[index].header))) added.emplace_back(KEYS[index].header, value);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (auto& item : added) request.headers.add(std::move(item.first), std::move(item.second));
  // "/d/r=1/v1/models" becomes "/v1/models", and "/d/r=1" alone becomes "/".
  request.path = "/" + rest;
  request.raw_path = request.path;
  co_return co_await next(request);
}

}  // namespace brindlecoast::service::providers
