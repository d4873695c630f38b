#!/usr/bin/env python3
"""Writes tests/data/learning/secret_corpus.json: texts with what redaction
must make of them, decided by Python's own `re` (IGNORECASE, Unicode classes),
the semantics the hand-written matcher of service/learning/secret.cpp keeps.

Run once from the repository root with CPython (3.11 made the committed file):
    python3 tests/brindlecoast/service/learning/make_secret_corpus.py

Each entry: "text"; "redacted", the text under the full rule; "spans", the
matches as [begin, end] code point offsets; "four", the text under the first
four alternatives alone, which shows where the later ones change the result.
"""
import base64
import binascii
import json
import random
import re

FOUR = [
    r"bearer\s+\S+",
    r"(?:api[_-]?key|token|password|secret)\s*[=:]\s*[\"']?[^\s\"']+",
    r"\bsk-[A-Za-z0-9_-]+",
    r"\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b",
]

VENDOR = [
    ("ghp_", 30), ("gho_", 30), ("ghu_", 30), ("ghs_", 30), ("ghr_", 30), ("github_pat_", 22),
    ("glpat-", 20), ("xoxb-", 10), ("xoxp-", 10), ("xoxa-", 10), ("xoxr-", 10), ("xoxs-", 10),
    ("xoxe-", 10), ("sk_live_", 16), ("rk_live_", 16), ("sk_test_", 16), ("rk_test_", 16), ("whsec_", 24),
    ("AKIA", 16), ("ASIA", 16), ("AIza", 35), ("npm_", 36), ("pypi-", 50), ("hf_", 30),
    ("dop_v1_", 64), ("shpat_", 32), ("shpss_", 32), ("shpca_", 32),
]

LATER = [
    r"\b(?:" + "|".join(re.escape(p) + "[A-Za-z0-9_-]{%d,}" % n for p, n in VENDOR) + ")",
    r"\beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*",
    r"-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----[\s\S]*?"
    r"(?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\Z)",
    # Basic credentials: the base64 part is ASCII whatever the case rule,
    # and it must decode to user:password (checked below).
    r"\bbasic\s+(?-i:((?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=|[A-Za-z0-9+/]{4}))"
    r"(?![A-Za-z0-9+/=]))",
    r"(?<=://)[^\s/?#@:]*:[^\s/?#@]+(?=@)",
]
BASIC = 4 + 3

ALTERNATIVES = [re.compile(p, re.IGNORECASE) for p in FOUR + LATER]
PART = re.compile("(?:" + "|".join(FOUR) + ")", re.IGNORECASE)


def credentials(data):
    try:
        return b":" in base64.b64decode(data, validate=True)
    except binascii.Error:
        return False


def match_at(text, i):
    for number, alternative in enumerate(ALTERNATIVES):
        m = alternative.match(text, i)
        if m and (number != BASIC or credentials(m.group(1))):
            return m.end()
    return None


def spans(text):
    out, pos = [], 0
    while pos < len(text):
        for i in range(pos, len(text)):
            end = match_at(text, i)
            if end is not None:
                out.append([i, end])
                pos = end
                break
        else:
            break
    return out


def redacted(text, found):
    out, done = [], 0
    for begin, end in found:
        out.append(text[done:begin])
        out.append("[REDACTED]")
        done = end
    out.append(text[done:])
    return "".join(out)


JWT = ("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
       "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U")
PEM = ("-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
       "-----END RSA PRIVATE KEY-----")

