#!/usr/bin/env python3.12
"""Compares pyast with CPython 3.12 on Python files or on snippets.

  compare.py DEVTOOL FILE_OR_DIR...        every *.py below the paths
  compare.py DEVTOOL --snippets FILE       one Python expression giving a
                                           source a line
  compare.py DEVTOOL --strings FILE...     every string constant in the files
                                           (test suites keep their syntax
                                           probes in strings)

For each source: both must accept or both reject with the same kind, and an
accepted source must give the same tree, positions included. Prints each
disagreement and a summary. A developer's check; needs python3.12.
"""

import ast
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import reference  # noqa: E402


def ours(devtool, source_bytes):
    p = subprocess.run([devtool, "parse"], input=source_bytes, capture_output=True, timeout=120)
    out = json.loads(p.stdout.decode("utf-8", "surrogatepass") or "null")
    return out


def first_difference(a, b, path="$"):
    if type(a) != type(b):
        return f"{path}: {json.dumps(a)[:200]} != {json.dumps(b)[:200]}"
    if isinstance(a, dict):
        for k in list(a.keys()) + [k for k in b if k not in a]:
            if k not in a or k not in b:
                return f"{path}.{k}: missing on one side"
            d = first_difference(a[k], b[k], f"{path}.{k}")
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{path}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, f"{path}[{i}]")
            if d:
                return d
        return None
    return None if a == b else f"{path}: {json.dumps(a)[:200]} != {json.dumps(b)[:200]}"


def check(devtool, name, source_text, source_bytes):
    ref = reference.parse(source_text)
    got = ours(devtool, source_bytes)
    if ref[0] == "ok":
        if isinstance(got, dict) and "error" in got:
            return f"{name}: CPython accepts, we reject: {got['error']}"
        want = json.loads(reference.to_json(reference.dump(ref[1])).decode("utf-8", "surrogatepass"))
        d = first_difference(want, got)
        return f"{name}: tree differs at {d}" if d else None
    if not (isinstance(got, dict) and "error" in got):
        return f"{name}: CPython rejects ({ref[1]}: {ref[2]}), we accept"
    if got["error"]["kind"] != ref[1]:
        return f"{name}: CPython {ref[1]} ({ref[2]}), we {got['error']['kind']} ({got['error']['message']})"
    return None


def batch(devtool, sources):
    """Our results for many sources, one devtool run."""
    data = b"".join(reference.to_json(s) + b"\n" for s in sources)
    p = subprocess.run([devtool, "parse", "--lines"], input=data, capture_output=True, timeout=3600)
    return json.loads(p.stdout.decode("utf-8", "surrogatepass"))


def check_result(name, source, got):
    ref = reference.parse(source)
    if ref[0] == "ok":
        if isinstance(got, dict) and "error" in got:
            return f"{name}: CPython accepts, we reject: {got['error']}"
        want = json.loads(reference.to_json(reference.dump(ref[1])).decode("utf-8", "surrogatepass"))
        d = first_difference(want, got)
        return f"{name}: tree differs at {d}" if d else None
    if not (isinstance(got, dict) and "error" in got):
        return f"{name}: CPython rejects ({ref[1]}: {ref[2]}), we accept"
    if got["error"]["kind"] != ref[1]:
        return f"{name}: CPython {ref[1]} ({ref[2]}), we {got['error']['kind']} ({got['error']['message']})"
    return None


def string_constants(paths):
    seen = set()
    for path in paths:
        try:
            tree = ast.parse(open(path, encoding="utf-8").read())
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant) and isinstance(node.value, str) and 0 < len(node.value) < 20000:
                if node.value not in seen:
                    seen.add(node.value)
                    yield node.value


def main():
    devtool = sys.argv[1]
    bad = 0
    total = 0
    if sys.argv[2] in ("--snippets", "--strings"):
        if sys.argv[2] == "--snippets":
            sources = []
            for line in open(sys.argv[3], encoding="utf-8"):
                line = line.rstrip("\n")
                if line and not line.startswith("#"):
                    sources.append(eval(line, {}))
        else:
            sources = list(string_constants(sys.argv[3:]))
        sources = [s for s in sources if "\0" not in s]
        results = batch(devtool, sources)
        for src, got in zip(sources, results):
            total += 1
            msg = check_result(repr(src)[:100], src, got)
            if msg:
                bad += 1
                print(msg)
    else:
        paths = []
        for p in sys.argv[2:]:
            if os.path.isdir(p):
                for root, _, files in os.walk(p):
                    paths += [os.path.join(root, f) for f in files if f.endswith(".py")]
            else:
                paths.append(p)
        for path in sorted(paths):
            data = open(path, "rb").read()
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                continue
            total += 1
            msg = check(devtool, path, text, data)
            if msg:
                bad += 1
                print(msg, flush=True)
    print(f"{total - bad} passed, {bad} failed")


if __name__ == "__main__":
    main()
