#pragma once
// Name aliases that ICU does not resolve by itself (unicode.cpp).

#include <cstddef>

namespace brindlecoast::core::unicode::detail {

struct NameAlias {
  const char* name;  // upper case
  char32_t cp;
};

extern const NameAlias kNameAliases[];
extern const std::size_t kNameAliasCount;

}  // namespace brindlecoast::core::unicode::detail
