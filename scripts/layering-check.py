#!/usr/bin/env python3
"""The layering check: every include of a project header stays within the
including target and the targets it declares.

    python3 scripts/layering-check.py BUILD [--root DIR] [--layout FILE]

BUILD is a configured build folder (build-asan/, build/): CMake writes its
layering manifest there at configure time (BUILD/layering.txt, see
cmake/Layering.cmake), naming every target declared under src/, the files it
holds (headers included) and the targets it declares as dependencies (DEPS of
pelmora_library, the link libraries of any other target). The check reads
each file under src/ that a target holds and fails when one of its
`#include "..."` lines names a project header (a file under src/) that is
neither the including target's own nor held by a target the including target
declares. Declarations count directly, not through the targets they declare:
a module that includes a header declares that header's target itself. So a
header included only for its declarations, with nothing to link, is an edge
like any other.

The libraries the tree builds from third_party/ (tree-sitter) are listed in
the manifest by their public include folders; an include of one of their
headers is held the same way, to the targets that declare that library.

Some targets must not link a target even through the targets they declare
(FENCES below: the engine reaches durable state only through its port and
parsing only through its hooks; FOLDER_FENCES: nothing under service/
reaches the proxy's server); the check fails when one does.

The shell's folder holds two products: the account service's targets link,
of the desktop shell's, only the modules both share (SHARED_BY_PRODUCTS),
through any chain of declared dependencies; the layers already keep the
desktop shell from linking the account service.

The layers themselves are read from the layout document's numbered list
under "## Targets as layers": a target depends only on targets of lower
layers or of earlier entries in its own layer; a declared dependency on one
placed above it fails, whether or not anything includes its headers.

It also fails on a file under src/ that no target holds (its folder's
CMakeLists.txt does not pick it up), on an include of a project header that
does not exist, on a cycle among the declared dependencies (CMake accepts
one between static libraries without a word), and on a library target that
the layers of the layout document (docs/layout.md, or --layout FILE) do not
name.

--root DIR checks the tree under DIR instead of the one the manifest was made
from (a copy with the same files, for the check's own tests).

Exit status 0 when the tree keeps its layers, 1 with one line per fault on
standard error otherwise, 2 on a usage error or an unreadable manifest.
"""

import argparse
import os
import re
import sys

