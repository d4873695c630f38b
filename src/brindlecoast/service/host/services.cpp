#include "brindlecoast/service/host.hpp"

namespace brindlecoast::service::host {

core::JsonObject Stats::snapshot() const {
  return core::JsonObject{{"requests", requests},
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
}

std::string Stats::metrics() const {
  std::string out;
  for (const auto& [name, value] : snapshot()) out += "pelmora_" + name + " " + core::dumps(value) + "\n";
  return out;
}

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Services::Services(config::Settings given)
    : settings(std::move(given)), semaphore(static_cast<std::size_t>(settings.max_inflight)) {}

}  // namespace brindlecoast::service::host
