#!/usr/bin/python3
"""Writes the typed configuration views' goldens: toml.json from CPython's
tomllib and yaml.json from PyYAML's pure-Python composer (Debian's
python3-yaml), each case's expected tree or refusal. Run once, from this
folder, with /usr/bin/python3; the results are committed."""

import datetime
import json
import math
import tomllib

import yaml

TOML_CASES = [
    ("empty", ""),
    ("quoted key with a dot", "a = 1\n'a.b' = 2\n"),
    ("hex and inf", "x = 0x10\n'a.b' = inf\n"),
    ("definition order", "b=1\na=2"),
    ("dotted keys and headers", "a.b.c = 1\n[x.y]\nz = 2\n"),
    ("implicit table defined later", "[a.b]\nx = 1\n[c]\ny = 2\n[a]\nz = 3\n"),
    ("dotted keys interleaved", "b.z = 1\na = 2\nb.a = 3\n"),
    ("array of tables", "[[t]]\nn = 1\n[[t]]\nn = 2\n"),
    ("nested arrays of tables",
     "[[fruit]]\nname = 'apple'\n[fruit.physical]\ncolor = 'red'\n[[fruit.variety]]\nname = 'red delicious'\n"
     "[[fruit.variety]]\nname = 'granny smith'\n[[fruit]]\nname = 'banana'\n"),
    ("inline tables", "p = {z = 1, a = {y = 2, b = 3}, m.n = 4}\n"),
    ("numbers",
     "v = [0x10, 1_000, true, 6.5, inf, -inf, nan, +nan, -nan, -0.0, 0o17, 0b101, 1e16, 1.5e-7, -0, 0.1, 5e+22, false]\n"),
    ("date and time",
     "odt = 1979-05-27T07:32:00Z\nodt2 = 1979-05-27 00:32:00.999999-07:00\nodt3 = 1979-05-27t07:32:00.5+05:30\n"
     "odt4 = 1979-05-27T07:32:00.1234567-00:00\nldt = 1979-05-27T07:32:00\nldt2 = 1979-05-27T07:32:00.000001\n"
     "ld = 1979-05-27\nlt = 07:32:00.5\nlt2 = 00:32:00.1234567\nlt3 = 23:59:59\n"),
    ("strings",
     's = "tab\\there \\u00e9 \\U0001F600 \\"q\\""\nl = \'C:\\path\'\n'
     'm = """\nline one\n  line two \\\n    joined"""\nml = \'\'\'\nraw\\n\'\'\'\nu = "😀é"\n'),
    ("unusual keys", '"" = 1\n"é" = 2\n"a b" = 3\n1234 = 4\n-_ = 5\n'),
    ("quoted dotted header", "[dog.\"tater.man\"]\ntype.name = 'pug'\n"),
    ("comments and blanks", "# c\n  a = 1 # c\n\n[ t ] # x\n  b = [ 1,\n 2, # y\n ]\n"),
    ("empty containers", "a = []\nb = {}\n[c]\n"),
    ("invalid: missing value", "a = \n"),
    ("invalid: redefined key", "a = 1\na = 2\n"),
    ("invalid: redefined table", "[a]\n[a]\n"),
    ("invalid: bad escape", 'a = "\\q"\n'),
    ("invalid: leading zero", "a = 01\n"),
    ("invalid: unterminated string", 'a = "x\n'),
    ("invalid: inline table extended", "a = {b = 1}\na.c = 2\n"),
]

