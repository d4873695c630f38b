"""CPython's view of a Python source, in the JSON form of pyast::dump.

Shared by the golden-fixture generator and the comparison script. Needs the
real CPython 3.12 (python3.12); never used by the build or the tests.
"""

import ast
import json
import struct
import warnings

SKIP_FIELDS = {"type_comment", "type_ignores"}
NO_POSITIONS = {"Module", "comprehension", "arguments", "withitem", "match_case"}


def _bits(v):
    return struct.pack(">d", v).hex()


def constant(v):
    if v is None or v is True or v is False:
        return v
    if v is Ellipsis:
        return {"ellipsis": True}
    if isinstance(v, str):
        return v
    if isinstance(v, bytes):
        return {"bytes": v.hex()}
    if isinstance(v, int):
        return {"int": hex(v)}
    if isinstance(v, float):
        return {"float": _bits(v)}
    if isinstance(v, complex):
        return {"complex": _bits(v.imag)}
    raise TypeError(type(v))


def dump(node, positions=True):
    if node is None or isinstance(node, str):
        return node
    if isinstance(node, list):
        return [dump(n, positions) for n in node]
    if isinstance(node, (ast.expr_context, ast.boolop, ast.operator, ast.unaryop, ast.cmpop)):
        return type(node).__name__
    out = {"_type": type(node).__name__}
    for field in node._fields:
        if field in SKIP_FIELDS:
            continue
        value = getattr(node, field, None)
        if isinstance(node, (ast.Constant, ast.MatchSingleton)) and field == "value":
            out[field] = constant(value)
        elif isinstance(value, (ast.AST, list)):
            out[field] = dump(value, positions)
        else:
            out[field] = value
    if positions and type(node).__name__ not in NO_POSITIONS:
        for a in ("lineno", "col_offset", "end_lineno", "end_col_offset"):
            out[a] = getattr(node, a)
    return out


def parse(source):
    """('ok', tree) or ('error', kind, message)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return ("ok", ast.parse(source))
        except SyntaxError as e:
            # A NUL is refused before parsing, as a bad value (Python 3.12
            # words it as a syntax error, 3.11 raised ValueError).
            if "\0" in source:
                return ("error", "InvalidValue", e.msg)
            return ("error", "SyntaxError", e.msg)
        except (RecursionError, MemoryError) as e:
            return ("error", "RecursionExhausted", str(e))
        except ValueError as e:
            return ("error", "InvalidValue", str(e))


def to_json(value):
    """The JSON text of `value`, strings written as our texts hold them
    (lone surrogates as their three UTF-8 bytes)."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8", "surrogatepass")
