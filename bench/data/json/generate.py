#!/usr/bin/env python3
"""Writes the JSON benchmark texts of this folder. Deterministic: the same
files come out on every run. The texts imitate what crosses the proxy: API
listings, a package registry document, a configuration file and a model
request whose tool results carry long outputs."""

import json
import random
import os

R = random.Random(1234)
HERE = os.path.dirname(os.path.abspath(__file__))

WORDS = ("the a of to and in is for on with that this be it by as are from at or an not was will can "
         "request response handler server client cache token limit error retry timeout stream buffer "
         "parser config value index build test deploy module function return struct vector string "
         "update delete create fetch merge branch commit review patch release version schema field").split()
NAMES = ["alice", "bob", "carol", "dmitri", "eve", "fatima", "goran", "hana", "ivan", "jürgen", "kenji",
         "lucía", "mohammed", "nadia", "oskar", "priya", "quentin", "rafael", "søren", "tomás", "日向"]


def sentence(n=None):
    n = n or R.randint(4, 16)
    s = " ".join(R.choice(WORDS) for _ in range(n))
    return s[0].upper() + s[1:] + R.choice([".", ".", "?", "!"])


def paragraph():
    return " ".join(sentence() for _ in range(R.randint(2, 6)))


def stamp():
    return "2024-%02d-%02dT%02d:%02d:%02dZ" % (R.randint(1, 12), R.randint(1, 28), R.randint(0, 23),
                                              R.randint(0, 59), R.randint(0, 59))


def user(i):
    login = R.choice(NAMES) + str(R.randint(1, 999))
    return {
        "login": login, "id": 1000 + i, "node_id": "MDQ6VXNlcj%07d" % (1000 + i),
        "avatar_url": "https://avatars.example.com/u/%d?v=4" % (1000 + i),
        "url": "https://api.example.com/users/" + login,
        "html_url": "https://example.com/" + login,
        "type": "User", "site_admin": R.random() < 0.05,
    }


def issues():
    out = []
    for n in range(120):
        body = "\n\n".join(paragraph() for _ in range(R.randint(1, 4)))
        if R.random() < 0.4:
            body += "\n\n```\n$ make test\nFAILED tests/test_cache.py::test_evict - AssertionError: \"x\" != 'y'\n```"
        out.append({
            "url": "https://api.example.com/repos/acme/widget/issues/%d" % (4000 + n),
            "id": 1900000000 + R.randint(0, 99999999), "node_id": "I_kwDOA%010d" % n, "number": 4000 + n,
            "title": sentence(R.randint(3, 10)), "user": user(n),
            "labels": [{"id": R.randint(10**8, 10**9), "name": l, "color": "%06x" % R.randint(0, 0xFFFFFF),
                        "default": False, "description": sentence(5)} for l in R.sample(
                            ["bug", "enhancement", "good first issue", "help wanted", "p1", "p2", "area/cache"],
                            R.randint(0, 3))],
            "state": R.choice(["open", "closed"]), "locked": False,
            "assignees": [user(n + k) for k in range(R.randint(0, 2))],
            "milestone": None if R.random() < 0.6 else {"title": "v%d.%d" % (R.randint(1, 3), R.randint(0, 9)),
                                                       "due_on": stamp(), "open_issues": R.randint(0, 40)},
            "comments": R.randint(0, 60), "created_at": stamp(), "updated_at": stamp(),
            "closed_at": None if R.random() < 0.5 else stamp(), "author_association": "CONTRIBUTOR",
            "body": body,
            "reactions": {"total_count": R.randint(0, 30), "+1": R.randint(0, 20), "-1": 0, "laugh": 0,
                          "hooray": R.randint(0, 3), "confused": 0, "heart": R.randint(0, 5)},
            "score": round(R.random(), 6),
        })
    return out


