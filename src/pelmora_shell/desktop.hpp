#pragma once
// Desktop notifications. A notification is a courtesy: failing to deliver
// one never takes down the operation it reports on.

#include <string_view>

namespace pelmora_shell::desktop {

inline constexpr std::string_view DEFAULT_TITLE = "Pelmora";

// Raises a desktop notification through `notify-send` found on PATH, run
// directly with the title and the message as its two arguments (no shell, so
// nothing in either text is interpreted), its output discarded, standard
// input inherited, waited for without a limit. True when the command ran,
// whatever its exit status; false when there is no such command on PATH,
// when a text holds a NUL character, or when starting or waiting failed.
// Never throws.
bool notify(std::string_view message, std::string_view title = DEFAULT_TITLE) noexcept;

}  // namespace pelmora_shell::desktop
