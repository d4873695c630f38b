#!/usr/bin/env python3
"""Peak resident memory and time of `pelmora benchmark` over one generated
session of each size asked for.

    python3 bench/replay_memory.py PELMORA [--agent claude|codex] [--sizes 3,30] [--runs 3]
                                   [--client-window BYTES] [--history COUNT]

PELMORA is the desktop executable of a release build (build-rel/pelmora).
For each size (megabytes) the script writes one session: a Claude Code
transcript (a prompt, then per request an answer with a tool call, its
usage figures, and the tool's result of 5 to 25 KB; a new prompt after a
pause every twelfth request; the client's own compaction when its history
nears its window) or, with `--agent codex`, a Codex rollout of the same
conversation (turn context, response items, a token count per request, the
client's own compaction with its replacement history). It lies in a scratch
CLAUDE_CONFIG_DIR or CODEX_HOME with no session of the other agent, and
`pelmora benchmark --all --json` runs over it `--runs` times, alternating
with a run over a session of a few requests (the program's own resident
floor). The script prints, per size, the median peak resident set (the
child's ru_maxrss from getrusage), that less the floor's, both against the
session file's bytes, and the median wall time. `--history COUNT` then
times the command over a large history: COUNT sessions of each agent of the
largest size, side by side (the command replays the 5 longest of each).
"""

import argparse
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LINES = [
    "    def settle(self, invoice, amount):\n",
    "        ledger = self._ledgers[invoice.account_id]\n",
    '2026-03-07T10:00:01Z INFO billing worker=7 settled invoice="in_1742" in 12 ms\n',
    "  const totals = await fetch(`${base}/api/invoices?page=${page}`);\n",
    '\t\tif err != nil { return fmt.Errorf("read %s: %w", path, err) }\n',
    "FAILED tests/test_billing.py::test_refund_rounding - AssertionError: 10.005 != 10.01\n",
]
# Claude Code compacts its own history near its window: about 160,000
# tokens, some 600 KB of messages.
CLIENT_WINDOW_BYTES = 600_000


def output(rng, size, turn):
    # Each line also names things of its own (a request id, a source place,
    # an address), as logs and listings do: the terms the replay's evidence
    # look-ahead collects grow with them.
    parts = [f"# output of step {turn}\n"]
    length = len(parts[0])
    while length < size:
        line = rng.choice(LINES).rstrip("\n")
        if rng.random() < 0.1:
            line = f"line {rng.randrange(100000)} of src/billing/module_{turn}.py"
        line += (f"  # req_{rng.randrange(10**9):09d} handler_{rng.randrange(10**6)}.{rng.choice(['py', 'go', 'ts'])}:"
                 f"{rng.randrange(2000)} 0x{rng.randrange(16**8):08x}\n")
        parts.append(line)
        length += len(line)
    return "".join(parts)


def transcript(path, megabytes, seed=83, window=CLIENT_WINDOW_BYTES):
    rng = random.Random(seed)
    target = int(megabytes * 1_000_000)
    t = 1_767_000_000.0
    written = 0
    history = 0
    total = 20_000
    turn = 0

    def stamp(seconds):
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + f".{int(seconds * 1000) % 1000:03d}Z"

    with open(path, "w", encoding="utf-8") as out:
        def line(record):
            nonlocal written
            text = json.dumps(record, separators=(",", ":")) + "\n"
            out.write(text)
            written += len(text.encode("utf-8"))
            return len(text)

        history += line({"type": "user", "timestamp": stamp(t), "uuid": "u0", "sessionId": "s1", "cwd": "/srv/app",
                         "message": {"role": "user", "content": "Fix the rounding of refunds in billing."}})
        while written < target:
            turn += 1
            if turn % 12 == 0:
                t += rng.choice([40, 420, 95, 1500, 30, 700])
                history += line({"type": "user", "timestamp": stamp(t), "uuid": f"p{turn}", "sessionId": "s1",
                                 "cwd": "/srv/app",
                                 "message": {"role": "user", "content": f"Now check part {turn // 12} of the refund path."}})
            else:
                t += 8 + rng.randrange(30)
            if window and history > window:
                # The client's own compaction: a boundary, then its summary.
                line({"type": "system", "subtype": "compact_boundary", "timestamp": stamp(t), "uuid": f"b{turn}"})
                history = line({"type": "user", "timestamp": stamp(t), "uuid": f"c{turn}", "sessionId": "s1",
                                "cwd": "/srv/app",
                                "message": {"role": "user", "content": "Summary of the work so far:\n" + output(rng, 3000, -turn)}})
                total = 20_000 + history // 4
            new = 200
            tool_id = f"toolu_{turn:06d}"
            history += line({"type": "assistant", "timestamp": stamp(t), "uuid": f"a{turn}", "sessionId": "s1",
                             "cwd": "/srv/app",
                             "message": {"id": f"msg_{turn:06d}", "role": "assistant", "model": "claude-sonnet-4-6",
                                         "content": [{"type": "text", "text": f"Looking at step {turn}."},
                                                     {"type": "tool_use", "id": tool_id, "name": "Read",
                                                      "input": {"file_path": f"src/billing/module_{turn}.py"}}],
                                         "usage": {"input_tokens": 3, "cache_read_input_tokens": total,
                                                   "cache_creation_input_tokens": new,
                                                   "cache_creation": {"ephemeral_5m_input_tokens": new,
                                                                      "ephemeral_1h_input_tokens": 0},
                                                   "output_tokens": 60}}})
            result = output(rng, 5_000 + rng.randrange(20_000), turn)
            history += line({"type": "user", "timestamp": stamp(t + 2), "uuid": f"r{turn}", "sessionId": "s1",
                             "cwd": "/srv/app",
                             "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": tool_id,
                                                                      "content": result}]}})
            total += new + len(result) // 4
    return written, turn


