#!/usr/bin/env python3.12
"""Writes goldens.json beside this script: reference values of the evaluation
statistics and reports of random paired evidence, computed with CPython 3.12
(its json, math, random and decimal modules). Run once; the C++ tests read
the committed output. The log-gamma function is the C library's (the one the
evaluation calls) rather than CPython's own approximation, whose last bits
differ; the logarithms and exponentials are the C library's in both.

    python3.12 tests/brindlecoast/service/eval_gate/make_goldens.py
"""

import ctypes
import decimal
import ctypes.util
import hashlib
import json
import math
import os
import random

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.lgamma.restype = ctypes.c_double
_libm.lgamma.argtypes = [ctypes.c_double]


def lgamma(x):
    return _libm.lgamma(x)


LIMITATION = ("Statistical gates rely on independently sampled source clusters, complete costs and trustworthy "
              "graders. A PASS is not universal superiority or production certification.")


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=True)


def fingerprint(value):
    return hashlib.sha256(canonical(value).encode("ascii")).hexdigest()


def percentile(values, q):
    ordered = sorted(values)
    index = min(max(math.ceil(q * len(ordered)) - 1, 0), len(ordered) - 1)
    return ordered[index]


def loss_upper(losses, n, alpha=0.05):
    if losses == n:
        return 1.0
    if losses == 0:
        return 1.0 - alpha ** (1.0 / n)
    coefficients = [lgamma(n + 1) - lgamma(k + 1) - lgamma(n - k + 1) for k in range(losses + 1)]
    low, high = losses / n, 1.0
    for _ in range(65):
        p = (low + high) / 2
        terms = [coefficients[k] + k * math.log(p) + (n - k) * math.log1p(-p) for k in range(losses + 1)]
        largest = max(terms)
        total, compensation = 0.0, 0.0
        for t in terms:
            x = math.exp(t - largest)
            s = total + x
            compensation += (total - s) + x if abs(total) >= abs(x) else (x - s) + total
            total = s
        if compensation and math.isfinite(compensation):
            total += compensation
        cdf = math.exp(largest) * total
        if cdf > alpha:
            low = p
        else:
            high = p
    return high


def loss_upper_exact(losses, n, alpha):
    """The exact bound to far below binary64's resolution: the p at which the
    binomial probability of at most `losses` losses equals alpha, found by
    bisection on 60-digit decimal terms."""
    with decimal.localcontext() as context:
        context.prec = 60
        alpha = decimal.Decimal(alpha)
        low, high = decimal.Decimal(losses) / n, decimal.Decimal(1)
        for _ in range(220):
            p = (low + high) / 2
            term = (1 - p) ** n
            cdf = term
            for k in range(losses):
                term = term * (n - k) / (k + 1) * p / (1 - p)
                cdf += term
            if cdf > alpha:
                low = p
            else:
                high = p
        return float(high)


def savings(samples):
    cc = sum(s[0] for s in samples)
    cs = sum(s[1] for s in samples)
    bc = sum(s[2] for s in samples)
    bs = sum(s[3] for s in samples)
    if cs == 0 or bs == 0 or bc == 0:
        return None
    return 1 - (cc / cs) / (bc / bs)


