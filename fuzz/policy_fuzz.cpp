// fuzz-deps: pelmora_config pelmora_patterns
// Tenant policy. A tenant writes its policy, optimizer patterns included, so
// the input is read as a policy (by the ordinary reader, as the store's
// commands read a policy file): completing it either fails with the
// rule's InvalidValue or gives a policy that completes to itself again. Each
// pattern table of an accepted policy is compiled and run on the input
// itself, which the match limits keep bounded; the pattern cache stays
// within its bounds.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace config = brindlecoast::service::config;
namespace patterns = brindlecoast::service::patterns;

void run_patterns(const core::JsonObject& completed, const std::string& subject) {
  const core::JsonObject tables = patterns::resolve(completed.at("optimizer_patterns"));
  for (const auto& [name, table] : tables) {
    if (!table.is_string()) continue;
    (void)patterns::compiled(table.as_string())->contains(subject);
  }
  const patterns::CacheStats stats = patterns::cache_stats();
  fuzz::expect(stats.entries <= patterns::CacheLimits{}.entries && stats.bytes <= patterns::CacheLimits{}.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  const auto text = fuzz::text_of(bytes);
  if (!text) return 0;
  core::Json value;
  if (!fuzz::completes_unless<core::Rejected>([&] { value = core::loads(*text); })) return 0;
  core::JsonObject completed;
  if (!fuzz::completes_unless<core::InvalidValue>([&] { completed = config::policy(value); })) return 0;
  fuzz::expect(core::Json(config::policy(core::Json(completed))).identical(core::Json(completed)));
  run_patterns(completed, *text);
  return 0;
}
