"""Tests of scripts/layering-check.py.

Run by ctest (layering_check.cases) with PELMORA_SOURCE_DIR and
PELMORA_BINARY_DIR set; by hand:

    PELMORA_SOURCE_DIR=$PWD PELMORA_BINARY_DIR=$PWD/build-asan \
        python3 -m unittest discover -s tests/layering -p '*_test.py'

The planted cases copy the real tree's sources into a scratch folder, add one
include to one file and run the check with the build's own manifest, so they
fail when the real targets stop declaring what they declare today or when the
check stops seeing a kind of edge. The small cases build a tree and a
manifest of their own for the faults the real tree cannot show.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE_DIR = os.environ.get("PELMORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("PELMORA_BINARY_DIR", os.path.join(SOURCE_DIR, "build-asan"))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "layering-check.py")
MANIFEST = os.path.join(BINARY_DIR, "layering.txt")


def run_check(*args):
    result = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)
    return result.returncode, result.stderr


def copy_sources(root):
    """The files the check reads: every source under src/ and the layout
    document, not the tokenizer's data."""
    def ignore(folder, names):
        return [n for n in names
                if not os.path.isdir(os.path.join(folder, n)) and not n.endswith((".cpp", ".hpp", ".cxx", ".h", ".c"))]
    shutil.copytree(os.path.join(SOURCE_DIR, "src"), os.path.join(root, "src"), ignore=ignore)
    os.makedirs(os.path.join(root, "docs"))
    shutil.copy(os.path.join(SOURCE_DIR, "docs", "layout.md"), os.path.join(root, "docs", "layout.md"))


def plant(root, file, line):
    """Adds `line` after the first include of `file` (under root)."""
    path = os.path.join(root, file)
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    at = next(i for i, text in enumerate(lines) if text.startswith("#include")) + 1
    lines.insert(at, line)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write("\n".join(lines))
    return at + 1