def evaluate(protocol, manifest, rows):
    """The reference of a version-1 evaluation over evidence known to be valid."""
    candidate, baseline = protocol["candidate"], protocol["baseline"]
    tasks = {t["id"]: t for t in manifest["tasks"]}
    paired = {}
    for row in rows:
        copy = dict(row)
        copy["total_cost"] = sum(row["cost_microusd"].values())
        paired[(row["task_id"], row["arm"])] = copy
    clusters = {}
    for task_id, task in tasks.items():
        clusters.setdefault(task["cluster"], []).append((paired[(task_id, candidate)], paired[(task_id, baseline)]))
    samples, regressions = [], 0
    for pairs in clusters.values():
        n = len(pairs)
        samples.append((sum(c["total_cost"] for c, _ in pairs) / n, sum(c["success"] for c, _ in pairs) / n,
                        sum(b["total_cost"] for _, b in pairs) / n, sum(b["success"] for _, b in pairs) / n))
        regressions += any((not c["success"]) and b["success"] for c, b in pairs)
    m = len(samples)
    point = savings(samples)
    rng = random.Random(protocol["bootstrap_seed"])
    distribution = [savings([samples[rng._randbelow(m)] for _ in range(m)]) for _ in range(protocol["bootstrap_draws"])]
    interval = None if any(d is None for d in distribution) else [percentile(distribution, 0.025),
                                                                  percentile(distribution, 0.975)]
    quality = -loss_upper(regressions, m)
    delta = sum(s[1] - s[3] for s in samples) / m
    candidate_rows = [r for (t, a), r in paired.items() if a == candidate]
    baseline_rows = [r for (t, a), r in paired.items() if a == baseline]
    cp95 = percentile([r["latency_ms"] for r in candidate_rows], 0.95)
    bp95 = percentile([r["latency_ms"] for r in baseline_rows], 0.95)
    op95 = percentile([r["optimizer_ms"] for r in candidate_rows], 0.95)
    critical = sum(1 for r in candidate_rows if r["critical_failure"])
    gates = {
        "independent_holdout": manifest.get("split") == "sealed_holdout" and manifest.get("independent_sources") is True,
        "minimum_clusters": m >= protocol["minimum_clusters"],
        "minimum_tasks": len(tasks) >= protocol["minimum_tasks"],
        "quality_noninferiority": quality >= -protocol["quality_margin"],
        "no_observed_critical_failures": critical == 0,
        "net_cost_target": point is not None and point >= protocol["net_savings_target"],
        "positive_cost_confidence_bound": interval is not None and interval[0] > 0,
        "end_to_end_latency": cp95 / bp95 <= protocol["latency_ratio_limit"],
        "optimizer_latency": op95 <= protocol["optimizer_p95_ms_limit"],
    }
    return {
        "schema_version": protocol["schema_version"],
        "matched_contracts_verified": protocol["schema_version"] == 2,
        "decision": "PASS" if all(gates.values()) else "NOT_ESTABLISHED",
        "candidate": candidate, "baseline": baseline,
        "protocol_sha256": fingerprint(protocol), "manifest_sha256": fingerprint(manifest),
        "tasks": len(tasks), "clusters": m, "weighting": "equal_source_cluster", "gates": gates,
        "net_cost_saving": point, "net_cost_saving_95pct_cluster_bootstrap": interval,
        "quality_delta": delta, "quality_lower_95pct_conservative": quality,
        "regression_clusters": regressions, "critical_failures": critical,
        "candidate_p95_ms": cp95, "baseline_p95_ms": bp95, "optimizer_p95_ms": op95,
        "all_attempts": sum(r["attempts"] for r in rows), "limitation": LIMITATION,
    }


def report_text(report):
    return json.dumps(report, indent=2, ensure_ascii=True, allow_nan=True) + "\n"


def random_evidence(rng, index):
    clusters = rng.randint(1, 9)
    tasks = []
    for c in range(clusters):
        for t in range(rng.randint(1, 4)):
            tasks.append({"id": f"t{c}-{t}" if rng.random() < 0.7 else len(tasks) + 1000 * index,
                          "cluster": f"c{c}\u00e9" if c % 3 == 0 else f"c{c}", "sha256": f"{len(tasks):064x}"})
    rng.shuffle(tasks)
    manifest = {"schema_version": 1, "tasks": tasks}
    if rng.random() < 0.6:
        manifest["split"] = "sealed_holdout"
        manifest["independent_sources"] = rng.random() < 0.8

    def cost():
        return rng.randint(0, 500) if rng.random() < 0.6 else round(rng.uniform(0, 300), rng.randint(0, 6))

    rows = []
    success_rate = rng.choice([0.0, 0.5, 0.9, 1.0])
    for task in tasks:
        for arm in ("cand", "base"):
            row = {"task_id": task["id"], "arm": arm, "fixture_sha256": task["sha256"], "cluster": task["cluster"],
                   "cost_complete": True, "success": rng.random() < (success_rate if arm == "cand" else 0.8),
                   "critical_failure": rng.random() < 0.05, "attempts": rng.randint(1, 3),
                   "cost_microusd": {"provider_all_attempts": cost(), "gateway_fee": cost(), "deployment": cost()},
                   "latency_ms": rng.choice([rng.randint(1, 900), rng.uniform(0.5, 900)])}
            if arm == "cand" or rng.random() < 0.5:
                row["optimizer_ms"] = rng.choice([rng.randint(0, 60), rng.uniform(0, 60)])
            rows.append(row)
    rng.shuffle(rows)
    seed = rng.choice([rng.randint(0, 2**32 - 1), rng.randint(-2**80, 2**80), f"seed-{index}-\u00e9", 0, True])
    protocol = {"schema_version": 1, "manifest_sha256": fingerprint(manifest),
                "quality_margin": rng.choice([0, 0.01, 0.005]), "net_savings_target": rng.choice([0.15, 0.2, 1]),
                "latency_ratio_limit": rng.choice([1, 1.05, 1.1]), "optimizer_p95_ms_limit": rng.choice([1, 25, 50]),
                "minimum_clusters": rng.randint(1, 10), "minimum_tasks": rng.randint(1, 20),
                "candidate": "cand", "baseline": "base", "bootstrap_draws": rng.choice([1000, 1500]),
                "bootstrap_seed": seed}
    return protocol, manifest, rows


