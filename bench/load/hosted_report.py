#!/usr/bin/env python3
"""Tables of a run of bench/load/hosted.sh.

  hosted_report.py RESULTS

The results file holds one record per line, fields separated by tabs:
  drive LABEL ROUTE PROCESSES CLIENTS REQUESTS DURATION_US P50_US P99_US ERRORS REFUSED
  promo LABEL GROUP PHASE REQUESTS DURATION_US P50_US P99_US ERRORS
  promotions LABEL COUNT PASSED WALL_MS
  limit RPM TENANT ROWS SPAN_S
  load STEP LOAD1 LOAD5 LOAD15
"""

import statistics
import sys
from collections import defaultdict
from pathlib import Path

TARGET_MS = 25.0


def median(values):
    return statistics.median(values) if values else float("nan")


def report(path):
    drives = defaultdict(list)  # (label, route, processes, clients) -> [(rate, p50, p99, errors, refused)]
    promos = defaultdict(list)  # (label, group, phase) -> [(p50, p99, errors)]
    moves = defaultdict(list)   # label -> [(count, passed, wall_ms)]
    limits = []
    loads = []
    for line in Path(path).read_text().splitlines():
        f = line.split("\t")
        if f[0] == "drive":
            _, label, route, procs, clients, count, duration, p50, p99, errors, refused = f
            drives[(label, route, int(procs), int(clients))].append(
                (int(count) / (int(duration) / 1e6), float(p50) / 1000, float(p99) / 1000, int(errors), int(refused)))
        elif f[0] == "promo":
            _, label, group, phase, count, duration, p50, p99, errors = f
            promos[(label, group, phase)].append((float(p50) / 1000, float(p99) / 1000, int(errors)))
        elif f[0] == "promotions":
            moves[f[1]].append((int(f[2]), int(f[3]), float(f[4])))
        elif f[0] == "limit":
            limits.append((int(f[1]), f[2], int(f[3]), f[4]))
        elif f[0] == "load":
            loads.append((f[1], " ".join(f[2:])))

    if loads:
        print("Load average (1, 5, 15 min) after each step: " + "; ".join(f"{s}: {v}" for s, v in loads) + "\n")

    routes = {k: v for k, v in drives.items() if not k[0].startswith(("processes-", "limit"))}
    if routes:
        reps = max(len(v) for v in routes.values())
        print(f"Routes: requests/s, p50 and p99 in ms, medians of {reps} run(s) per cell\n")
        print("| target | route | clients | requests/s | p50 ms | p99 ms | errors |")
        print("|---|---|---:|---:|---:|---:|---:|")
        for key in sorted(routes, key=lambda k: (k[1], k[3], k[0])):
            v = routes[key]
            print(f"| {key[0]} | {key[1]} | {key[3]} | {median([x[0] for x in v]):,.0f} | "
                  f"{median([x[1] for x in v]):.2f} | {median([x[2] for x in v]):.2f} | "
                  f"{sum(x[3] + x[4] for x in v)} |")
        print("\nAgainst the target (p99 <= 25 ms at 64 clients)\n")
        for key in sorted(routes, key=lambda k: (k[1], k[0])):
            if key[3] != 64 or key[0].endswith("-base"):
                continue
            p99 = median([x[2] for x in routes[key]])
            print(f"- {key[0]} {key[1]}: p99 {p99:.2f} ms ({'met' if p99 <= TARGET_MS else 'not met'})")

    if promos:
        reps = max(len(v) for v in promos.values())
        print(f"\nAdmission (\"identity\", 4 clients per tenant) idle and while 20 promotions run,"
              f" medians of {reps} run(s)\n")
        print("| target | tenant | idle p50 | idle p99 | busy p50 | busy p99 | busy / idle p99 | bound | errors |")
        print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
        for label in sorted({k[0] for k in promos}):
            for group, bound in (("same", 3.0), ("other", 2.0)):
                idle, busy = promos.get((label, group, "idle"), []), promos.get((label, group, "promotions"), [])
                if not idle or not busy:
                    continue
                ratios = [b[1] / i[1] for i, b in zip(idle, busy) if i[1]]
                ratio = median(ratios)
                print(f"| {label} | {group} | {median([x[0] for x in idle]):.2f} | {median([x[1] for x in idle]):.2f} | "
                      f"{median([x[0] for x in busy]):.2f} | {median([x[1] for x in busy]):.2f} | {ratio:.2f} | "
                      f"<= {bound:g} ({'met' if ratio <= bound else 'not met'}) | "
                      f"{sum(x[2] for x in idle + busy)} |")
        for label, v in sorted(moves.items()):
            print(f"- {label}: promotions passed {sum(x[1] for x in v)} of {sum(x[0] for x in v)};"
                  f" 20 took {median([x[2] for x in v]) / 1000:.2f} s (median)")

    scale = {k: v for k, v in drives.items() if k[0].startswith("processes-")}
    if scale:
        reps = max(len(v) for v in scale.values())
        print(f"\nScale-out on one PostgreSQL: \"identity\", 16 tenants, 64 clients spread over the processes,"
              f" medians of {reps} run(s)\n")
        print("| processes | requests/s | p50 ms | p99 ms | errors | rate / 1 process |")
        print("|---:|---:|---:|---:|---:|---:|")
        one = None
        for key in sorted(scale, key=lambda k: k[2]):
            v = scale[key]
            r = median([x[0] for x in v])
            if key[2] == 1:
                one = r
            print(f"| {key[2]} | {r:,.0f} | {median([x[1] for x in v]):.2f} | {median([x[2] for x in v]):.2f} | "
                  f"{sum(x[3] + x[4] for x in v)} | {r / one if one else float('nan'):.2f} |")
        four = [k for k in scale if k[2] == 4]
        if one and four:
            ratio = median([x[0] for x in scale[four[0]]]) / one
            print(f"\n4 processes / 1: {ratio:.2f} (target >= 2.5: {'met' if ratio >= 2.5 else 'not met'})")

    if limits:
        rpm = limits[0][0]
        rows = [x[2] for x in limits]
        over = [x for x in limits if x[2] > rpm]
        drive = drives.get(("limit", "identity", 4, 64), [])
        refused = sum(x[4] for x in drive)
        print(f"\nLimit check: {len(limits)} tenants of {rpm} requests a minute, 4 processes, 5 s: admitted rows per"
              f" tenant {min(rows)} to {max(rows)}, {refused} calls refused with 429;"
              f" {'no limit exceeded' if not over else f'{len(over)} tenants over their limit'}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    report(sys.argv[1])
