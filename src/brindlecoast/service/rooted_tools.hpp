#pragma once
// The evidence server's tools under one root folder: files read below the
// root and nowhere else, packed by the codec or verbatim, beside the
// repository evidence and its exact range reads. Nothing here writes.
//
// read_rooted_file: walk relative components using directory descriptors;
// never follow symlinks. A component that is a symbolic link at any step
// (the root itself included) fails with the operating system's error
// (core::IoFailure), even when the link points inside the root; other
// refusals are core::InvalidValue with the messages below, and bytes that
// are not UTF-8 a core::DecodeError. Every descriptor is closed before the
// call returns, whatever happens.

#include <cstddef>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::mcp_core {
class Server;
}

namespace brindlecoast::service::rooted_tools {

inline constexpr std::size_t kMaxFileBytes = 1'000'000;

inline constexpr std::string_view kOutsideRoot = "Expected a relative path inside configured root";
inline constexpr std::string_view kNotBoundedFile = "Expected regular file at most 1 MB";
inline constexpr std::string_view kGrew = "File grew beyond limit";

// The text of the regular file at `path` (relative, "/"-separated; repeated
// separators, "." components and a trailing separator ignored) below the
// folder `root`, which is taken as given (the server resolved it once).
// kOutsideRoot for an absolute path, one with a ".." component or with no
// component, before anything is opened; kNotBoundedFile for anything but a
// regular file of at most kMaxFileBytes (a FIFO or a device fails at once,
// never waits); kGrew when more than that can be read after the size check.
std::string read_rooted_file(const std::string& root, std::string_view path);

// The result of the read_evidence tool: {"text", "encoding", "path",
// "original_available": true}, the file's text packed by the codec (or
// verbatim, when asked or when the codec leaves it as it is, then with a
// null encoding) and the path in its lexically normal form.
core::Json read_evidence(const std::string& root, std::string_view path, bool verbatim);

// The repository calls that run at once; more wait their turn.
inline constexpr std::size_t kRepositoryCalls = 4;

// Registers repository_evidence, read_repository_ranges and read_evidence,
// in that order, on `server`, each working under `root` (absolute and
// canonical) for the server's life. The two repository tools run on the
// loop's worker threads, at most kRepositoryCalls at once; read_evidence
// runs on the loop.
void install(mcp_core::Server& server, const std::string& root);

}  // namespace brindlecoast::service::rooted_tools