def main():
    values = [
        {"b": 1, "a": [1.0, True]}, "\u00e9", "\U0001F600 \x7f\x00\t\n\"\\", [1, 1.0, -0.0, 0.0, 1e-05, 0.0001],
        [1e16, 1e15, 1.5e300, 2.5e-300, 123456789.125, -7], [float("nan"), float("inf"), float("-inf")],
        {"\u00e9": 1, "z": None, "A": False, "": {}, "\U0001F600": [], "\ud800x": "\udfff"}, 12345678901234567890123,
    ]
    fingerprints = [{"value": canonical(v), "canonical": canonical(v), "sha256": fingerprint(v)} for v in values]
    bounds = [[l, n, a, loss_upper(l, n, a)] for l, n, a in
              [(1, 10, 0.05), (3, 20, 0.05), (5, 10, 0.05), (9, 10, 0.05), (2, 30, 0.05), (1, 10, 0.1),
               (0, 10, 0.05), (0, 1, 0.05), (10, 10, 0.05), (0, 0, 0.05), (0, 299, 0.05), (0, 298, 0.05),
               (17, 5000, 0.05), (250, 5000, 0.05), (4999, 5000, 0.05), (1, 2, 0.05)]]
    references = [[l, n, a, loss_upper_exact(l, n, a)] for l, n, a in
                  [(1, 10, 0.05), (3, 20, 0.05), (5, 10, 0.05), (9, 10, 0.05), (2, 30, 0.05), (1, 10, 0.1),
                   (1, 2, 0.05), (40, 1000, 0.05), (17, 5000, 0.05), (250, 5000, 0.05), (2500, 5000, 0.05),
                   (4990, 5000, 0.05)]]
    twister = []
    for seed in [0, 1, 42, 2**32 - 1, 2**32, -5, 2**100 + 7, "", "seed", "\u00e9\U0001F600", True, False]:
        rng = random.Random(seed)
        outputs = [rng.getrandbits(32) for _ in range(5)]
        rng = random.Random(seed)
        below = [rng._randbelow(m) for m in [1, 2, 3, 5, 299, 1000, 2**31 + 1] for _ in range(3)]
        twister.append({"seed": seed, "outputs": outputs, "below": below})
    rng = random.Random(20261220)
    reports = []
    for i in range(100):
        protocol, manifest, rows = random_evidence(rng, i)
        reports.append({"protocol": protocol, "manifest": manifest, "observations": rows,
                        "report": report_text(evaluate(protocol, manifest, rows))})
    out = {"fingerprints": fingerprints, "loss_upper": bounds, "loss_upper_exact": references, "twister": twister, "reports": reports}
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "goldens.json")
    with open(path, "w", encoding="ascii") as f:
        json.dump(out, f, ensure_ascii=True, allow_nan=True)
        f.write("\n")


if __name__ == "__main__":
    main()
