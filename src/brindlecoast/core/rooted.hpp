#pragma once
// Files below a root folder, reached one component at a time through open
// folder descriptors and never through a symbolic link: a component swapped
// for a link, before or during a walk, makes the open fail instead of
// leading outside the root. The readers above this (repository reads, the
// evidence server's file tool) keep their own limits and messages; the walk
// and the capped read are shared.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/descriptor.hpp"

namespace brindlecoast::core {

// A "/"-separated path read lexically: empty and "." components dropped, so
// repeated separators, single dots and a trailing separator vanish.
struct RelativePath {
  bool absolute = false;  // began with "/"
  bool parent = false;    // held a ".." component
  std::vector<std::string> parts;

  // True when the path names something strictly below a root: not absolute,
  // no "..", at least one component.
  bool inside() const noexcept { return !absolute && !parent && !parts.empty(); }
  // The components joined by "/": the path's lexically normal form.
  std::string normal() const;
};

RelativePath split_relative(std::string_view path);

// Opens the folder `root` (which must not itself be a symbolic link), then
// each of `parts` relative to the folder opened before it, every folder
// O_DIRECTORY and nothing O_NOFOLLOW-less; each folder is closed once the
// next one is open. The last component opens read-only and non-blocking, so
// a FIFO or a device opens at once (and fails a caller's regular-file test)
// instead of waiting. `parts` must not be empty. Failures are IoFailure
// with the operating system's message and the path walked so far.
Descriptor open_below(const std::string& root, const std::vector<std::string>& parts);

// The bytes of the open file `fd` from where it stands to its end, but no
// more than `cap` bytes: a caller sets the cap one byte over its limit to
// see a file that grew after its size was checked. IoFailure on a read
// error, naming `what`.
std::string read_capped(int fd, std::size_t cap, std::string_view what, std::size_t expected = 0);

}  // namespace brindlecoast::core
