#pragma once
// The file-system steps the connect library's writers share: folders made
// with the mode their owner expects, new files written whole and synced
// without following a link at their name, and failures in the form people
// know from Python's OSError.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "brindlecoast/core/errors.hpp"

namespace pelmora_shell::connect {

// IoFailure "<strerror>: '<path>'", as core::read_file words it.
brindlecoast::core::IoFailure os_error(int error, std::string_view path);

// The folder a path lies in; "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path);

// True when something is at `path`, links followed (a dangling link is
// nothing). Other failures than a missing name reach the caller.
bool exists_following(const std::filesystem::path& path);

// Makes `folder` with every missing parent. Another program's folders get
// the default mode (`mode` 0777 under the umask); this program's own are
// given exactly `mode` (0700). An existing folder is left as it is; a
// non-folder where one belongs fails.
void make_folders(const std::filesystem::path& folder, mode_t mode);

// Writes `bytes` as the new file `path`: whatever is at the name (a stale
// temporary file, an older copy, a link) is removed first, never followed;
// the file is made exclusively, given `mode` before a byte is written (the
// default mode of a new file without one), written whole and synced. The
// file stays after a failure.
void write_new_file(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode);

// Syncs a folder's entries (after a rename into it); failures are ignored,
// the rename itself has happened.
void sync_folder(const std::filesystem::path& folder) noexcept;

}  // namespace pelmora_shell::connect