@unittest.skipUnless(os.path.isfile(MANIFEST), "no layering manifest: configure the build first")
class RealTree(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layering-")
        self.addCleanup(shutil.rmtree, self.root)
        copy_sources(self.root)

    def check_declaring(self, target, dep):
        """The check's (status, errors) with the build's manifest, `target`
        declaring `dep` beside what it declares."""
        with open(MANIFEST, encoding="utf-8") as stream:
            records = stream.read().split("\n")
        head = next(r for r in records if r.startswith(f"target\t{target}\t"))
        at = records.index(head) + 1
        manifest = os.path.join(self.root, "layering.txt")
        with open(manifest, "w", encoding="utf-8") as stream:
            stream.write("\n".join(records[:at] + [f"dep\t{dep}"] + records[at:]))
        return run_check(manifest, "--root", self.root)

    def test_the_copied_tree_keeps_its_layers(self):
        self.assertEqual(run_check(MANIFEST, "--root", self.root), (0, ""))

    def test_planted_includes_outside_the_declared_targets_fail(self):
        cases = [
            # (file, planted include, the header's target, the including target)
            # A module reaching a higher layer.
            ("src/brindlecoast/standalone/codec/decode.cpp", "brindlecoast/standalone/server/app.hpp",
             "pelmora_server", "pelmora_codec"),
            # A header-only edge: a header of a storage module including the
            # engine.
            ("src/brindlecoast/service/durable.hpp", "brindlecoast/service/engine.hpp",
             "pelmora_engine", "pelmora_durable"),
            # A header-only target including past what it declares.
            ("src/brindlecoast/service/optimizer/proof.hpp", "brindlecoast/standalone/codec/wire.hpp",
             "pelmora_codec", "pelmora_proof"),
            # Linked, but only through another target: the worker declares the
            # router, which declares the compaction encoder; the worker does not.
            ("src/brindlecoast/service/optimizer/worker/worker.cpp", "brindlecoast/service/optimizer/compact.hpp",
             "pelmora_compact", "pelmora_worker"),
            # A WHOLE library is named by its own name, not its archive's.
            ("src/brindlecoast/service/engine/engine.cpp", "brindlecoast/service/optimizer/numbered_text.hpp",
             "pelmora_numbered_text", "pelmora_engine"),
            # A module whose folder holds two targets is held to the
            # declarations of the one that holds the file.
            ("src/brindlecoast/service/control/plane.cpp", "brindlecoast/net/server.hpp",
             "pelmora_net", "pelmora_control_plane"),
            # A program is held to what it links.
            ("src/brindlecoast/standalone/server/service_main.cxx", "brindlecoast/service/engine.hpp",
             "pelmora_engine", "pelmora_service"),
            # The engine reaches the parsers only through its hooks: neither
            # the code elision services nor a tree-sitter header, in either
            # include form.
            ("src/brindlecoast/service/engine/code_elision.cpp", "brindlecoast/service/optimizer/code_elision.hpp",
             "pelmora_code_elision", "pelmora_engine"),
            ("src/brindlecoast/service/engine/pass_hooks.hpp", "<tree_sitter/api.h>",
             "pelmora_tree_sitter", "pelmora_engine"),
            ("src/brindlecoast/service/engine/per_text.cpp", "tree_sitter/api.h",
             "pelmora_tree_sitter", "pelmora_engine"),
            # The engine reaches durable state only through its port; the
            # store's header is out of its reach.
            ("src/brindlecoast/service/engine/engine.cpp", "brindlecoast/service/storage/store.hpp",
             "pelmora_store", "pelmora_engine"),
            # A module under service/ reaching into the proxy's server.
            ("src/brindlecoast/service/api/api.cpp", "brindlecoast/standalone/server/app.hpp",
             "pelmora_server", "pelmora_api"),
            # The providers sit below the configuration and raise core's
            # refusals: the store's name for them is out of their reach.
            ("src/brindlecoast/service/providers/outgoing.cpp", "brindlecoast/service/storage/denied.hpp",
             "pelmora_storage_kernel", "pelmora_providers"),
        ]
        for file, header, owner, target in cases:
            with self.subTest(file=file, header=header):
                with open(os.path.join(self.root, file), encoding="utf-8") as stream:
                    backup = stream.read()
                written = header if header.startswith("<") else f'"{header}"'
                header = header.strip("<>")
                line = plant(self.root, file, f"#include {written}")
                status, errors = run_check(MANIFEST, "--root", self.root)
                self.assertEqual(status, 1, errors)
                self.assertIn(f'{file}:{line}: #include "{header}" is {owner}\'s, which {target} does not declare',
                              errors)
                self.assertEqual(errors.count("layering: "), 1, errors)
                with open(os.path.join(self.root, file), "w", encoding="utf-8") as stream:
                    stream.write(backup)

    def test_includes_within_the_declared_targets_pass(self):
        # The same kinds of edge, each declared: the server declares the
        # store; durable state declares the engine's port; a target's own
        # header.
        # The same kinds of edge, each declared: the server declares the
        # store; durable state declares the engine's port; a target's own
        # header; the grammars declare tree-sitter; a system header.
        for file, include in [
            ("src/brindlecoast/standalone/server/app.cpp", '"brindlecoast/service/storage/store.hpp"'),
            ("src/brindlecoast/service/durable/state.cpp", '"brindlecoast/service/engine/durable_store.hpp"'),
            ("src/brindlecoast/service/optimizer/logs/logs.cpp", '"brindlecoast/service/optimizer/logs/text.hpp"'),
            ("src/brindlecoast/service/optimizer/grammars/collection.cpp", "<tree_sitter/api.h>"),
            ("src/brindlecoast/service/engine/engine.cpp", "<vector>"),
        ]:
            with self.subTest(file=file, include=include):
                plant(self.root, file, f"#include {include}")
                self.assertEqual(run_check(MANIFEST, "--root", self.root), (0, ""))

    def test_a_fenced_target_linking_through_its_declarations_fails(self):
        # The engine declaring code elision again includes nothing new, yet
        # links the parsers through it; declaring the store links the SQL
        # layer and the kernel too. Each fence crossed is named with its chain.
        for dep, faults in [
            ("pelmora_code_elision", [
                "pelmora_engine links pelmora_code_elision, which it must not: pelmora_engine -> pelmora_code_elision",
                "pelmora_engine links pelmora_tree_sitter, which it must not: pelmora_engine -> "
                "pelmora_code_elision -> pelmora_grammars -> pelmora_tree_sitter"]),
            ("pelmora_store", [
                "pelmora_engine links pelmora_store, which it must not: pelmora_engine -> pelmora_store",
                "pelmora_engine links pelmora_sql, which it must not: pelmora_engine -> pelmora_store -> pelmora_sql"]),
        ]:
            with self.subTest(dep=dep):
                status, errors = self.check_declaring("pelmora_engine", dep)
                self.assertEqual(status, 1, errors)
                for fault in faults:
                    self.assertIn("layering: " + fault + "\n", errors)

    def test_a_declared_dependency_on_a_higher_layer_fails(self):
        # Declared in CMake, so no include is out of bounds: only the layers
        # of the layout document tell these edges wrong. Between layers, and
        # within one layer on an entry listed after the target's.
        for target, dep, where in [
            ("pelmora_codec", "pelmora_server", "layer 8"),
            ("pelmora_learning", "pelmora_engine", "layer 6"),
            ("pelmora_shell_benchmark", "pelmora_shell_ledger_missing", None),
            ("pelmora_shell_benchmark", "pelmora_shell_plans", "layer 10"),
            ("pelmora_core", "pelmora_net", "after it in layer 1"),
            ("pelmora_host", "pelmora_api", "layer 8"),
        ]:
            with self.subTest(target=target, dep=dep):
                status, errors = self.check_declaring(target, dep)
                if where is None:
                    # A dependency on no target of the build places nothing.
                    self.assertEqual((status, errors), (0, ""))
                    continue
                self.assertEqual(status, 1, errors)
                self.assertIn(f"layering: {target} (layer ", errors)
                self.assertIn(f"declares {dep}, which the layers in docs/layout.md place above it ({where})", errors)
                # An edge back down may also close cycles and cross fences,
                # each named on its own line; the layers are named once.
                self.assertEqual(errors.count("which the layers in"), 1, errors)

    def test_every_pair_of_layers_is_held_upwards_only(self):
        # One target from each documented layer declaring one from each
        # higher layer is refused; the other way is not.
        import importlib.util
        loader = importlib.util.spec_from_file_location("layering_check", SCRIPT)
        check = importlib.util.module_from_spec(loader)
        loader.loader.exec_module(check)
        manifest = check.Manifest.read(MANIFEST)
        places = check.layout_places(os.path.join(SOURCE_DIR, "docs", "layout.md"))
        self.assertEqual(check.out_of_order(manifest, places), [])
        first = {}
        for name, place in sorted(places.items(), key=lambda item: item[1]):
            if name in manifest.targets:
                first.setdefault(place[0], name)
        self.assertEqual(sorted(first), list(range(1, len(first) + 1)))
        self.assertGreaterEqual(len(first), 10)
        for low in first:
            for high in first:
                if low == high:
                    continue
                with self.subTest(low=first[low], high=first[high]):
                    manifest.targets[first[low]]["deps"].append(first[high])
                    found = check.out_of_order(manifest, places)
                    manifest.targets[first[low]]["deps"].pop()
                    if low < high:
                        self.assertEqual([(f[0], f[2]) for f in found], [(first[low], first[high])])
                    else:
                        self.assertEqual(found, [])

    def test_nothing_under_service_links_the_server(self):
        # The operator command line sits in the top layer, so declaring the
        # server keeps the layers' order; the folder fence still refuses it,
        # and a module that links the server through another is named with
        # its chain.
        for target, dep, fault in [
            ("pelmora_cli", "pelmora_server", "pelmora_cli links pelmora_server, which it must not: "
                                               "pelmora_cli -> pelmora_server"),
            ("pelmora_cli", "pelmora_service", "pelmora_cli links pelmora_server, which it must not: "
                                                "pelmora_cli -> pelmora_service -> pelmora_server"),
        ]:
            with self.subTest(dep=dep):
                status, errors = self.check_declaring(target, dep)
                self.assertEqual(status, 1, errors)
                self.assertIn("layering: " + fault + "\n", errors)

    def test_the_account_service_links_only_what_the_products_share(self):
        # The account service sits above the desktop shell, so the layers
        # allow it any desktop module; the products rule allows only the
        # shared ones, directly or through a module of its own.
        for target, dep, faults in [
            ("pelmora_shell_issuer", "pelmora_shell_supervisor", [
                "pelmora_shell_issuer links pelmora_shell_supervisor, a module of the desktop shell that the account "
                "service does not share: pelmora_shell_issuer -> pelmora_shell_supervisor"]),
            ("pelmora_shell_webauth", "pelmora_shell_home", [
                "pelmora_shell_webauth links pelmora_shell_home, a module of the desktop shell that the account "
                "service does not share: pelmora_shell_webauth -> pelmora_shell_home",
                "pelmora_shell_authorization links pelmora_shell_home, a module of the desktop shell that the account "
                "service does not share: pelmora_shell_authorization -> pelmora_shell_webauth -> pelmora_shell_home"]),
            ("pelmora_shell_plans", "pelmora_shell_pricing", []),
        ]:
            with self.subTest(target=target, dep=dep):
                status, errors = self.check_declaring(target, dep)
                if not faults:
                    self.assertEqual((status, errors), (0, ""))
                    continue
                self.assertEqual(status, 1, errors)
                for fault in faults:
                    self.assertIn("layering: " + fault + "\n", errors)

    def test_a_new_file_no_target_holds_fails(self):
        # A file the folder globs would pick up at the next configure is not in
        # this manifest: the check names it rather than passing it unread.
        new = "src/brindlecoast/service/sql/unlisted.cpp"
        with open(os.path.join(self.root, new), "w", encoding="utf-8") as stream:
            stream.write('#include "brindlecoast/standalone/server/app.hpp"\n')
        status, errors = run_check(MANIFEST, "--root", self.root)
        self.assertEqual(status, 1)
        self.assertIn(f"{new}: held by no target", errors)


class SmallTree(unittest.TestCase):
    """A tree and manifest of its own: a, b above a, c above b."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layering-small-")
        self.addCleanup(shutil.rmtree, self.root)
        self.files = {
            "src/brindlecoast/a.hpp": "#pragma once\n",
            "src/brindlecoast/a/a.cpp": '#include "brindlecoast/a.hpp"\n',
            "src/brindlecoast/b.hpp": '#pragma once\n#include "brindlecoast/a.hpp"\n',
            "src/brindlecoast/b/b.cpp": '#include "brindlecoast/b.hpp"\n#include "inner.hpp"\n',
            "src/brindlecoast/b/inner.hpp": "#pragma once\n",
            "src/brindlecoast/c/c.cpp": '#include <brindlecoast/b.hpp>\n#include <vector>\n#include "generated.hpp"\n',
        }
        self.targets = {
            "pelmora_a": (["src/brindlecoast/a.hpp", "src/brindlecoast/a/a.cpp"], []),
            "pelmora_b": (["src/brindlecoast/b.hpp", "src/brindlecoast/b/b.cpp", "src/brindlecoast/b/inner.hpp"],
                          ["pelmora_a", "Threads::Threads"]),
            "pelmora_c": (["src/brindlecoast/c/c.cpp"], ["pelmora_b"]),
        }
        self.layout = "`pelmora_a` `pelmora_b` `pelmora_c`"

    def check(self):
        for path, text in self.files.items():
            os.makedirs(os.path.dirname(os.path.join(self.root, path)), exist_ok=True)
            with open(os.path.join(self.root, path), "w", encoding="utf-8") as stream:
                stream.write(text)
        manifest = os.path.join(self.root, "layering.txt")
        with open(manifest, "w", encoding="utf-8") as stream:
            for name, (files, deps) in self.targets.items():
                stream.write(f"target\t{name}\tsrc/brindlecoast/{name[len('pelmora_'):]}\n")
                stream.writelines(f"file\t{f}\n" for f in files)
                stream.writelines(f"dep\t{d}\n" for d in deps)
        layout = os.path.join(self.root, "layout.md")
        with open(layout, "w", encoding="utf-8") as stream:
            stream.write(self.layout)
        return run_check(manifest, "--root", self.root, "--layout", layout)

    def test_declared_edges_beside_includes_and_foreign_headers_pass(self):
        # "inner.hpp" beside its includer, an angle-bracket project include,
        # a system header and a generated header that is not under src/.
        self.assertEqual(self.check(), (0, ""))

    def test_faults(self):
        cases = [
            ("an include through a declared target's declarations",
             {"src/brindlecoast/c/c.cpp": '#include "brindlecoast/a.hpp"\n'}, {},
             'src/brindlecoast/c/c.cpp:1: #include "brindlecoast/a.hpp" is pelmora_a\'s, which pelmora_c does not declare'),
            ("an upward include from a header",
             {"src/brindlecoast/a.hpp": '#pragma once\n#include "brindlecoast/b.hpp"\n'}, {},
             'src/brindlecoast/a.hpp:2: #include "brindlecoast/b.hpp" is pelmora_b\'s, which pelmora_a does not declare'),
            ("a project header that does not exist",
             {"src/brindlecoast/a/a.cpp": '#include "brindlecoast/gone.hpp"\n'}, {},
             'src/brindlecoast/a/a.cpp:1: #include "brindlecoast/gone.hpp" names no file under src/'),
            ("a file no target holds",
             {"src/brindlecoast/a/extra.cpp": "int x;\n"}, {},
             "src/brindlecoast/a/extra.cpp: held by no target"),
            ("a header no target holds",
             {"src/brindlecoast/stray.hpp": "#pragma once\n",
              "src/brindlecoast/a/a.cpp": '#include "brindlecoast/stray.hpp"\n'}, {},
             'src/brindlecoast/a/a.cpp:1: #include "brindlecoast/stray.hpp" is held by no target'),
            ("a dependency cycle", {}, {"pelmora_a": (["src/brindlecoast/a.hpp", "src/brindlecoast/a/a.cpp"],
                                                      ["pelmora_c"])},
             "dependency cycle: pelmora_a -> pelmora_c -> pelmora_b -> pelmora_a"),
            ("a file of two targets, held to each",
             {}, {"pelmora_d": (["src/brindlecoast/b/b.cpp"], [])},
             'src/brindlecoast/b/b.cpp:1: #include "brindlecoast/b.hpp" is pelmora_b\'s, which pelmora_d does not declare'),
        ]
        for name, files, targets, fault in cases:
            with self.subTest(name):
                self.setUp()
                self.files.update(files)
                self.targets.update(targets)
                self.layout += " `pelmora_d`"
                status, errors = self.check()
                self.assertEqual(status, 1, errors)
                self.assertIn("layering: " + fault, errors)

    def test_a_library_the_layout_does_not_name(self):
        self.layout = "`pelmora_a` `pelmora_c`"
        status, errors = self.check()
        self.assertEqual(status, 1)
        self.assertIn("pelmora_b: a library the layers in layout.md do not name", errors)

    def test_the_layers_of_the_layout(self):
        layered = textwrap.dedent("""\
            # Layout

            Text before the layers names `pelmora_c` in passing.

            ## Targets as layers

            1. Low
               - `pelmora_a` (`a/`): the lowest; `pelmora_c` uses it.
            2. High
               - `pelmora_b` (`b/`,
                 `b.hpp`): above a.
               - `pelmora_c` (`c/`): above b.

            ## After the layers

            - `pelmora_a` named again.
            """)
        cases = [
            ("declared upwards only", layered, {}, None),
            ("a dependency on a higher layer", layered,
             {"pelmora_a": (["src/brindlecoast/a.hpp", "src/brindlecoast/a/a.cpp"], ["pelmora_b"])},
             "pelmora_a (layer 1) declares pelmora_b, which the layers in layout.md place above it (layer 2)"),
            ("a dependency on a later entry of the same layer", layered.replace(
                "   - `pelmora_b` (`b/`,\n     `b.hpp`): above a.\n   - `pelmora_c` (`c/`): above b.",
                "   - `pelmora_c` (`c/`): above b.\n   - `pelmora_b` (`b/`,\n     `b.hpp`): above a."), {},
             "pelmora_c (layer 2) declares pelmora_b, which the layers in layout.md place above it "
             "(after it in layer 2)"),
            ("peers of one entry", layered.replace(
                "   - `pelmora_b` (`b/`,\n     `b.hpp`): above a.\n   - `pelmora_c` (`c/`): above b.",
                "   - `pelmora_c`, `pelmora_b` (`c/`, `b/`): above a."), {}, None),
            ("a library only mentioned", layered.replace("   - `pelmora_c` (`c/`): above b.",
                                                         "   - the top uses `pelmora_c`."), {},
             "pelmora_c: named by layout.md but introduced by no entry of its layers"),
            ("an entry of no target", layered + "", {"pelmora_b": None},
             "pelmora_b: an entry of the layers in layout.md, but no target of the build"),
        ]
        for name, layout, targets, fault in cases:
            with self.subTest(name):
                self.setUp()
                self.layout = layout
                for target, value in targets.items():
                    if value is None:
                        del self.targets[target]
                        self.targets["pelmora_c"] = (["src/brindlecoast/c/c.cpp"], ["pelmora_a"])
                        self.files["src/brindlecoast/c/c.cpp"] = '#include "brindlecoast/a.hpp"\n'
                        self.files["src/brindlecoast/b.hpp"] = "#pragma once\n"
                        self.files["src/brindlecoast/b/b.cpp"] = "\n"
                        self.files.pop("src/brindlecoast/b/inner.hpp")
                        for file in ("src/brindlecoast/b.hpp", "src/brindlecoast/b/b.cpp"):
                            self.targets["pelmora_a"][0].append(file)
                    else:
                        self.targets[target] = value
                status, errors = self.check()
                if fault is None:
                    self.assertEqual((status, errors), (0, ""))
                else:
                    self.assertEqual(status, 1, errors)
                    self.assertIn("layering: " + fault, errors)
                    others = [line for line in errors.splitlines()
                              if line.startswith("layering: ") and "dependency cycle" not in line]
                    self.assertEqual(len(others), 1, errors)

    def test_an_unreadable_manifest_is_a_usage_error(self):
        status, errors = run_check(os.path.join(self.root, "missing"), "--root", self.root)
        self.assertEqual(status, 2)
        self.assertIn("configure the build folder first", errors)
        manifest = os.path.join(self.root, "bad.txt")
        with open(manifest, "w", encoding="utf-8") as stream:
            stream.write("target\tonly-two-fields\n")
        self.assertEqual(run_check(manifest, "--root", self.root)[0], 2)


if __name__ == "__main__":
    unittest.main()