def rollout(path, megabytes, seed=83, window=CLIENT_WINDOW_BYTES):
    """The same conversation as `transcript`, as Codex writes its rollout."""
    rng = random.Random(seed)
    target = int(megabytes * 1_000_000)
    t = 1_767_000_000.0
    written = 0
    history = 0
    total = 12_000
    turn = 0

    def stamp(seconds):
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + f".{int(seconds * 1000) % 1000:03d}Z"

    def user(text):
        return {"type": "message", "role": "user", "content": [{"type": "input_text", "text": text}]}

    with open(path, "w", encoding="utf-8") as out:
        def line(kind, payload):
            nonlocal written
            text = json.dumps({"timestamp": stamp(t), "type": kind, "payload": payload}, separators=(",", ":")) + "\n"
            out.write(text)
            written += len(text.encode("utf-8"))
            return len(text)

        line("session_meta", {"id": "0199a1b2-83aa-7c3d-9e4f-5a6b7c8d9e0f", "timestamp": stamp(t), "cwd": "/srv/app",
                              "originator": "codex_cli_rs", "cli_version": "0.177.3"})
        line("turn_context", {"cwd": "/srv/app", "approval_policy": "on-request", "model": "gpt-5-codex"})
        first = user("Fix the rounding of refunds in billing.")
        history += line("response_item", first)
        while written < target:
            turn += 1
            if turn % 12 == 0:
                t += rng.choice([40, 420, 95, 1500, 30, 700])
                line("turn_context", {"cwd": "/srv/app", "approval_policy": "on-request", "model": "gpt-5-codex"})
                history += line("response_item", user(f"Now check part {turn // 12} of the refund path."))
            else:
                t += 8 + rng.randrange(30)
            if window and history > window:
                # The client's own compaction: the history replaced by the
                # human's first prompt and a summary.
                summary = user("Summary of the work so far:\n" + output(rng, 3000, -turn))
                history = line("compacted", {"message": summary["content"][0]["text"],
                                             "replacement_history": [first, summary]})
                total = 12_000 + history // 4
            call_id = f"call_{turn:06d}"
            arguments = json.dumps({"command": ["bash", "-lc", f"sed -n 1,400p src/billing/module_{turn}.py"]})
            history += line("response_item", {"type": "function_call", "name": "shell", "arguments": arguments,
                                              "call_id": call_id})
            new = 200
            usage = {"input_tokens": total, "cached_input_tokens": max(0, total - new), "output_tokens": 60,
                     "reasoning_output_tokens": 0, "total_tokens": total + 60}
            line("event_msg", {"type": "token_count", "info": {"total_token_usage": usage, "last_token_usage": usage,
                                                               "model_context_window": 272_000}})
            result = output(rng, 5_000 + rng.randrange(20_000), turn)
            t += 2
            history += line("response_item", {"type": "function_call_output", "call_id": call_id, "output": result})
            total += new + len(result) // 4
    return written, turn