HAND = [
    # The four alternatives.
    'x api_key="abc" y', "x api_key=abc y", "Authorization: Bearer abc.def", "bearer\u00a0xyz", "bearer ",
    "BEARER\t\tq", "token : 'v'", "mytoken=abc", "secret:\u2003s3", "password=\"\"", "password= ", "apikey:1",
    "api-key = x", "api_key", "TOKEN=\u017f", "pa\u017f\u017fword=x", "\u0130\u0131", "ap\u0130_key=1",
    "use sk-abc_DEF-1 now", "ask-abc", "-sk-a", "sk-", "mail me at a.b+c@example.com.", "x@y.z", "x@y.zz",
    "a@b.cc1", "a@b.c\u00e9d", "a@b.cd\u00e9", "a@b.co.uk_", "a@b.co.uk ", "..@a.bc", "a@.bc", "a@b..cd",
    "\u212aelvin@mail.org", "user@localhost", "a.a.a.a.a@b", "foo=bar",
    # Vendor tokens.
    "ghp_" + "a" * 36, "ghp_" + "a" * 29, "xghp_" + "a" * 36, "GHP_" + "A1" * 18, "github_pat_" + "1" * 22 + "_x",
    "glpat-" + "z" * 20, "xoxb-1234-5678-abcdef", "xoxb-123", "sk_live_" + "0" * 16, "rk_test_" + "q" * 15,
    "whsec_" + "w" * 24, "AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMP", "key AIza" + "B" * 35, "npm_" + "n" * 36,
    "pypi-" + "p" * 50, "hf_" + "h" * 30, "dop_v1_" + "f" * 64, "shpat_" + "s" * 32,
    # JSON Web Tokens.
    JWT, "token " + JWT, "id=" + JWT + ";", "eyJ.eyJ.x", "eyJa.eyJb.", "eyJa.eyJb", "xeyJa.eyJb.c", "EYJa.EYJb.c",
    # Private keys.
    PEM, "before " + PEM + " after", "-----BEGIN PRIVATE KEY-----\nabc", "-----BEGIN PUBLIC KEY-----\nabc",
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----",
    "-----BEGIN PGP PRIVATE KEY BLOCK-----\nx\n-----END PGP PRIVATE KEY BLOCK-----!",
    "-----begin ec private key-----z-----end ec private key-----", "-----BEGIN PRIVATE KEY----",
    # Basic credentials.
    "Authorization: Basic dXNlcjpwYXNz", "basic dTpw", "Basic YTo=", "basic commands", "basic settings",
    "Basic dXNlcjpwYXNz=", "xbasic dTpw", "basic dTpwdTpw/", "Basic\u00a0dTpw", "basic YWJjZA==", "Basic dTpw\u017f",
    # URL user-info.
    "postgres://admin:hunter2@db.example.com:5432/x", "redis://:pw@cache", "https://u:p@h", "https://u@h",
    "https://u:@h", "http://a:b/c@d", "s3://a:b:c@d", "x://ghp_" + "a" * 36 + ":x@github.com",
    # Plain texts.
    "npm ERR! missing script: build", "ModuleNotFoundError: No module named 'yaml'", "", "  ", "tokens: 5",
    "the bearer of bad news", "sk-learn", "Stra\u00dfe", "[REDACTED]",
]

FRAGMENTS = [
    "bearer", "Bearer", "BEARER", " ", "\t", "\u00a0", "\u2028", "\n", "token", "TOKEN", "api_key", "api-key",
    "apikey", "password", "secret", "=", ":", '"', "'", "sk-", "SK-", "a", "Z", "9", "_", "-", ".", "@", "com",
    "io", "x", "\u00e9", "\u017f", "\u0130", "\u0131", "\u212a", "%", "+", "/", "ghp_", "AKIA", "xoxb-",
    "aaaaaaaaaaaaaaaa", "eyJ", "-----BEGIN ", "-----END ", "PRIVATE KEY", "RSA ", "-----", "://", "https",
    "basic", "Basic ", "dTpw", "YTpi", "==", "?", "#", "\u0661", "\u00df", "\u00b2",
]


def generated(count, seed=56):
    rng = random.Random(seed)
    return ["".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(1, 24))) for _ in range(count)]


def main():
    entries = []
    for text in HAND + generated(1500):
        found = spans(text)
        entries.append({"text": text, "redacted": redacted(text, found), "spans": found,
                        "four": PART.sub("[REDACTED]", text)})
    with open("tests/data/learning/secret_corpus.json", "w", encoding="utf-8") as out:
        json.dump(entries, out, ensure_ascii=True, indent=0)
        out.write("\n")


if __name__ == "__main__":
    main()
