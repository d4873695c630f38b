#!/usr/bin/env python3
"""Runs the commands that README.md shows and checks what they print.

    readme-check.py README BUILD_DIR

Only fenced blocks whose info string is `console` run. In such a block a
line that starts with "$ " is a command (a line ending in a backslash goes
on in the next one); the lines after it, up to the next command, are what
it prints, and the first of them that is not empty must equal the first
line that is not empty of what the command prints (standard output and
standard error together, as a terminal shows them). A shown line that ends with "…" only has to begin the
printed one. A command shown with no output only has to succeed. Every
command must exit with status 0; one that ends with "&" runs in the
background until its block ends.

Each block runs in a scratch folder of its own, which is also its HOME (so
the desktop state, the agents' settings and every file the block writes
stay there), with the build's bin/, service/ and tests/ folders first on
PATH and the link "build" to the build folder in it, so that a command
written as from the top of the tree (build/service/pelmora ...) runs the
executable of the build under test. A port number of the form 188NN stands for a free port: each one a
block names is replaced by a free port in its commands and shown output,
so that runs of the test beside a user's own proxy never meet.

Every place the uninstaller removes from lies in that home (its state
folder, caches and application under HOME and the XDG folders, the agents'
settings, the command link in ~/.local/bin), but for one: the command link
/usr/local/bin/pelmora. A block that runs `pelmora uninstall` therefore runs
only where nothing is at that place; elsewhere it is not run, and fails.

Exits 1 with one paragraph per failing command, 0 when every one did as
shown.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

ELLIPSIS = "\u2026"
PORT = re.compile(r"\b188\d\d\b")
BLOCK_TIMEOUT = 300
UNINSTALL = re.compile(r"\bpelmora\s+uninstall\b")
# What the uninstaller may remove outside the scratch home.
OUTSIDE_HOME = ("/usr/local/bin/pelmora",)


class Command:
    def __init__(self, line, text):
        self.line = line  # 1-based line of the "$ " in the README
        self.text = text
        self.shown = None  # the first output line shown, or None

    @property
    def background(self):
        return self.text.rstrip().endswith("&")


class Block:
    def __init__(self, line):
        self.line = line
        self.commands = []


def parse(text):
    """The console blocks of a Markdown text, with their commands."""
    blocks = []
    block = None
    fence = None
    pending = None  # a command continued with a backslash
    for number, raw in enumerate(text.splitlines(), start=1):
        stripped = raw.strip()
        if block is None:
            match = re.match(r"^(\s*)(```+|~~~+)\s*(\S*)", raw)
            if match:
                if fence is None:
                    fence = match.group(2)
                    if match.group(3) == "console":
                        block = Block(number)
                        indent = len(match.group(1))
                elif stripped.startswith(fence):
                    fence = None
            continue
        if stripped.startswith(fence) and stripped.strip("`~") == "":
            blocks.append(block)
            block = None
            fence = None
            pending = None
            continue
        line = raw[indent:] if raw[:indent].strip() == "" else raw.lstrip()
        if pending is not None:
            pending.text += "\n" + line
            if not line.endswith("\\"):
                pending = None
            continue
        if line.startswith("$ "):
            command = Command(number, line[2:])
            block.commands.append(command)
            if line.endswith("\\"):
                pending = command
            continue
        if block.commands and block.commands[-1].shown is None and line.strip():
            block.commands[-1].shown = line.rstrip()
    if block is not None:
        raise ValueError(f"the console block of line {block.line} is never closed")
    return blocks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ports_of(block):
    found = {}
    for command in block.commands:
        for text in (command.text, command.shown or ""):
            for port in PORT.findall(text):
                found.setdefault(port, str(free_port()))
    return found


def substitute(text, ports):
    return PORT.sub(lambda m: ports.get(m.group(0), m.group(0)), text)


def script_of(block, ports, folder):
    lines = ["cd " + shlex_quote(folder)]
    for index, command in enumerate(block.commands):
        text = substitute(command.text, ports)
        out = shlex_quote(os.path.join(folder, f".out.{index}"))
        status = shlex_quote(os.path.join(folder, f".status.{index}"))
        if command.background:
            body = text.rstrip()[:-1]
            lines.append(f"{{ {body}\n}} >{out} 2>&1 </dev/null &")
            lines.append(f"echo 0 >{status}")
        else:
            lines.append(f"{{ {text}\n}} >{out} 2>&1 </dev/null; echo $? >{status}")
    return "\n".join(lines) + "\n"


def shlex_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def first_line(folder, index):
    try:
        with open(os.path.join(folder, f".out.{index}"), encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return "", ""
    for line in text.splitlines():
        if line.strip():
            return line.rstrip(), text
    return "", text


def matches(shown, printed):
    if shown.endswith(ELLIPSIS):
        return printed.startswith(shown[: -len(ELLIPSIS)])
    return printed == shown


def environment(build, home):
    env = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith(("PELMORA_", "ANTHROPIC_", "OPENAI_", "XDG_", "CODEX_"))
    }
    folders = [os.path.join(build, name) for name in ("bin", "service", "tests")]
    env["PATH"] = os.pathsep.join(folders + [os.environ.get("PATH", "/usr/bin:/bin")])
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    env["XDG_DATA_HOME"] = os.path.join(home, ".local", "share")
    env["XDG_STATE_HOME"] = os.path.join(home, ".local", "state")
    env["XDG_CACHE_HOME"] = os.path.join(home, ".cache")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


def unconfined(block):
    """Why the block may not run in a scratch home, or None: the places
    outside it that its uninstaller would reach and that hold something."""
    if not any(UNINSTALL.search(command.text) for command in block.commands):
        return None
    taken = [place for place in OUTSIDE_HOME if os.path.lexists(place)]
    if not taken:
        return None
    return (
        f"{' and '.join(taken)} exists, and the uninstaller this block runs would remove it; "
        "the block runs only on a machine without it"
    )


def run_block(block, build, name="README.md"):
    """The failures of one block, as texts."""
    why = unconfined(block)
    if why is not None:
        return [f"{name}:{block.line}: not run: {why}"]
    failures = []
    home = tempfile.mkdtemp(prefix="readme-check-")
    try:
        os.symlink(build, os.path.join(home, "build"))
        ports = ports_of(block)
        script = script_of(block, ports, home)
        process = subprocess.Popen(
            ["bash", "-c", script + "kill $(jobs -p) 2>/dev/null; wait\n"],
            env=environment(build, home),
            start_new_session=True,
            stdin=subprocess.DEVNULL,
        )
        try:
            process.wait(timeout=BLOCK_TIMEOUT)
        except subprocess.TimeoutExpired:
            failures.append(f"{name}:{block.line}: the block did not finish within {BLOCK_TIMEOUT} s")
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        for index, command in enumerate(block.commands):
            where = f"{name}:{command.line}: $ {command.text}"
            try:
                with open(os.path.join(home, f".status.{index}")) as f:
                    status = f.read().strip()
            except FileNotFoundError:
                failures.append(f"{where}\n  did not run")
                continue
            printed, whole = first_line(home, index)
            if status != "0":
                failures.append(f"{where}\n  exited with status {status}\n  printed:\n{indent(whole)}")
                continue
            if command.shown is None:
                continue
            shown = substitute(command.shown, ports)
            if not matches(shown, printed):
                failures.append(f"{where}\n  shows:   {shown}\n  printed: {printed}\n  whole output:\n{indent(whole)}")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return failures


def indent(text, limit=40):
    lines = text.splitlines()[:limit]
    return "\n".join("    " + line for line in lines)


def main(argv):
    if len(argv) != 3:
        print("usage: readme-check.py README BUILD_DIR", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        blocks = parse(f.read())
    build = os.path.abspath(argv[2])
    failures = []
    count = 0
    for block in blocks:
        count += len(block.commands)
        failures.extend(run_block(block, build, os.path.basename(argv[1])))
    for failure in failures:
        print(failure + "\n", file=sys.stderr)
    if not count:
        print(f"{argv[1]}: no console block with a command", file=sys.stderr)
        return 1
    print(f"{argv[1]}: {count - len(failures)} of {count} commands as shown")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
