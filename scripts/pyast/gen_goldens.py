#!/usr/bin/env python3.12
"""Writes the golden fixtures of the Python parser from CPython 3.12 itself.

    python3.12 scripts/pyast/gen_goldens.py

Run once by a developer when the corpus changes; the build and the tests
never run Python. It

1. copies the corpus files (parts of CPython's standard library and test
   suite, under the PSF licence kept beside them) into bench/data/python/,
   where the benchmarks read them too;
2. writes tests/brindlecoast/service/optimizer/pyast/goldens/:
   - files.jsonl: one line per corpus file;
   - probes.jsonl: the syntax probes that CPython's grammar, syntax, f-string
     and pattern-matching tests keep in string literals, each with its source;
   - traps.jsonl: hand-written cases for the order of definitions, callees
     and positions.

Each line holds what CPython says of the source: "ok" false with the error
"kind" (SyntaxError, InvalidValue, RecursionExhausted), or "ok" true with
"tree_sha256" (the SHA-256 of the tree in pyast::dump's JSON form) and
"symbols": every function, class and import statement breadth-first,
[kind, name, lineno, col_offset, end_lineno, end_col_offset], functions
followed by [statement start, docstring summary line or null, every callee
in breadth-first order].
"""

import ast
import builtins
import collections
import hashlib
import json
import os
import shutil
import sys
import sysconfig

sys.path.insert(0, os.path.dirname(__file__))
import reference  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LIB = sysconfig.get_paths()["stdlib"]
CORPUS_DIR = os.path.join(ROOT, "bench", "data", "python")
GOLDEN_DIR = os.path.join(ROOT, "tests", "brindlecoast", "service", "optimizer", "pyast", "goldens")

CORPUS = [
    "inspect.py", "dataclasses.py", "ast.py", "enum.py", "functools.py", "argparse.py", "tokenize.py",
    "asyncio/tasks.py", "re/_parser.py", "json/decoder.py", "pathlib.py", "collections/__init__.py",
    "test/test_grammar.py", "test/test_fstring.py", "test/test_patma.py", "test/test_type_params.py",
    "test/test_syntax.py", "test/test_exceptions.py", "test/test_coroutines.py",
]

PROBE_SOURCES = [
    "test/test_grammar.py", "test/test_syntax.py", "test/test_fstring.py", "test/test_patma.py",
    "test/test_exceptions.py", "test/test_type_params.py", "test/test_positional_only_arg.py",
    "test/test_named_expressions.py", "test/test_string_literals.py", "test/test_genexps.py",
    "test/test_except_star.py", "test/test_keywordonlyarg.py", "test/test_unparse.py", "test/test_eof.py",
    "test/test_unicode_identifiers.py", "test/test_flufl.py", "test/test_type_aliases.py",
]

BUILTINS = set(dir(builtins)) - {"help", "exit", "quit", "copyright", "credits", "license"}
SYMBOL_KINDS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Import, ast.ImportFrom)

TRAPS = [
    "def f(a=g(), *, b=h()):\n    x = {a(): b(), c(): d()}\n    y = p() if q() else r()\n    z = len(x)\n"
    "    return z\n",
    "def f():\n    e() if f() else g()\n",
    "def f():\n    return {a(): b(), c(): d()}\n",
    "@app.route('/')\ndef view(request, limit=parse_limit()):\n    data = load(request)\n    return render(data)\n",
    "def a():\n    def b():\n        pass\ndef c():\n    pass\n",
    "class K:\n    def m1(self):\n        pass\n    async def m2(self):\n        pass\n",
    "f = lambda: 0\nif x:\n    def g(): pass\nelse:\n    try:\n        import os\n    except E:\n"
    "        from . import y\n    finally:\n        def h(): pass\n",
    "match cmd:\n    case [x]:\n        def in_case(): pass\n",
    "with a as b, c:\n    async def f():\n        async with d:\n            def g(): pass\n",
    "def f():\n    '''   Summary line\n    more\n    '''\n    return 1\n",
    "def f():\n    b'not a docstring'\n",
    "def f():\n    f'not {a} docstring'\n",
    "def f():\n    '''  \n  '''\n",
    "def f():\n    'first\\x0csecond'\n",
    "@d1\n@d2(\n    x)\ndef f(): pass\n",
    "@deco\nasync def f(a,\n            b):\n    return 1  # trailing comment\n\n# more\n",
    "import os\r\nclass C:\r\n    def m(self):\r\n        return 1\r\n",
    "import os\rclass C:\r    def m(self):\r        return 1\r",
    "def f(a,\n      b):\n    return 1\n",
    "x = 'été'; def_ = 1\ndef f(): return 'é'\n",
    "def f():\n    print(len(str(x)))\n    x.format(); next(x); obj.next()\n    table[0](); make()()\n"
    "    save(); save(); save()\n",
    "def outer():\n    class Inner:\n        def method(self): helper()\n    return Inner\n",
    "if True:\n    def f(x, /, y, *args, z=lambda: w(), **kw) -> ret(): return q(x)\n",
    "def f[T: bound(), *Ts, **P](a: ann()) -> T:\n    pass\n",
    "type Alias[T] = list[T]\n",
    "print \"hi\"\n",
    "def f(a=1, b): pass\n",
    "0777\n",
    "(" * 200 + ")" * 200 + "\n",
    "(" * 201 + ")" * 201 + "\n",
    "x = 1\x00\n",
    "return 1\n",
    "x = *a\n",
    "def f(a, a): pass\n",
    "-" * 3000 + "x\n",
    "f'{x:{y:{z}}}'\n",
    "f'{x = !r:>{width}}'\n",
    "f'''{\n    a # comment\n    =}'''\n",
    "def f():\n    return (yield)\n",
    "x = 1;\nif x: a;\n",
]


