// The sampled fingerprint that recognises a client's history.

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <set>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/compaction.hpp"

namespace brindlecoast::service::compaction {

using core::Json;

namespace {

// A mapping without its "cache_control" member, keys in their order.
core::JsonObject without_marks(const core::JsonObject& object) {
  core::JsonObject out;
  out.reserve(object.size());
  for (const auto& [key, value] : object) {
    if (key != "cache_control") out.insert(key, value);
  }
  return out;
}

// Appends the wire form of `object` without its "cache_control" member;
// with `blocks`, the blocks of a "content" list lose theirs too. The same
// text as dumps(_unmarked(item)), without copying what lies below.
void dump_unmarked(std::string& out, const core::JsonObject& object, bool blocks) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : object) {
    if (key == "cache_control") continue;
    if (!first) out.push_back(',');
    first = false;
    core::dumps_string_to(out, key);
    out.push_back(':');
    if (blocks && key == "content" && value.is_array()) {
      out.push_back('[');
      bool first_block = true;
      for (const Json& block : value.as_array()) {
        if (!first_block) out.push_back(',');
        first_block = false;
        if (block.is_object()) {
          dump_unmarked(out, block.as_object(), false);
        } else {
          core::dumps_to(out, block);
        }
      }
      out.push_back(']');
    } else {
      core::dumps_to(out, value);
    }
  }
  out.push_back('}');
}

}  // namespace

Json _unmarked(const Json& item) {
  if (!item.is_object()) return item;
  core::JsonObject out = without_marks(item.as_object());
  if (Json* content = out.find("content"); content && content->is_array()) {
    for (Json& block : content->as_array()) {
      if (block.is_object()) block = Json(without_marks(block.as_object()));
    }
  }
  return Json(std::move(out));
}

std::string _prefix_hash(std::span<const Json> items, std::size_t n, std::size_t samples) {
  // The SHA-256 of the count and of each sampled item's wire text, each
  // closed by a NUL, fed one item at a time: a long history's samples are
  // never held as one text.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw core::RuntimeFailure("SHA-256 is not available");
  }
  std::string fed = std::to_string(n);
  const auto feed = [&] {
    if (EVP_DigestUpdate(context.get(), fed.data(), fed.size()) != 1) throw core::RuntimeFailure("SHA-256 computation failed");
    fed.clear();
  };
  feed();
  const std::size_t step = std::max<std::size_t>(1, n / std::max<std::size_t>(1, samples));
  std::set<std::size_t> sampled;
  for (std::size_t i = 0; i < n; i += step) sampled.insert(i);
  if (n > 0) sampled.insert(n - 1);
  for (const std::size_t i : sampled) {
    // Texts hold generalized UTF-8, so a lone surrogate is hashed in its
    // three-byte form rather than refused.
    if (items[i].is_object()) {
      dump_unmarked(fed, items[i].as_object(), true);
    } else {
      core::dumps_to(fed, items[i]);
    }
    fed.push_back('\0');
    feed();
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) throw core::RuntimeFailure("SHA-256 computation failed");
  return core::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

}  // namespace brindlecoast::service::compaction
