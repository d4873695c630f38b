#!/usr/bin/env python3
"""Helpers of the load benchmark (bench/load/run.sh).

  load.py bodies DIR           writes the request bodies the runs send
  load.py report RESULTS       prints the tables of a run's results file

The results file holds one record per line, fields separated by tabs:
  run  REP TARGET REPLY SIZE CONNS REQUESTS DURATION_US P50_US P99_US STATUS_ERRORS SOCKET_ERRORS UPSTREAM_BYTES_PER_REQUEST
  slice INDEX TARGET REQUESTS DURATION_US P50_US P99_US STATUS_ERRORS SOCKET_ERRORS
  sample TARGET PHASE RSS_KB FDS [ANON_KB [PEAK_KB]]   (ANON_KB: the anonymous part of RSS_KB;
                                 PEAK_KB: the most RSS the process has had so far)
  pending TARGET COUNT
  load LOAD_1MIN                 (the machine's load average as a run started)
"""

import json
import random
import statistics
import sys
from collections import defaultdict
from pathlib import Path

SIZES = {"1k": 1024, "100k": 100 * 1024}
TARGET_ORDER = ["direct", "nginx", "nginx-1", "passthrough", "optimizing", "passthrough-pg", "optimizing-pg"]

# Words of an agent's prose, drawn with a fixed seed so that every run sends
# the same bytes.
WORDS = (
    "the request body carries a conversation of an agent with its model and each turn adds a message "
    "read the file then change the function so that it returns the parsed value and run the tests again "
    "when a test fails look at the traceback first and check which input made the parser stop early"
).split()


def body(size: int, stream: bool) -> bytes:
    rng = random.Random(size * 2 + int(stream))
    head = {
        "model": "claude-sonnet-4-5",
        "max_tokens": 1024,
        "stream": stream,
        "system": "You are a careful coding agent.",
        "messages": [{"role": "user", "content": ""}],
    }
    empty = len(json.dumps(head, separators=(",", ":")).encode())
    need = max(0, size - empty)
    words = []
    length = 0
    while length < need + 1:
        word = rng.choice(WORDS)
        words.append(word)
        length += len(word) + 1
    text = " ".join(words)[:need]
    head["messages"][0]["content"] = text
    data = json.dumps(head, separators=(",", ":")).encode()
    assert len(data) == size, (len(data), size)
    return data


def write_bodies(folder: str) -> None:
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    for name, size in SIZES.items():
        for reply in ("json", "sse"):
            (out / f"{name}-{reply}.json").write_bytes(body(size, reply == "sse"))


def ms(us: float) -> str:
    return f"{us / 1000:.2f}"


def rate(count: int, duration_us: int) -> float:
    return count / (duration_us / 1e6) if duration_us else 0.0


