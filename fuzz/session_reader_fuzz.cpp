// fuzz-deps: pelmora_shell_benchmark
// The benchmark's session reader on hostile session files. Whatever bytes a
// transcript or rollout holds, every reader finishes without a failure (the
// file is a readable regular file); the line reader hands out the same lines
// whatever its block size, split at LF, CR LF and lone CR exactly as a
// reference split does; a Claude Code request always ends with a user
// message; and sizing reads the same figures and ids from a line's raw
// bytes as from its decoded text.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/text.hpp"
#include "fuzz_support.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/lines.hpp"
#include "pelmora_shell/benchmark/sizing.hpp"

namespace {

namespace bench = pelmora_shell::benchmark;

std::vector<std::string> reference_lines(std::string_view bytes) {
  std::vector<std::string> out;
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n' || c == '\r') {
      out.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block = 1 + data[0] % 13;
  const std::string_view bytes = fuzz::bytes_of(data + 1, size - 1);
  const brindlecoast::core::Descriptor file(::memfd_create("session", MFD_CLOEXEC));
  if (file.get() < 0) return 0;
  if (::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());

  const std::vector<std::string> expected = reference_lines(bytes);
  for (const std::size_t size_of_block : {block, bench::LineReader::kBlock}) {
    bench::LineReader reader(path, size_of_block);
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line)) lines.emplace_back(line);
    fuzz::expect(lines == expected);
  }

  for (const bench::Recorded& request : bench::requests_of(path)) {
    fuzz::expect(!request.items.empty());
    for (const auto& item : request.items) fuzz::expect(item != nullptr);
    fuzz::expect(request.items.back()->at("role").as_string() == "user");
    fuzz::expect(request.write == bench::WRITE_5M || request.write == bench::WRITE_1H);
  }
  for (const bench::Recorded& request : bench::codex_requests_of(path)) fuzz::expect(request.write == 1.0);
  const bench::SessionSize claude = bench::session_size(path, "claude");
  fuzz::expect(claude.largest_context >= 0 && claude.requests >= 0);
  bench::session_size(path, "codex");
  bench::_session_cwd(path);
  bench::_codex_cwd(path);

  for (const std::string& raw : expected) {
    const std::string text = brindlecoast::core::text::decode_utf8_replace(raw);
    fuzz::expect(bench::message_key(raw) == bench::message_key(text));
    const std::size_t raw_at = raw.find("\"usage\":");
    if (raw_at == std::string::npos) continue;
    const std::size_t text_at = text.find("\"usage\":");
    fuzz::expect(bench::usage_window_context(raw, raw_at) == bench::usage_window_context(text, text_at));
  }
  return 0;
}
