/*
 * Renders the process counters as a JSON object and as text lines, and builds Services from its
 * settings and clock. metrics() walks the result of snapshot(), so a counter added there appears
 * in both.
 */
#include "brindlecoast/service/host.hpp"

namespace brindlecoast::service::host {

core::JsonObject Stats::snapshot() const {
  core::JsonObject counters{{"requests", requests},
                          {"upstream_attempts", upstream_attempts},
                          {"transformed_blocks", transformed_blocks},
                          {"local_input_tokens", local_input_tokens},
                          {"local_output_tokens", local_output_tokens},
                          {"optimizer_seconds", optimizer_seconds},
                          {"active", active},
                          {"upstream_errors", upstream_errors},
                          {"websocket_sessions", websocket_sessions},
                          {"compression_cache_hits", compression_cache_hits},
                          {"warmup_seconds", warmup_seconds}};
  // The degraded counters come from the kAll table, so they follow the fixed ones in the table's
  // order.
  for (const degraded::Description& counter : degraded::kAll) {
    counters.set(std::string(counter.name), degraded.value(counter.kind));
  }
  return counters;
}

std::string Stats::metrics() const {
  std::string out;
  for (const auto& [name, value] : snapshot()) out += "pelmora_" + name + " " + core::dumps(value) + "\n";
  return out;
}

namespace {

// The system's clocks live as long as the process: nothing to release.
std::shared_ptr<const core::Clock> or_system(std::shared_ptr<const core::Clock> clock) {
  if (clock) return clock;
  // The empty deleter lets the shared pointer refer to the system clock without ever deleting it.
  return std::shared_ptr<const core::Clock>(&core::system_clock(), [](const core::Clock*) {});
}

}  // namespace

// The semaphore's size is read from the `settings` member because `given` is already moved from,
// which needs `settings` declared before `semaphore`.
Services::Services(config::Settings given, std::shared_ptr<const core::Clock> time)
    : settings(std::move(given)), clock(or_system(std::move(time))), semaphore(static_cast<std::size_t>(settings.max_inflight)) {}

}  // namespace brindlecoast::service::host
