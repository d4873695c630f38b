#pragma once
// A credential held in memory: a token, a key, a connection string with its
// password. It has no conversion to text and prints as "[secret]" wherever it
// is streamed or formatted, so logging a settings record or a failed test
// never shows the value; the one place that must use the value asks for it
// by name (reveal()).

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace brindlecoast::core {

class Secret {
 public:
  static constexpr std::string_view kShown = "[secret]";

  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  bool empty() const noexcept { return value_.empty(); }

  // The value itself, for handing to the peer that needs it (a header, a
  // database driver, a key derivation). Never log it.
  const std::string& reveal() const noexcept { return value_; }

  // Compares with a presented credential in time that does not depend on
  // where the two differ (only on their lengths).
  bool matches(std::string_view presented) const noexcept;

  friend bool operator==(const Secret& a, const Secret& b) noexcept { return a.matches(b.value_); }

  friend std::ostream& operator<<(std::ostream& out, const Secret&) { return out << kShown; }

 private:
  std::string value_;
};

}  // namespace brindlecoast::core

template <>
struct fmt::formatter<brindlecoast::core::Secret> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const brindlecoast::core::Secret&, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(brindlecoast::core::Secret::kShown, ctx);
  }
};
