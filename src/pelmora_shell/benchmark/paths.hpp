#pragma once
// Paths as the session reader forms and reads them, all as byte strings:
// lexical normal forms, components, the walk below a folder.

#include <string>
#include <string_view>
#include <vector>

namespace pelmora_shell::benchmark {

// `path` normalised as text alone: "." components, repeated separators and a
// trailing separator dropped and, with `parents`, ".." taken back against
// the component before it (without, ".." stays, since a link may stand
// before it); exactly two leading separators are kept, as POSIX allows;
// "." for nothing.
std::string normal_path(std::string_view path, bool parents = true);

// The components of `path` between separators, "" and "." left out.
std::vector<std::string_view> components(std::string_view path);

// The last component ("" for "/" and for ".").
std::string_view last_component(std::string_view path);

// `folder` joined with `name`.
std::string join(std::string_view folder, std::string_view name);

// Every entry below `top` whose name `match` accepts, at any depth, `top`'s
// own entries first and then each sub-folder's in turn, depth first, in the
// order the listings give them. Folders reached through a symbolic link are
// never entered (a link whose name matches is returned like a file), and a
// folder that cannot be listed is passed over.
std::vector<std::string> walk(const std::string& top, bool (*match)(std::string_view name));

// The file's modification time in seconds with its nanoseconds, following
// links; false when it cannot be read (gone, a dangling link).
bool mtime_of(const std::string& path, double& seconds);

}  // namespace pelmora_shell::benchmark
