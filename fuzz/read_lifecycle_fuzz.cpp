// fuzz-deps: pelmora_read_lifecycle pelmora_codec
// Obsolete reads. A JSON input is planned as a message list (an array, or the
// list of a request body): planning either fails with one of its kinds or
// gives the same entries for a copy of the list, each entry holding the text
// its slot holds, under that text's handle. The same input is also read as a
// shell command, a patch and a user text: a shell read names one operand, a
// patch names non-empty paths, and taking out the clients' blocks never adds
// to a text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/service/read_lifecycle.hpp"
#include "brindlecoast/standalone/codec/own_words.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace read_lifecycle = brindlecoast::service::read_lifecycle;
namespace codec = brindlecoast::standalone::codec;

void planned(const core::Json& value) {
  const core::Json* list = &value;
  std::optional<std::string> directory;
  if (value.is_object()) {
    directory = read_lifecycle::working_directory(value);
    fuzz::expect(!directory || (!directory->empty() && (*directory)[0] == '/'));
    list = value.find("messages");
    if (list == nullptr) list = value.find("input");
  }
  if (list == nullptr || !list->is_array()) return;
  std::vector<read_lifecycle::ConstEntry> entries;
  if (!fuzz::completes_unless<core::InvalidValue, core::RecursionExhausted>(
          [&] { entries = read_lifecycle::plan(list->as_array(), 0, directory); })) {
    return;
  }
  core::Json copy = *list;
  const std::vector<read_lifecycle::Entry> again = read_lifecycle::plan(copy.as_array(), 0, directory);
  fuzz::expect(again.size() == entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const read_lifecycle::ConstEntry& entry = entries[i];
    fuzz::expect(entry.obj->at(entry.key).as_string() == entry.original);
    fuzz::expect(entry.handle == read_lifecycle::handle(entry.original));
    fuzz::expect(entry.reason == "superseded" || entry.reason == "stale");
    fuzz::expect(again[i].index == entry.index && again[i].handle == entry.handle && again[i].path == entry.path &&
                 again[i].reason == entry.reason && again[i].key == entry.key);
  }
}

void read_as_texts(const std::string& text) {
  if (const std::optional<read_lifecycle::ShellRead> read = read_lifecycle::shell_read(text)) {
    fuzz::expect(!read->path.empty() && read->path[0] != '-' && read->path.find('\n') == std::string::npos);
  }
  for (const std::string& path : read_lifecycle::patch_paths(text)) fuzz::expect(!path.empty());
  fuzz::expect(codec::own_words(text).size() <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  read_as_texts(*text);
  if (const auto value = fuzz::json_of_text(*text)) planned(*value);
  return 0;
}
