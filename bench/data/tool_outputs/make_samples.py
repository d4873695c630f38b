#!/usr/bin/env python3
"""Writes the generated samples (test_log.txt, api_reply.json) deterministically.

The other samples are captured from real commands; README.md says how.
"""
import json
import random

rng = random.Random(7)
TARGET = 262144


def test_log():
    modules = ["auth", "billing", "cache", "codec", "config", "engine", "ingest", "proxy", "router", "store"]
    words = ["handles", "rejects", "retries", "parses", "streams", "expires", "rounds", "merges", "limits", "encodes"]
    things = ["empty_body", "large_payload", "unicode_keys", "duplicate_rows", "timeout", "bad_token",
              "nested_lists", "gzip_reply", "missing_field", "negative_budget"]
    out = ["============================= test session starts ==============================",
           "platform linux -- Python 3.11.7, pytest-8.2.1, pluggy-1.5.0",
           "rootdir: /src/widget", "configfile: pyproject.toml",
           "plugins: asyncio-0.23.7, xdist-3.6.1, cov-5.0.0", "collected 2841 items", ""]
    size = sum(len(l) + 1 for l in out)
    n = 0
    failures = []
    while size < TARGET:
        mod = rng.choice(modules)
        test = f"test_{rng.choice(words)}_{rng.choice(things)}"
        param = f"[case{rng.randrange(40)}-{rng.choice(['sqlite', 'postgres'])}]" if rng.random() < 0.4 else ""
        n += 1
        pct = min(99, n * 100 // 2841)
        status = "PASSED" if rng.random() > 0.03 else rng.choice(["FAILED", "SKIPPED", "XFAIL"])
        line = f"tests/{mod}/test_{mod}.py::{test}{param} {status}"
        line = line + " " * max(1, 72 - len(line)) + f"[{pct:3d}%]"
        if status == "FAILED":
            failures.append((mod, test + param))
        if rng.random() < 0.05:
            out.append(f"WARNING  {mod}.pool:pool.py:{rng.randrange(40, 400)} connection {rng.randrange(1000)} "
                       f"returned after {rng.randrange(1, 900)} ms (slow)")
        out.append(line)
        size += len(line) + 1
    out.append("")
    out.append("=================================== FAILURES ===================================")
    for mod, test in failures[:25]:
        out.append(f"_____________________________ {test} _____________________________")
        out.append("")
        out.append(f"    def {test.split('[')[0]}(client):")
        out.append(f"        reply = client.post('/v1/{mod}', json={{'size': {rng.randrange(1, 5000)}}})")
        out.append(">       assert reply.status_code == 200")
        out.append(f"E       assert {rng.choice([400, 413, 500, 502])} == 200")
        out.append(f"E        +  where {rng.choice([400, 413, 500, 502])} = <Response [{rng.choice([400, 500])}]>.status_code")
        out.append("")
        out.append(f"tests/{mod}/test_{mod}.py:{rng.randrange(20, 900)}: AssertionError")
    out.append(f"=========== {len(failures)} failed, {n - len(failures)} passed, 3 warnings in 48.31s ===========")
    return "\n".join(out) + "\n"


def api_reply():
    labels = ["bug", "enhancement", "documentation", "good first issue", "needs-triage", "performance"]
    users = [f"user{i:03d}" for i in range(60)]
    items = []
    text = "[]"
    i = 0
    while len(text) < TARGET + 20000:
        i += 1
        number = 4200 - i
        login = rng.choice(users)
        items.append({
            "url": f"https://api.example.com/repos/acme/widget/issues/{number}",
            "html_url": f"https://example.com/acme/widget/issues/{number}",
            "id": 2100000000 + rng.randrange(10**8),
            "number": number,
            "title": rng.choice(["Crash when", "Slow response for", "Support", "Docs unclear about", "Wrong result from"])
            + " " + rng.choice(["empty input", "large uploads", "unicode names", "the retry loop", "nested configs"]),
            "user": {"login": login, "id": 1000 + users.index(login), "type": "User", "site_admin": False,
                     "avatar_url": f"https://avatars.example.com/u/{1000 + users.index(login)}?v=4"},
            "labels": [{"name": l, "color": ["d73a4a", "a2eeef", "0075ca", "7057ff", "e4e669", "fbca04"][labels.index(l)], "default": l == "bug"}
                       for l in rng.sample(labels, rng.randrange(0, 3))],
            "state": rng.choice(["open", "open", "closed"]),
            "locked": False,
            "comments": rng.randrange(0, 40),
            "created_at": f"2024-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d}T{rng.randrange(24):02d}:"
                          f"{rng.randrange(60):02d}:{rng.randrange(60):02d}Z",
            "author_association": rng.choice(["NONE", "CONTRIBUTOR", "MEMBER"]),
            "body": None if rng.random() < 0.2 else rng.choice([
                "Steps to reproduce:\n1. Start the server\n2. Send the request\n\nExpected: 200\nActual: 500",
                "The documentation does not say what happens when the limit is reached.",
                "Seen on version 2.3.1 and 2.4.0. Logs attached below.",
            ]),
            "reactions": {"total_count": rng.randrange(0, 9), "+1": rng.randrange(0, 5), "-1": 0},
        })
        if i % 50 == 0:
            text = json.dumps(items, indent=2)
    while len(text) > TARGET:
        items.pop()
        text = json.dumps(items, indent=2)
    return text + "\n"


open("test_log.txt", "w").write(test_log())
open("api_reply.json", "w").write(api_reply())