def first_docstring_line(node):
    body = getattr(node, "body", None)
    if not isinstance(body, list) or not body:
        return None
    s = body[0]
    if not (isinstance(s, ast.Expr) and isinstance(s.value, ast.Constant) and isinstance(s.value.value, str)):
        return None
    text = s.value.value.strip()
    if not text:
        return None
    return text.splitlines()[0].strip()


def callees(node):
    names = []
    queue = collections.deque([node])
    while queue:
        n = queue.popleft()
        queue.extend(ast.iter_child_nodes(n))
        if isinstance(n, ast.Call):
            f = n.func
            name = f.id if isinstance(f, ast.Name) else f.attr if isinstance(f, ast.Attribute) else ""
            if name and name not in names and name not in BUILTINS:
                names.append(name)
    return names


def symbols(tree):
    out = []
    queue = collections.deque([tree])
    while queue:
        n = queue.popleft()
        queue.extend(ast.iter_child_nodes(n))
        if not isinstance(n, SYMBOL_KINDS):
            continue
        name = getattr(n, "name", "") if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) else ""
        entry = [type(n).__name__, name, n.lineno, n.col_offset, n.end_lineno, n.end_col_offset]
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)):
            start = min([n.lineno] + [d.lineno for d in n.decorator_list])
            entry += [start, first_docstring_line(n), callees(n)]
        out.append(entry)
    return out


def golden(source):
    result = reference.parse(source)
    if result[0] != "ok":
        return {"ok": False, "kind": result[1]}
    tree = result[1]
    return {
        "ok": True,
        "tree_sha256": hashlib.sha256(reference.to_json(reference.dump(tree))).hexdigest(),
        "symbols": symbols(tree),
    }


def write_lines(name, rows):
    os.makedirs(GOLDEN_DIR, exist_ok=True)
    with open(os.path.join(GOLDEN_DIR, name), "wb") as f:
        for row in rows:
            f.write(reference.to_json(row) + b"\n")


def probes():
    seen = set()
    for rel in PROBE_SOURCES:
        path = os.path.join(LIB, rel)
        tree = ast.parse(open(path, encoding="utf-8").read())
        for node in ast.walk(tree):
            if not (isinstance(node, ast.Constant) and isinstance(node.value, str)):
                continue
            s = node.value
            if not 0 < len(s) <= 2000 or s in seen:
                continue
            seen.add(s)
            yield rel, s


def main():
    if sys.version_info[:2] != (3, 12):
        sys.exit("needs CPython 3.12")
    os.makedirs(CORPUS_DIR, exist_ok=True)
    shutil.copy(os.path.join(LIB, "LICENSE.txt"), os.path.join(CORPUS_DIR, "LICENSE.txt"))
    files = []
    for rel in CORPUS:
        target = rel[len("test/"):] if rel.startswith("test/") else rel.replace("/", "_")
        shutil.copy(os.path.join(LIB, rel), os.path.join(CORPUS_DIR, target))
        source = open(os.path.join(CORPUS_DIR, target), encoding="utf-8").read()
        files.append({"file": "bench/data/python/" + target, **golden(source)})
    write_lines("files.jsonl", files)
    write_lines("probes.jsonl", [{"name": rel, "source": s, **golden(s)} for rel, s in probes()])
    write_lines("traps.jsonl", [{"name": "trap", "source": s, **golden(s)} for s in TRAPS])


if __name__ == "__main__":
    main()
