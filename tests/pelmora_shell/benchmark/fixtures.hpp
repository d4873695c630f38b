#pragma once
// Session files the reader tests write: one JSON line per record.

#include <filesystem>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "support/scratch.hpp"

namespace benchmark_tests {

// Writes the lines, each ended by LF, at `path` (folders made).
inline std::string write_lines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::filesystem::create_directories(path.parent_path());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  test_support::write_file(path, text);
  return path.string();
}

// The records without `agent` and `field`, which each reader sets alike for
// all of them.
inline brindlecoast::core::Json summary(const std::vector<pelmora_shell::benchmark::Recorded>& records) {
  brindlecoast::core::JsonArray out;
  for (const auto& record : records) {
    brindlecoast::core::Json json = record.to_json();
    json.as_object().erase("agent");
    json.as_object().erase("field");
    out.push_back(std::move(json));
  }
  return brindlecoast::core::Json(std::move(out));
}

}  // namespace benchmark_tests
