"""The README check itself: which blocks it runs, what it compares, and
that a command that fails or prints something else fails it."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = os.environ.get("PELMORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "readme-check.py")

found = importlib.util.spec_from_file_location("readme_check", SCRIPT)
readme_check = importlib.util.module_from_spec(found)
found.loader.exec_module(readme_check)


def check(markdown):
    """The check's status and standard error over a README of this text."""
    with tempfile.TemporaryDirectory() as folder:
        readme = os.path.join(folder, "README.md")
        with open(readme, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(markdown))
        run = subprocess.run([sys.executable, SCRIPT, readme, folder], capture_output=True, text=True, timeout=120)
        return run.returncode, run.stderr


class Parse(unittest.TestCase):
    def test_only_console_blocks_count_and_output_follows_its_command(self):
        blocks = readme_check.parse(textwrap.dedent("""\
            ```sh
            $ not run
            ```
            ```console
            $ echo one \\
                two
            one two
            more output
            $ true

            $ printf 'x\\n'
              x
            ```
            - in a list:

              ```console
              $ echo listed
              listed
              ```
            """))
        self.assertEqual(len(blocks), 2)
        first = blocks[0].commands
        self.assertEqual([c.text for c in first], ["echo one \\\n    two", "true", "printf 'x\\n'"])
        self.assertEqual([c.shown for c in first], ["one two", None, "  x"])
        self.assertEqual(first[0].line, 5)
        self.assertEqual([(c.text, c.shown) for c in blocks[1].commands], [("echo listed", "listed")])

    def test_an_unclosed_block_is_an_error(self):
        with self.assertRaises(ValueError):
            readme_check.parse("```console\n$ true\n")


class Run(unittest.TestCase):
    def test_commands_as_shown_pass(self):
        # The build folder of these runs is the one that holds the README.
        status, err = check("""\
            ```console
            $ echo "$HOME" | grep -c readme-check-
            1
            $ ls build/README.md
            build/README.md
            $ echo made > file && cat file
            made
            $ echo 'a longer line'
            a longer…
            $ sleep 30 &
            $ true
            ```
            """)
        self.assertEqual(status, 0, err)

    def test_a_wrong_first_line_fails_and_names_the_command(self):
        status, err = check("""\
            Text.

            ```console
            $ echo actual
            shown
            ```
            """)
        self.assertEqual(status, 1)
        self.assertIn("README.md:4: $ echo actual", err)
        self.assertIn("shows:   shown", err)
        self.assertIn("printed: actual", err)

    def test_a_failing_command_fails_even_without_shown_output(self):
        status, err = check("""\
            ```console
            $ sh -c 'echo gone >&2; exit 3'
            ```
            """)
        self.assertEqual(status, 1)
        self.assertIn("exited with status 3", err)
        self.assertIn("gone", err)

    def test_both_streams_count_in_the_order_printed(self):
        status, err = check("""\
            ```console
            $ echo warned >&2; echo said
            warned
            $ echo said; echo warned >&2
            said
            ```
            """)
        self.assertEqual(status, 0, err)

    def test_each_block_has_its_own_home_and_ports(self):
        status, err = check("""\
            ```console
            $ touch left-behind
            $ echo 18801
            18801
            ```
            ```console
            $ test ! -e left-behind && echo clean
            clean
            $ test 18801 != 1880""1 && echo replaced
            replaced
            ```
            """)
        self.assertEqual(status, 0, err)

    def test_a_readme_without_commands_fails(self):
        status, err = check("# Nothing to run\n")
        self.assertEqual(status, 1)
        self.assertIn("no console block", err)


class Uninstaller(unittest.TestCase):
    """A block that runs the uninstaller runs only where the one place it
    removes from outside the scratch home holds nothing."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.place = os.path.join(self.folder, "pelmora")
        saved = readme_check.OUTSIDE_HOME
        readme_check.OUTSIDE_HOME = (self.place,)
        self.addCleanup(setattr, readme_check, "OUTSIDE_HOME", saved)

    def block(self, command):
        return readme_check.parse(f"```console\n$ {command}\n```\n")[0]

    def test_which_blocks_are_held_back(self):
        ran = os.path.join(self.folder, "ran")
        removal = self.block(f"touch {ran}; pelmora uninstall --yes")
        other = self.block(f"touch {ran}; echo pelmora uninstalled")
        self.assertIsNone(readme_check.unconfined(removal), "nothing at the place")
        for make in (lambda: os.symlink("/nowhere/pelmora/pelmora", self.place), lambda: open(self.place, "w").close()):
            with self.subTest(make=make):
                make()
                self.assertIn(self.place, readme_check.unconfined(removal))
                self.assertIsNone(readme_check.unconfined(other))
                failures = readme_check.run_block(removal, self.folder)
                self.assertEqual(len(failures), 1)
                self.assertIn("README.md:1: not run: " + self.place + " exists", failures[0])
                self.assertFalse(os.path.exists(ran), "no command of the block ran")
                os.remove(self.place)


if __name__ == "__main__":
    unittest.main()
