// fuzz-deps: pelmora_repository_evidence pelmora_codec
// Evidence bundles priced segment by segment. The input, as text (invalid
// bytes replaced), is split at NUL: the first part is the query, the next
// ones (at most eight) the contents of chunks, whose paths and names come
// from the same parts. Every prefix of the chunk list, and the list
// reversed, must count exactly what the whole bundle's text counts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/repository_evidence/bundle_tokens.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "fuzz_support.hpp"

namespace evidence = brindlecoast::service::repository_evidence;
namespace codec = brindlecoast::standalone::codec;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 20'000) return 0;
  const std::string text = brindlecoast::core::text::decode_utf8_replace(fuzz::bytes_of(data, size));
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (parts.size() < 9) {
    const std::size_t nul = text.find('\0', pos);
    parts.push_back(text.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos));
    if (nul == std::string::npos) break;
    pos = nul + 1;
  }
  JsonObject skeleton;
  skeleton.insert("schema", Json("pelmora.repository-evidence.v1"));
  skeleton.insert("query", Json(parts[0]));
  skeleton.insert("chunks", Json(JsonArray()));
  skeleton.insert("omitted_candidates", Json(0));
  skeleton.insert("recovery", Json("read_repository_ranges"));
  const std::string empty = brindlecoast::core::dumps(Json(skeleton));
  const std::size_t open = empty.find("\"chunks\":[") + 10;
  evidence::BundleTokens budget(empty.substr(0, open), empty.substr(open));

  std::vector<Json> chunks;
  std::vector<std::size_t> ids;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    JsonObject c;
    c.insert("path", Json(parts[i].substr(0, 12)));
    c.insert("name", Json(parts[i].substr(parts[i].size() / 2, 9)));
    c.insert("kind", Json("FunctionDef"));
    c.insert("line", Json(static_cast<long long>(i)));
    c.insert("content", Json(parts[i]));
    c.insert("reason", Json(i % 2 ? "query_match" : "referencing_test"));
    chunks.emplace_back(std::move(c));
    ids.push_back(budget.add(brindlecoast::core::dumps(chunks.back())));
  }
  const auto check = [&](const std::vector<std::size_t>& order) {
    JsonArray list;
    for (std::size_t id : order) list.push_back(chunks[id]);
    Json whole(skeleton);
    whole.as_object().set("chunks", Json(std::move(list)));
    fuzz::expect(budget.count(order) == codec::tokens(brindlecoast::core::dumps(whole)));
  };
  for (std::size_t n = 0; n <= ids.size(); ++n) check(std::vector<std::size_t>(ids.begin(), ids.begin() + n));
  std::vector<std::size_t> reversed(ids.rbegin(), ids.rend());
  check(reversed);
  return 0;
}