# The file kinds a module holds and the include form the check reads. An
# include inside a disabled #if block counts too: the check does not
# preprocess, and a layer must not depend on a configuration to hold.
SOURCE_SUFFIXES = (".cpp", ".hpp", ".cxx", ".h", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')

# target -> the targets it must not link, directly or through any chain of
# declared dependencies. The engine knows durable state only through its
# port (pelmora_engine_port) and the parsers only through its hooks
# (pelmora_engine_hooks installs them from above).
FENCES = {
    "pelmora_engine": ("pelmora_store", "pelmora_storage_kernel", "pelmora_sql", "pelmora_durable",
                       "pelmora_code_elision", "pelmora_grammars", "pelmora_pyast", "pelmora_tree_sitter"),
}


class Manifest:
    def __init__(self):
        self.targets = {}  # name -> {"dir": str, "files": [str], "deps": [str]}
        self.owners = {}  # file -> [target]
        self.foreign = []  # (target, absolute include folder) of libraries from third_party/

    @classmethod
    def read(cls, path):
        manifest = cls()
        current = None
        with open(path, encoding="utf-8") as stream:
            for number, line in enumerate(stream, 1):
                fields = line.rstrip("\n").split("\t")
                kind = fields[0]
                if kind == "target" and len(fields) == 3:
                    current = fields[1]
                    manifest.targets.setdefault(current, {"dir": fields[2], "files": [], "deps": []})
                elif kind == "headers" and len(fields) == 3:
                    manifest.foreign.append((fields[1], fields[2]))
                elif kind in ("file", "dep") and len(fields) == 2 and current is not None:
                    manifest.targets[current]["files" if kind == "file" else "deps"].append(fields[1])
                elif line.strip():
                    raise ValueError(f"{path}:{number}: not a manifest record: {line.rstrip()}")
        for name, target in manifest.targets.items():
            target["deps"] = [dep for dep in target["deps"] if dep != name]
            for file in target["files"]:
                manifest.owners.setdefault(file, [])
                if name not in manifest.owners[file]:
                    manifest.owners[file].append(name)
        return manifest


def includes(path):
    """(line number, included name, whether in angle brackets) for every
    include."""
    with open(path, encoding="utf-8", errors="replace") as stream:
        for number, line in enumerate(stream, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1) or match.group(2), match.group(1) is None


def resolve(root, including, name):
    """The file under src/ that `name` names from `including`, relative to
    root; None when it is no project header (a system, generated or test
    header). A quoted include is looked up beside the including file first,
    then under src/, as the compiler's search order has it."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), name))
    if beside.startswith("src/") and os.path.isfile(os.path.join(root, beside)):
        return beside
    rooted = os.path.normpath(os.path.join("src", name))
    if os.path.isfile(os.path.join(root, rooted)):
        return rooted
    return None


def project_name(name):
    return name.startswith(("brindlecoast/", "packaging/"))


def foreign_owners(manifest, name):
    """The third-party libraries whose include folders hold `name`."""
    return [target for target, folder in manifest.foreign if os.path.isfile(os.path.join(folder, name))]


# folder -> the targets no target of that folder may link, directly or
# through its declarations: the service's modules sit below the proxy's
# server (the service's operator command reaches it only through the entry
# its program hands it).
FOLDER_FENCES = {
    "src/brindlecoast/service/": ("pelmora_server",),
}


# The two products of src/pelmora_shell/, by the titles of their layers in
# the layout document, and the desktop shell's modules that the account
# service may link: the product catalogue (the benchmark prices a plan with
# it, the ledger charges with it), the client string and registry, and the
# price history the benchmark's estimate and the account pages price with.
ACCOUNT_LAYER = "Account service"
DESKTOP_LAYER = "Desktop shell"
SHARED_BY_PRODUCTS = ("pelmora_shell_catalogue", "pelmora_shell_clients", "pelmora_shell_pricing")


def fences(manifest):
    """target -> the targets it must not link: FENCES, and FOLDER_FENCES for
    each target declared in such a folder."""
    found = {target: set(forbidden) for target, forbidden in FENCES.items()}
    for folder, forbidden in FOLDER_FENCES.items():
        for name, target in manifest.targets.items():
            if (target["dir"] + "/").startswith(folder):
                found.setdefault(name, set()).update(forbidden)
    return {target: tuple(sorted(forbidden)) for target, forbidden in found.items()}


def fenced(manifest):
    """(target, forbidden target, chain of declared dependencies) for each
    fence a target's declarations cross; the chain is one shortest path."""
    found = []
    for target, forbidden in sorted(fences(manifest).items()):
        if target not in manifest.targets:
            continue
        chains = linked(manifest, target)
        for name in forbidden:
            if name in chains:
                found.append((target, name, chains[name]))
    return found


def linked(manifest, target):
    """Every target that `target` links through its declared dependencies,
    with one shortest chain of declarations to it (the target first)."""
    came_from = {target: None}
    queue = [target]
    for name in queue:
        for dep in manifest.targets.get(name, {}).get("deps", []):
            if dep not in came_from:
                came_from[dep] = name
                queue.append(dep)
    chains = {}
    for name in came_from:
        chain = [name]
        while came_from[chain[-1]] is not None:
            chain.append(came_from[chain[-1]])
        chains[name] = list(reversed(chain))
    return chains


def cycles(manifest):
    """One list of target names for each cycle among declared dependencies
    (those between targets of the manifest)."""
    found = []
    state = {}  # name -> 1 while on the path, 2 when done
    path = []

    def visit(name):
        state[name] = 1
        path.append(name)
        for dep in manifest.targets[name]["deps"]:
            if dep not in manifest.targets:
                continue
            if state.get(dep) == 1:
                found.append(path[path.index(dep):] + [dep])
            elif dep not in state:
                visit(dep)
        path.pop()
        state[name] = 2

    for name in sorted(manifest.targets):
        if name not in state:
            visit(name)
    return found


def layout_names(path):
    with open(path, encoding="utf-8") as stream:
        return set(re.findall(r"`(pelmora_[a-z0-9_]+)`", stream.read()))


LAYERS_HEADING = "## Targets as layers"
LAYER = re.compile(r"^(\d+)\. ")
ENTRY = re.compile(r"^   - ")
INTRODUCED = re.compile(r"(?:`pelmora_[a-z0-9_]+`(?:,\s*|\s+and\s+|\s+)?)+\(`")


def layout_places(path):
    """Each library's place in the layers of the layout document: (layer
    number, entry number), from the numbered list under "## Targets as
    layers". A target's place is the entry that introduces it: its name, or
    a list of names it is one of, followed by the folder in brackets
    ("`pelmora_x` (`service/x/`)", "`pelmora_a`, `pelmora_b` (`...`)");
    targets one entry introduces together are peers. A name an entry only
    mentions in its text places nothing. Empty when the document has no
    such list."""
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    entries = []  # (layer, entry number, text)
    inside = False
    layer = None
    for line in lines:
        if line.startswith("## "):
            inside = line.strip() == LAYERS_HEADING
            continue
        if not inside:
            continue
        match = LAYER.match(line)
        if match:
            layer = int(match.group(1))
            entries.append([layer, len(entries), line])
        elif ENTRY.match(line) and layer is not None:
            entries.append([layer, len(entries), line])
        elif entries and line.strip():
            entries[-1][2] += " " + line.strip()
    places = {}
    for layer, number, text in entries:
        for run in INTRODUCED.finditer(text):
            for name in re.findall(r"`(pelmora_[a-z0-9_]+)`", run.group(0)):
                places.setdefault(name, (layer, number))
    return places


def layer_titles(path):
    """Each layer's title in the layout document: the words after its
    number, up to a bracket or a colon."""
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    titles = {}
    inside = False
    for line in lines:
        if line.startswith("## "):
            inside = line.strip() == LAYERS_HEADING
        elif inside and LAYER.match(line):
            number, text = line.split(". ", 1)
            titles[int(number)] = re.split(r"\s*[(:]", text, maxsplit=1)[0].strip()
    return titles


def across_products(manifest, places, titles):
    """(target, desktop module, chain of declared dependencies) for each
    module of the desktop shell other than the shared ones that a target of
    the account service links; the chain is one shortest path."""
    layer_of = {title: number for number, title in titles.items()}
    if ACCOUNT_LAYER not in layer_of or DESKTOP_LAYER not in layer_of:
        return []
    account, desktop = layer_of[ACCOUNT_LAYER], layer_of[DESKTOP_LAYER]
    found = []
    for target in sorted(manifest.targets):
        if places.get(target, (None,))[0] != account:
            continue
        for name, chain in sorted(linked(manifest, target).items()):
            if places.get(name, (None,))[0] == desktop and name not in SHARED_BY_PRODUCTS:
                found.append((target, name, chain))
    return found


def out_of_order(manifest, places):
    """(target, its place, dependency, the dependency's place) for each
    declared dependency that the layers put above the target: in a higher
    layer, or in its own layer after it."""
    found = []
    for name in sorted(manifest.targets):
        if name not in places:
            continue
        for dep in manifest.targets[name]["deps"]:
            if dep in places and places[dep] > places[name]:
                found.append((name, places[name], dep, places[dep]))
    return found


def check(manifest, root, layout=None):
    faults = []
    for cycle in cycles(manifest):
        faults.append("dependency cycle: " + " -> ".join(cycle))
    for target, name, chain in fenced(manifest):
        faults.append(f"{target} links {name}, which it must not: " + " -> ".join(chain))

    held = set(manifest.owners)
    src = os.path.join(root, "src")
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for file in sorted(files):
            if file.endswith(SOURCE_SUFFIXES):
                relative = os.path.relpath(os.path.join(folder, file), root)
                if relative not in held:
                    faults.append(f"{relative}: held by no target; its folder's CMakeLists.txt must pick it up")

    for file in sorted(held):
        if not file.startswith("src/") or not file.endswith(SOURCE_SUFFIXES):
            continue
        if not os.path.isfile(os.path.join(root, file)):
            faults.append(f"{file}: listed by {', '.join(manifest.owners[file])} but missing")
            continue
        for number, name, angled in includes(os.path.join(root, file)):
            # A system or third-party header in angle brackets is never
            # looked up beside the including file or under src/.
            header = None if angled and not project_name(name) else resolve(root, file, name)
            if header is None:
                if project_name(name):
                    faults.append(f'{file}:{number}: #include "{name}" names no file under src/')
                    continue
                owners = foreign_owners(manifest, name)
                if not owners:
                    continue  # a system or generated header
            else:
                owners = manifest.owners.get(header)
            if not owners:
                faults.append(f'{file}:{number}: #include "{name}" is held by no target')
                continue
            for target in manifest.owners[file]:
                allowed = {target, *manifest.targets[target]["deps"]}
                if not allowed.intersection(owners):
                    faults.append(
                        f'{file}:{number}: #include "{name}" is {" or ".join(owners)}\'s, which {target} '
                        f"does not declare (DEPS in {manifest.targets[target]['dir']}/CMakeLists.txt)")

    if layout is not None:
        shown = os.path.relpath(layout, root)
        for name, (layer, _), dep, (dep_layer, _) in out_of_order(manifest, layout_places(layout)):
            where = f"layer {dep_layer}" if dep_layer != layer else f"after it in layer {layer}"
            faults.append(f"{name} (layer {layer}) declares {dep}, which the layers in {shown} place above it "
                          f"({where}); a lower layer must not depend on a higher one")
        places = layout_places(layout)
        for target, name, chain in across_products(manifest, places, layer_titles(layout)):
            faults.append(f"{target} links {name}, a module of the desktop shell that the account service does "
                          f"not share: " + " -> ".join(chain))
        named = layout_names(layout)
        for name in sorted(manifest.targets):
            if name not in named and library_target(manifest, name):
                faults.append(f"{name}: a library the layers in {shown} do not name")
            elif places and name not in places and library_target(manifest, name):
                faults.append(f"{name}: named by {shown} but introduced by no entry of its layers "
                              f"(\"`{name}` (`folder/`): ...\")")
        for name in sorted(set(places) - set(manifest.targets)):
            faults.append(f"{name}: an entry of the layers in {shown}, but no target of the build")
    return faults


def library_target(manifest, name):
    """Whether the target holds a module's files: a library under src/brindlecoast
    or src/packaging (programs and test helpers need no line of their own)."""
    files = manifest.targets[name]["files"]
    return any(f.startswith(("src/brindlecoast/", "src/packaging/")) and not f.endswith(".cxx") for f in files)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="configured build folder, or its layering.txt")
    parser.add_argument("--root", help="tree to check (default: this script's repository)")
    parser.add_argument("--layout", help="layout document that names every library (default: ROOT/docs/layout.md)")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root or os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    manifest_path = args.build
    if os.path.isdir(manifest_path):
        manifest_path = os.path.join(manifest_path, "layering.txt")
    try:
        manifest = Manifest.read(manifest_path)
    except (OSError, ValueError) as error:
        print(f"layering-check: {error} (configure the build folder first)", file=sys.stderr)
        return 2
    if args.layout and not os.path.isfile(args.layout):
        print(f"layering-check: no layout document {args.layout}", file=sys.stderr)
        return 2
    layout = os.path.abspath(args.layout) if args.layout else os.path.join(root, "docs", "layout.md")
    faults = check(manifest, root, layout if os.path.isfile(layout) else None)
    for fault in faults:
        print("layering: " + fault, file=sys.stderr)
    if faults:
        print(f"layering-check: {len(faults)} fault(s); see docs/layout.md", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