def report(path: str) -> None:
    runs = defaultdict(list)  # (target, reply, size, conns) -> [(rps, p50, p99, errors, upstream)]
    slices = defaultdict(list)
    samples = defaultdict(dict)
    pending = {}
    loads = []  # the machine's 1-minute load average at each measured run
    for line in Path(path).read_text().splitlines():
        f = line.split("\t")
        if f[0] == "run":
            _, _, target, reply, size, conns, count, duration, p50, p99, status, socket, upstream = f
            runs[(target, reply, size, int(conns))].append(
                (rate(int(count), int(duration)), float(p50), float(p99), int(status) + int(socket), upstream))
        elif f[0] == "slice":
            _, index, target, count, duration, p50, p99, status, socket = f
            slices[target].append((int(index), rate(int(count), int(duration)), float(p50), float(p99),
                                   int(status) + int(socket)))
        elif f[0] == "sample":
            samples[f[1]][f[2]] = (int(f[3]), int(f[4]), int(f[5]) if len(f) > 5 else None,
                                   int(f[6]) if len(f) > 6 else None)
        elif f[0] == "pending":
            pending[f[1]] = int(f[2])
        elif f[0] == "load":
            loads.append(float(f[1]))

    def median(values):
        return statistics.median(values) if values else float("nan")

    cells = defaultdict(dict)  # (reply, size, conns) -> target -> (rps, p50, p99, errors, reps, upstream)
    for (target, reply, size, conns), values in runs.items():
        cells[(reply, size, conns)][target] = (
            median([v[0] for v in values]), median([v[1] for v in values]), median([v[2] for v in values]),
            sum(v[3] for v in values), len(values), values[-1][4])
    def place(t):
        plain = t.removesuffix("-base")
        return (TARGET_ORDER.index(plain) if plain in TARGET_ORDER else len(TARGET_ORDER), plain, t != plain)

    targets = sorted({t for c in cells.values() for t in c}, key=place)

    if cells:
        reps = max(v[4] for c in cells.values() for v in c.values())
        print(f"Requests/s and p50/p99 in ms, medians of {reps} run(s) per cell"
              " (errors: non-2xx replies and socket errors, summed over the runs)"
              + (f"; load average {min(loads):.1f}-{max(loads):.1f}, median {median(loads):.1f}, over the runs"
                 if loads else "") + "\n")
        print("| reply | body | conns | " + " | ".join(targets) + " |")
        print("|---|---|---:|" + "---:|" * len(targets))
        for key in sorted(cells, key=lambda k: (k[0], SIZES.get(k[1], 0), k[2])):
            row = []
            for t in targets:
                v = cells[key].get(t)
                if v is None:
                    row.append("")
                    continue
                text = f"{v[0]:,.0f}/s {ms(v[1])}/{ms(v[2])}"
                if v[3]:
                    text += f" ({v[3]} errors)"
                row.append(text)
            print(f"| {key[0]} | {key[1]} | {key[2]} | " + " | ".join(row) + " |")

        print("\nBody bytes the upstream received per request (the body sent: "
              + ", ".join(f"{k} = {v}" for k, v in SIZES.items()) + ")\n")
        for key in sorted(cells, key=lambda k: (k[0], SIZES.get(k[1], 0), k[2])):
            if key[2] != 1:
                continue
            print(f"- {key[0]} {key[1]}: " + ", ".join(f"{t} {cells[key][t][5]}" for t in targets if t in cells[key]))

        print("\nAgainst the targets\n")
        for reply in sorted({k[0] for k in cells}):
            for pt in [t for t in targets if t.startswith("passthrough")]:
                c = cells.get((reply, "1k", 64), {})
                for reference, bound in (("nginx-1", 0.2), ("nginx", None)):
                    if reference in c and pt in c and c[reference][0]:
                        ratio = c[pt][0] / c[reference][0]
                        verdict = "" if bound is None or "-pg" in pt else \
                            f" (target >= {bound}: {'met' if ratio >= bound else 'not met'})"
                        print(f"- {reply}, 1k, 64 connections: {pt} / {reference} = {ratio:.3f}{verdict}")
            for size, bound in (("1k", 0.5), ("100k", None)):
                c = cells.get((reply, size, 1), {})
                for t in [t for t in targets if t not in ("direct",)]:
                    if "direct" in c and t in c:
                        added = (c[t][1] - c["direct"][1]) / 1000
                        verdict = "" if bound is None or not t.startswith("passthrough") or "-pg" in t else \
                            f" (target <= {bound} ms: {'met' if added <= bound else 'not met'})"
                        print(f"- {reply}, {size}, 1 connection: {t} adds {added:.2f} ms at p50{verdict}")
            for size in SIZES:
                for conns in (1, 64):
                    c = cells.get((reply, size, conns), {})
                    for suffix in ("", "-pg"):
                        o, p = "optimizing" + suffix, "passthrough" + suffix
                        if o in c and p in c and c[o][0]:
                            ratio = c[p][0] / c[o][0]
                            print(f"- {reply}, {size}, {conns} connection(s): {o} takes {ratio:.2f}x the time of {p}"
                                  f" per request (passthrough rate / optimizing rate; target <= 1.2:"
                                  f" {'met' if ratio <= 1.2 else 'not met'})")

        pairs = [(t + "-base", t) for t in targets if t + "-base" in targets]
        if pairs:
            print("\nAgainst the baseline build (same run): rate after / before, p50 after - before\n")
            for key in sorted(cells, key=lambda k: (k[0], SIZES.get(k[1], 0), k[2])):
                c = cells[key]
                parts = [f"{t} {c[t][0] / c[b][0]:.2f}x, {(c[t][1] - c[b][1]) / 1000:+.2f} ms"
                         for b, t in pairs if b in c and t in c and c[b][0]]
                if parts:
                    print(f"- {key[0]} {key[1]} {key[2]}: " + "; ".join(parts))

    for target, values in slices.items():
        values.sort()
        print(f"\nSustained run, {target}: requests/s per 10 s slice\n")
        print("| slice | requests/s | p50 ms | p99 ms | errors |")
        print("|---:|---:|---:|---:|---:|")
        for index, r, p50, p99, errors in values:
            print(f"| {index} | {r:,.0f} | {ms(p50)} | {ms(p99)} | {errors} |")
        if len(values) >= 2 and values[0][1]:
            change = values[-1][1] / values[0][1] - 1
            print(f"\nLast slice against the first: {change:+.1%}"
                  f" (target within 10 %: {'met' if abs(change) <= 0.10 else 'not met'})")

    if samples:
        print("\nResident memory and open descriptors of each proxy (start: after its warm-up and a pause;"
              " peak: the most it held, its warm-up included; after idle: after its last run and the same"
              " pause). Anonymous: the part of the resident memory that is the process's own (heaps,"
              " stacks), without the pages of its program and libraries, which the kernel drops and reads"
              " again as memory runs short\n")
        print("| proxy | RSS start | RSS peak | RSS after idle | change | anonymous start | anonymous after idle"
              " | change | fds start | fds end | pending rows at end |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")

        def change_of(before, after):
            return f"{after / before - 1:+.1%}" if before else ""

        for target, phases in samples.items():
            if "start" not in phases or "end" not in phases:
                continue
            (r0, f0, a0, _), (r1, f1, a1, peak) = phases["start"], phases["end"]
            left = pending.get(target, "")
            anonymous = (f"{a0 / 1024:.1f} MB | {a1 / 1024:.1f} MB | {change_of(a0, a1)}" if a0 is not None
                         and a1 is not None else " | | ")
            peak_text = f"{peak / 1024:.1f} MB" if peak is not None else ""
            print(f"| {target} | {r0 / 1024:.1f} MB | {peak_text} | {r1 / 1024:.1f} MB | {change_of(r0, r1)}"
                  f" | {anonymous} | {f0} | {f1} | {left} |")


def main(argv):
    if len(argv) == 3 and argv[1] == "bodies":
        write_bodies(argv[2])
    elif len(argv) == 3 and argv[1] == "report":
        report(argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
