// fuzz-deps: pelmora_mcp_core
// The stdio transport's line reader. Whatever bytes arrive, in whatever
// chunks: the lines it hands over hold no line feed and are at most the
// limit long; every line feed ends exactly one item; lines within the limit
// are the input's own bytes (less a final carriage return); and the chunking
// changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/mcp_core.hpp"
#include "fuzz_support.hpp"

namespace {

using brindlecoast::service::mcp_core::LineReader;

constexpr std::size_t kLimit = 48;

std::vector<LineReader::Item> read_all(std::string_view bytes, std::size_t step) {
  LineReader reader(kLimit);
  std::vector<LineReader::Item> out;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    for (LineReader::Item& item : reader.feed(bytes.substr(at, step))) out.push_back(std::move(item));
  }
  if (auto last = reader.finish()) out.push_back(std::move(*last));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view bytes = fuzz::bytes_of(data + 1, size - 1);
  const std::vector<LineReader::Item> chunked = read_all(bytes, step);
  const std::vector<LineReader::Item> whole = read_all(bytes, bytes.size() + 1);
  fuzz::expect(chunked.size() == whole.size());
  std::size_t expected = 0;
  for (char c : bytes) expected += c == '\n';
  const bool tail = !bytes.empty() && bytes.back() != '\n';
  fuzz::expect(chunked.size() == expected + (tail ? 1 : 0));
  std::size_t start = 0;
  for (std::size_t i = 0; i < chunked.size(); ++i) {
    fuzz::expect(chunked[i].oversized == whole[i].oversized && chunked[i].line == whole[i].line);
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view original = bytes.substr(start, end - start);
    if (chunked[i].oversized) {
      fuzz::expect(chunked[i].line.empty() && original.size() > kLimit);
    } else {
      fuzz::expect(original.size() <= kLimit);
      if (!original.empty() && original.back() == '\r') original.remove_suffix(1);
      fuzz::expect(chunked[i].line == original);
    }
    start = end + 1;
  }
  return 0;
}