def registry():
    versions, times = {}, {"created": stamp(), "modified": stamp()}
    for major in range(4):
        for minor in range(12):
            for patch in range(R.randint(1, 4)):
                v = "%d.%d.%d" % (major, minor, patch)
                deps = {R.choice(["lodash", "debug", "ms", "semver", "chalk", "yargs", "tslib", "acorn"]) +
                        ("-" + R.choice(WORDS) if R.random() < 0.5 else ""):
                        "^%d.%d.%d" % (R.randint(0, 9), R.randint(0, 20), R.randint(0, 9)) for _ in range(R.randint(0, 6))}
                versions[v] = {
                    "name": "widget-core", "version": v, "description": sentence(),
                    "main": "dist/index.js", "types": "dist/index.d.ts",
                    "scripts": {"build": "tsc -p .", "test": "jest --coverage", "lint": "eslint src --ext .ts"},
                    "dependencies": deps,
                    "devDependencies": {"typescript": "^5.%d.0" % R.randint(0, 4), "jest": "^29.0.0"},
                    "engines": {"node": ">=%d" % R.choice([14, 16, 18])},
                    "gitHead": "%040x" % R.getrandbits(160),
                    "dist": {"shasum": "%040x" % R.getrandbits(160),
                             "tarball": "https://registry.example.com/widget-core/-/widget-core-%s.tgz" % v,
                             "integrity": "sha512-" + "".join(R.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") for _ in range(86)) + "==",
                             "fileCount": R.randint(10, 90), "unpackedSize": R.randint(10000, 900000)},
                    "_npmUser": {"name": R.choice(NAMES), "email": "dev@example.com"},
                    "maintainers": [{"name": R.choice(NAMES), "email": "m@example.com"}],
                    "_hasShrinkwrap": False,
                }
                times[v] = stamp()
    return {"_id": "widget-core", "name": "widget-core", "dist-tags": {"latest": "3.11.0", "next": "4.0.0-rc.1"},
            "versions": versions, "time": times, "license": "MIT", "readme": "\n".join(paragraph() for _ in range(12)),
            "keywords": ["widget", "core", "ui"], "repository": {"type": "git", "url": "git+https://example.com/acme/widget.git"}}


def config():
    return {
        "$schema": "https://example.com/schema/config.json",
        "compilerOptions": {"target": "ES2022", "module": "NodeNext", "strict": True, "paths": {"@/*": ["src/*"]},
                            "lib": ["ES2022", "DOM"], "outDir": "dist", "sourceMap": True},
        "server": {"host": "127.0.0.1", "port": 8787, "timeouts": {"connect": 5.0, "read": 120.5, "idle": 900},
                   "tls": {"enabled": False, "ciphers": ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"]}},
        "providers": {name: {"base_url": "https://api.%s.example.com/v1" % name, "retries": R.randint(0, 5),
                             "models": {m: {"input_price": round(R.uniform(0.1, 15), 3), "output_price": round(R.uniform(0.4, 75), 3),
                                            "context": R.choice([128000, 200000, 1000000])}
                                        for m in ("small", "medium", "large")}}
                      for name in ("anthropic", "openai", "gemini", "azure", "bedrock", "vertex", "local")},
        "routes": [{"match": {"path": "/v1/" + R.choice(WORDS), "model": R.choice(["small", "large"])},
                    "to": R.choice(["anthropic", "openai", "local"]), "weight": round(R.random(), 2)} for _ in range(16)],
        "features": {w: R.random() < 0.5 for w in WORDS[20:45]},
        "logging": {"level": "info", "targets": [{"kind": "file", "path": "~/.app/logs/app.log", "rotate_mb": 64}]},
    }


def tool_output():
    kind = R.choice(["code", "log", "listing"])
    if kind == "code":
        lines = []
        for i in range(R.randint(80, 300)):
            indent = "    " * R.randint(0, 3)
            lines.append(indent + R.choice([
                "if (buffer.size() > limit) {", "return std::nullopt;", "}", "const auto& entry = table.at(key);",
                "// " + sentence(), "for (std::size_t i = 0; i < n; ++i) {", "out.push_back('\\t');",
                "throw std::runtime_error(\"unexpected \\\"token\\\"\");", "log.debug(\"%s: %d\", name, count);"]))
        return "\n".join("%6d\t%s" % (i + 1, l) for i, l in enumerate(lines))
    if kind == "log":
        return "\n".join("%s INFO  [worker-%d] %s took=%dms status=%d" % (stamp(), R.randint(1, 8), sentence(),
                                                                          R.randint(1, 900), R.choice([200, 200, 404, 500]))
                         for _ in range(R.randint(100, 400)))
    return "\n".join("-rw-r--r-- 1 dev dev %8d %s src/%s/%s_%d.%s" % (R.randint(0, 10**6), stamp()[:10], R.choice(WORDS),
                                                                 R.choice(WORDS), i, R.choice(["ts", "cc", "py", "md"]))
                     for i in range(R.randint(50, 200)))


def request():
    tools = [{"name": n, "description": paragraph(),
              "input_schema": {"type": "object", "properties": {"path": {"type": "string", "description": sentence()},
                                                                "limit": {"type": "integer", "minimum": 1}},
                               "required": ["path"]}} for n in ("Read", "Bash", "Grep", "Edit", "Write")]
    messages = [{"role": "user", "content": [{"type": "text", "text": paragraph()}]}]
    for t in range(14):
        call = "toolu_%024x" % R.getrandbits(96)
        messages.append({"role": "assistant", "content": [
            {"type": "text", "text": sentence()},
            {"type": "tool_use", "id": call, "name": R.choice(tools)["name"], "input": {"path": "src/%s.cc" % R.choice(WORDS)}}]})
        messages.append({"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": call, "content": tool_output()}]})
    return {"model": "claude-sonnet-4-5", "max_tokens": 8192, "stream": True, "temperature": 0.2,
            "system": [{"type": "text", "text": paragraph() * 3, "cache_control": {"type": "ephemeral"}}],
            "tools": tools, "messages": messages}


def write(name, value):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=None if name != "config.json" else 2)


write("issues.json", issues())
write("registry.json", registry())
write("config.json", config())
write("request.json", request())