def run(pelmora, config, codex_home, home):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "CLAUDE_CONFIG_DIR": config,
           "CODEX_HOME": codex_home, "PELMORA_HOME": os.path.join(home, "pelmora"),
           "TMPDIR": os.path.join(home, "tmp")}
    os.makedirs(env["TMPDIR"], exist_ok=True)
    start = time.monotonic()
    child = subprocess.Popen([pelmora, "benchmark", "--all", "--json"], env=env, cwd=home,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    seconds = time.monotonic() - start
    if child.returncode != 0:
        sys.exit(f"pelmora benchmark failed ({child.returncode}): {err.decode(errors='replace')[-2000:]}")
    return seconds, out


def peak_of_children():
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss  # KB, the largest child so far


def measured(pelmora, homes, home):
    # ru_maxrss of RUSAGE_CHILDREN is the largest of all children waited
    # for, so each run goes through a fresh helper process.
    helper = [sys.executable, __file__, "--one", pelmora, homes[0], homes[1], home]
    text = subprocess.run(helper, check=True, capture_output=True, text=True).stdout
    seconds, kb = text.split()
    return float(seconds), int(kb)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--one":
        seconds, _ = run(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
        print(f"{seconds:.3f} {peak_of_children()}")
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pelmora")
    parser.add_argument("--agent", choices=["claude", "codex"], default="claude")
    parser.add_argument("--sizes", default="3,30")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--client-window", type=int, default=CLIENT_WINDOW_BYTES,
                        help="bytes of history at which the client compacts on its own (0: never)")
    parser.add_argument("--history", type=int, default=0,
                        help="then time a run over COUNT sessions of each agent of the largest size")
    args = parser.parse_args()
    pelmora = os.path.abspath(args.pelmora)
    scratch = tempfile.mkdtemp(prefix="pelmora-replay-memory-")
    try:
        def folder(name, megabytes):
            config = os.path.join(scratch, name, "claude")
            codex_home = os.path.join(scratch, name, "codex")
            home = os.path.join(scratch, name, "home")
            os.makedirs(home)
            if args.agent == "codex":
                day = os.path.join(codex_home, "sessions", "2026", "01", "01")
                os.makedirs(day)
                os.makedirs(os.path.join(config, "projects"))
                size, turns = rollout(os.path.join(day, "rollout-2026-01-01T00-00-00-0199a1b2-83aa-7c3d-9e4f-5a6b7c8d9e0f.jsonl"),
                                      megabytes, window=args.client_window)
            else:
                project = os.path.join(config, "projects", "-srv-app")
                os.makedirs(project)
                os.makedirs(codex_home)
                size, turns = transcript(os.path.join(project, "6f1c0f2e-1d1b-4a53-9d52-1f1e2a3b4c5d.jsonl"), megabytes,
                                         window=args.client_window)
            return (config, codex_home), home, size, turns

        floor_config, floor_home, _, _ = folder("floor", 0.05)
        print("| transcript | requests | peak RSS (median) | peak less the floor | per transcript byte | wall time (median) |")
        print("|---|---|---|---|---|---|")
        for text in args.sizes.split(","):
            megabytes = float(text)
            config, home, size, turns = folder(f"s{text}", megabytes)
            peaks, floors, times = [], [], []
            for _ in range(args.runs):
                seconds, kb = measured(pelmora, config, home)
                peaks.append(kb)
                times.append(seconds)
                floors.append(measured(pelmora, floor_config, floor_home)[1])
            peak = statistics.median(peaks)
            floor = statistics.median(floors)
            print(f"| {size / 1e6:.1f} MB | {min(turns, 2000)} | {peak / 1024:.0f} MB ({peak * 1024 / size:.2f}x) | "
                  f"{(peak - floor) / 1024:.0f} MB (floor {floor / 1024:.0f} MB) | {(peak - floor) * 1024 / size:.2f}x | "
                  f"{statistics.median(times):.1f} s |", flush=True)
        if args.history:
            largest = max(float(text) for text in args.sizes.split(","))
            config = os.path.join(scratch, "history", "claude")
            codex_home = os.path.join(scratch, "history", "codex")
            home = os.path.join(scratch, "history", "home")
            day = os.path.join(codex_home, "sessions", "2026", "01", "01")
            project = os.path.join(config, "projects", "-srv-app")
            for folder_name in (home, day, project):
                os.makedirs(folder_name)
            size = 0
            for n in range(args.history):
                size += transcript(os.path.join(project, f"6f1c0f2e-1d1b-4a53-9d52-1f1e2a3b4c{n:02d}.jsonl"), largest,
                                   seed=83 + n, window=args.client_window)[0]
                size += rollout(os.path.join(day, f"rollout-2026-01-01T00-00-{n:02d}-0199a1b2-83aa-7c3d-9e4f-5a6b7c8d9e{n:02d}.jsonl"),
                                largest, seed=83 + n, window=args.client_window)[0]
            times, peaks = [], []
            for _ in range(args.runs):
                seconds, kb = measured(pelmora, (config, codex_home), home)
                times.append(seconds)
                peaks.append(kb)
            print(f"\nhistory: {args.history} Claude Code and {args.history} Codex sessions of {largest:g} MB "
                  f"({size / 1e6:.0f} MB): {statistics.median(times):.1f} s (median of {args.runs}), "
                  f"peak RSS {statistics.median(peaks) / 1024:.0f} MB", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