YAML_CASES = [
    ("alias in a sibling", "a: &x [1]\nb: *x\n"),
    ("plain integer", "42"),
    ("single-quoted integer", "'42'"),
    ("double-quoted integer", '"42"'),
    ("non-specific tag", "! 42"),
    ("non-specific tag on a quoted text with a line feed", '! "42\\n"'),
    ("non-specific tag on an empty quoted text", '! ""'),
    ("implicit tags",
     "- yes\n- No\n- on\n- OFF\n- y\n- ~\n- null\n- Null\n-\n- 0x1F\n- 0o17\n- 017\n- 0b101\n- 1_000\n- 1:30\n"
     "- 1:30.5\n- 1:75\n- .5\n- -.5\n- -.inf\n- .NaN\n- 1e5\n- 1.0e+5\n- 1.0e5\n- 12e3\n- 1.\n- +1\n- -0\n- 08\n"
     "- 2001-12-14\n- 2001-12-14t21:59:43.10-05:00\n- 2001-12-14 21:59:43.10 Z\n- 2001-1-4 1:59:43\n"
     "- 2001-12-14 21:59:43 +5\n- 2001-12-14 21:59:43 +05:3\n- <<\n- =\n- '='\n- nan\n- 0x\n- 0b\n- 1__2\n"),
    ("quoted look-alikes", "- 'yes'\n- \"null\"\n- '1.5'\n"),
    ("explicit standard tags",
     "- !!binary aGk=\n- !!str 1\n- !!int 08\n- !<tag:yaml.org,2002:str> x\n- !!set {a, b}\n- !!omap [a: 1]\n"),
    ("local tag", "!t 1"),
    ("local tag deep inside", "a:\n  b: [1, !x 2]\n"),
    ("tag directive outside the repository", "%TAG !e! tag:example.com,2000:\n---\n!e!x 1\n"),
    ("tag directive onto the repository", "%TAG !y! tag:yaml.org,2002:\n---\n!y!str 1\n"),
    ("merge key", "base: &b {x: 1}\nd:\n  <<: *b\n  y: 2\n"),
    ("two documents", "a\n---\nb\n"),
    ("self-containing sequence", "&a [*a]"),
    ("self-containing mapping value", "&m {k: *m}"),
    ("four-byte characters", "😀: x\nb: [c, d]\n"),
    ("byte-order mark", "\ufeffa: 1\n"),
    ("block scalars", "x: |\n  lit\n  more\n\ny: >-\n  fold\n  ed\nz: \"a\\tb\\u00e9\"\nw: |+\n  keep\n\n"),
    ("complex keys", "? [a, b]\n: c\n? {x: 1}\n: d\n"),
    ("duplicate anchor", "- &a 1\n- &a 2\n"),
    ("undefined alias", "- *a\n"),
    ("explicit document", "--- !!map\na: b\n...\n"),
    ("flow collections", "[1, {a: b}, c, 'd e', \"f\", [], {}]"),
    ("comments", "# c\n--- # d\n- a # e\n"),
    ("block nesting", "a:\n- 1\n- 2\nb:\n  c:\n    d: e\n"),
    ("plain multi-line", "a: b\n  c\n  d\n"),
    ("anchored key", "&k a: *k\n"),
    ("duplicate keys", "a: 1\na: 2\n"),
    ("tab indentation", "a:\n\t- b\n"),
    ("colon in a plain value", "key: value with: colon\n"),
    ("unclosed flow", "[a, b"),
    ("unclosed quote", "a: 'b\n"),
    ("alias chain", "a: &a [x, x]\nb: &b [*a, *a]\nc: &c [*b, *b]\nd: [*c, *c]\n"),
    ("nulls as keys", "~: a\n? \n: b\n"),
]


def toml_node(v):
    if isinstance(v, dict):
        return {"kind": "mapping", "entries": [{"key": k, "value": toml_node(x)} for k, x in v.items()]}
    if isinstance(v, list):
        return {"kind": "sequence", "items": [toml_node(x) for x in v]}
    if isinstance(v, datetime.datetime):
        return {"kind": "datetime", "value": v.isoformat()}
    if isinstance(v, datetime.date):
        return {"kind": "date", "value": v.isoformat()}
    if isinstance(v, datetime.time):
        return {"kind": "time", "value": v.isoformat()}
    if isinstance(v, bool):
        return {"kind": "bool", "value": v}
    if isinstance(v, int):
        return {"kind": "int", "value": v}
    if isinstance(v, float):
        if math.isnan(v):
            return {"kind": "float", "value": "nan"}
        if math.isinf(v):
            return {"kind": "float", "value": "inf" if v > 0 else "-inf"}
        return {"kind": "float", "value": v}
    if isinstance(v, str):
        return {"kind": "str", "value": v}
    raise TypeError(type(v))


class Refusal(Exception):
    pass


def yaml_walk(node, depth, state):
    state["count"] += 1
    if depth > 64 or state["count"] > 100000 or id(node) in state["path"]:
        raise Refusal("cyclic or oversized YAML")
    if not node.tag.startswith("tag:yaml.org,2002:"):
        raise Refusal("custom YAML tags unsupported")
    state["path"].add(id(node))
    try:
        out = {"tag": node.tag, "source_start": node.start_mark.index, "source_end": node.end_mark.index}
        if isinstance(node, yaml.ScalarNode):
            out["kind"] = "scalar"
            out["value"] = node.value
        elif isinstance(node, yaml.SequenceNode):
            out["kind"] = "sequence"
            out["items"] = [yaml_walk(c, depth + 1, state) for c in node.value]
        else:
            out["kind"] = "mapping"
            out["entries"] = [{"key": yaml_walk(k, depth + 1, state), "value": yaml_walk(v, depth + 1, state)}
                              for k, v in node.value]
        return out
    finally:
        state["path"].discard(id(node))


def yaml_case(name, text):
    try:
        root = yaml.compose(text, Loader=yaml.SafeLoader)
    except yaml.YAMLError:
        return {"name": name, "text": text, "error": "invalid or excessively nested YAML"}
    try:
        return {"name": name, "text": text, "tree": yaml_walk(root, 0, {"count": 0, "path": set()})}
    except Refusal as e:
        return {"name": name, "text": text, "error": str(e)}


def toml_case(name, text):
    try:
        return {"name": name, "text": text, "tree": toml_node(tomllib.loads(text))}
    except tomllib.TOMLDecodeError:
        return {"name": name, "text": text, "error": "invalid TOML"}


def write(path, cases):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(cases, f, ensure_ascii=False, indent=1)
        f.write("\n")


write("toml.json", [toml_case(n, t) for n, t in TOML_CASES])
write("yaml.json", [yaml_case(n, t) for n, t in YAML_CASES])
