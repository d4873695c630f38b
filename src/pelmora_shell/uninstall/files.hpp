#pragma once
// Small file reads and path tests of the removal's own.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora_shell::uninstall {

// A shell profile larger than this is no profile of the installer's making.
inline constexpr std::size_t PROFILE_LIMIT = std::size_t{64} << 20;

// The whole content of the regular file at `path` (links followed), at most
// `limit` bytes, with its status in `info` when given. A FIFO or a device is
// refused, never waited on. std::filesystem::filesystem_error on failure.
std::string read_regular(const std::filesystem::path& path, std::size_t limit, struct stat* info = nullptr);

// The names of the folder's entries (hidden ones included), in ascending
// byte order; none when `path` is no folder. filesystem_error when a folder
// cannot be listed.
std::vector<std::string> entry_names(const std::filesystem::path& path);

// True when something is at `path` (links followed); false when nothing is
// there. filesystem_error for any other failure of the test.
bool present(const std::filesystem::path& path);

// True when `inner` is `outer` or lies beneath it, component by component:
// ".../Pelmora.previous" is not inside ".../Pelmora". An empty part of
// `outer` (the last one of a folder written with a trailing slash) counts
// for nothing.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace pelmora_shell::uninstall
