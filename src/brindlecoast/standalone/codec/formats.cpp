/*
 * Keeps the process's envelope formats in one vector sorted by dispatch order. The
 * FormatRegistration constructor checks an entry and inserts it at its sorted place, and
 * find_format walks the vector from the front and returns the first entry that accepts the
 * envelope. An insertion can move the entries, so pointers and spans handed out are good only once
 * registration is over.
 */
#include "brindlecoast/standalone/codec/formats.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace brindlecoast::standalone::codec {
namespace {

// The function-local static is built on first use, so a registration in another translation unit
// finds a live vector whichever static initialiser runs first.
std::vector<FormatEntry>& entries() {
  static std::vector<FormatEntry> instance;
  return instance;
}

constexpr std::string_view kFormatMember = "format";

bool takes(const FormatEntry& entry, const core::JsonObject& envelope) {
  if (entry.selector == FormatSelector::SoleKey) return envelope.size() == 1 && envelope.contains(entry.tag);
  const core::Json* format = envelope.find(kFormatMember);
  return format != nullptr && format->is_string() && format->as_string() == entry.tag;
}

}  // namespace

FormatRegistration::FormatRegistration(FormatSelector selector, std::string_view tag, FormatDecoder decoder,
                                       int order) {
  std::vector<FormatEntry>& all = entries();
  const bool taken = std::any_of(all.begin(), all.end(), [&](const FormatEntry& e) {
    return e.selector == selector && e.tag == tag;
  });
  if (taken || decoder == nullptr) {
    // Runs before main(): nothing could catch an exception here.
    std::fprintf(stderr, "pelmora: envelope format %.*s registered twice or without a decoder\n",
                 static_cast<int>(tag.size()), tag.data());
    std::abort();
  }
  const FormatEntry entry{selector, tag, decoder, order};
  // upper_bound puts an entry behind those of equal order: adding 10 to 5, 10, 20 gives 5, 10, 10,
  // 20.
  all.insert(std::upper_bound(all.begin(), all.end(), entry,
                              [](const FormatEntry& a, const FormatEntry& b) { return a.order < b.order; }),
             entry);
}

const FormatEntry* find_format(const core::JsonObject& envelope) noexcept {
  for (const FormatEntry& entry : entries()) {
    if (takes(entry, envelope)) return &entry;
  }
  return nullptr;
}

std::span<const FormatEntry> registered_formats() noexcept { return entries(); }

}  // namespace brindlecoast::standalone::codec
