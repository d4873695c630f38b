/*
 * Exposes two embedded images as string views and builds from them the encoding held in one
 * process-wide slot.
 */
#include "brindlecoast/service/tokenizer.hpp"

// The packaged metadata and rank table image, placed in the executable by
// data.S.
extern "C" {
extern const char pelmora_tokenizer_metadata[];
extern const char pelmora_tokenizer_metadata_end[];
extern const char pelmora_tokenizer_tables[];
extern const char pelmora_tokenizer_tables_end[];
}

namespace brindlecoast::service::tokenizer {

// The length comes from the symbols' distance, so zero bytes inside do not end the view.
std::string_view bundled_metadata() noexcept {
  return {pelmora_tokenizer_metadata,
          static_cast<std::size_t>(pelmora_tokenizer_metadata_end - pelmora_tokenizer_metadata)};
}

std::string_view bundled_tables() noexcept {
  return {pelmora_tokenizer_tables, static_cast<std::size_t>(pelmora_tokenizer_tables_end - pelmora_tokenizer_tables)};
}

// The local static makes the slot once, on first call, even under racing threads.
const Encoding& encoding() {
  static EncodingSlot slot([] { return encoding_from_tables(bundled_metadata(), bundled_tables()); });
  return slot.get();
}

}  // namespace brindlecoast::service::tokenizer
