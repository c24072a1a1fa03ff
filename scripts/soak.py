#!/usr/bin/env python3
"""The soak's controller: eight worker processes (soak/soak_worker.cpp), two J1939 channels each, on one
shared address table and the virtual bus, with the 32-bit and 64-bit builds mixed when both are given
(odd slots 32-bit; each build has its own virtual bus, so a slot sends to the slots of its own build, while
all share the table). Every few seconds it kills a random worker with SIGKILL and starts a new one in its
slot; slots 0 and 1 live throughout, so that their memory can be watched.

It checks throughout:
  - progress: every worker's count of outcomes, deliveries and claim results moves within PROGRESS_BOUND;
  - the shared table (read with nembra-nodes --local --json): one acting entry per held address, and no
    entry of an ended process left after TABLE_BOUND;
  - what the workers report: corrupted messages, tagged messages without an outcome (lost) or with two;
  - workers that end other than by our kill, or with a failure status;
  - memory: the resident size of the long-lived workers, from a quarter of the run to its end.
Prints a summary table and exits 1 on any violation.

Usage: soak.py MINUTES --bin64 DIR [--bin32 DIR]
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

PROGRESS_BOUND = 60.0   # seconds without progress that count as a deadlock (a loaded machine is slow)
TABLE_BOUND = 10.0      # seconds an ended process's entry may stay in the table
KILL_EVERY = (2.0, 5.0)  # seconds between kills
MEMORY_SLACK_KB = 8192  # growth of a long-lived worker's resident size that is not yet a leak
SLOTS = 8
LONG_LIVED = (0, 1)
FIGURES = ["singles", "broadcasts", "transfers", "acked", "failed", "refused", "received", "received_tp",
           "claims", "claimed", "lost_addresses", "claim_refusals", "corrupted", "lost", "duplicated"]
VIOLATION_FIGURES = ["corrupted", "lost", "duplicated"]


def read_status(path):
    try:
        with open(path) as f:
            line = f.read().strip()
    except OSError:
        return None
    values = {}
    for item in line.split():
        key, _, value = item.partition("=")
        try:
            values[key] = int(value)
        except ValueError:
            pass
    return values if "progress" in values else None


class Worker:
    """One process in a slot."""

    def __init__(self, slot, binary, peers, seconds, status_dir, log, env):
        self.slot = slot
        self.status_path = os.path.join(status_dir, "slot%d.%d.status" % (slot, time.monotonic_ns()))
        self.process = subprocess.Popen(
            [binary, "--slot", str(slot), "--peers", ",".join(map(str, peers)), "--seconds", "%.1f" % seconds,
             "--status", self.status_path], stdout=log, stderr=log, env=env)
        self.started = time.monotonic()
        self.last_progress = -1
        self.progress_at = self.started
        self.stalled = False
        self.killed = False

    def status(self):
        return read_status(self.status_path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("minutes", type=float)
    parser.add_argument("--bin64", required=True)
    parser.add_argument("--bin32")
    args = parser.parse_args()

    duration = args.minutes * 60.0
    run = "nembra_soak_%d" % os.getpid()
    env = dict(os.environ, NEMBRA_SHARED_TABLE=run, TRELIX_VIRTUAL_NAMESPACE=run)
    work = tempfile.mkdtemp(prefix="nembra-soak-", dir=os.environ.get("NEMBRA_SOAK_DIR"))
    log = open(os.path.join(work, "workers.log"), "ab")
    bits = {slot: 32 if args.bin32 and slot % 2 == 1 else 64 for slot in range(SLOTS)}
    binary = {64: os.path.join(args.bin64, "soak_worker")}
    if args.bin32:
        binary[32] = os.path.join(args.bin32, "soak_worker")
    nodes = os.path.join(args.bin64, "nembra-nodes")
    peers = {slot: [p for p in range(SLOTS) if p != slot and bits[p] == bits[slot]] for slot in range(SLOTS)}

    violations = []
    start = time.monotonic()
    end = start + duration

    def violation(text):
        violations.append("%6.1f s  %s" % (time.monotonic() - start, text))
        print("VIOLATION: " + violations[-1], flush=True)

    def launch(slot):
        remaining = max(1.0, end - time.monotonic())
        return Worker(slot, binary[bits[slot]], peers[slot], remaining, work, log, env)

    current = {slot: launch(slot) for slot in range(SLOTS)}
    finished = {slot: [] for slot in range(SLOTS)}  # final statuses of the slot's earlier processes
    kills = 0
    starts = {slot: 1 for slot in range(SLOTS)}
    next_kill = start + random.uniform(*KILL_EVERY)
    next_table = start + 3.0
    ended_entries = {}  # (address, pid) -> first seen
    table_checks = 0
    rss_base = {}
    rss_last = {}
    memory_at = start + max(10.0, duration / 4)

    def retire(slot, worker):
        status = worker.status()
        if status:
            finished[slot].append(status)

    while time.monotonic() < end:
        time.sleep(0.5)
        now = time.monotonic()
        for slot, worker in current.items():
            code = worker.process.poll()
            if code is not None and not worker.killed and now < end - 1.0:
                violation("slot %d (pid %d) ended early with status %d" % (slot, worker.process.pid, code))
                retire(slot, worker)
                current[slot] = launch(slot)
                starts[slot] += 1
                continue
            status = worker.status()
            if status is None:
                if now - worker.started > PROGRESS_BOUND and not worker.stalled:
                    worker.stalled = True
                    violation("slot %d (pid %d) wrote no status in %.0f s" % (slot, worker.process.pid,
                                                                            PROGRESS_BOUND))
                continue
            if status["progress"] != worker.last_progress:
                worker.last_progress = status["progress"]
                worker.progress_at = now
            elif now - worker.progress_at > PROGRESS_BOUND and not worker.stalled:
                worker.stalled = True
                violation("slot %d (pid %d) made no progress in %.0f s" % (slot, worker.process.pid,
                                                                         PROGRESS_BOUND))
        for slot in LONG_LIVED:
            status = current[slot].status()
            if status and not status.get("done"):
                rss_last[slot] = status["rss_kb"]  # while it works, before it closes its channels
        if now >= memory_at and not rss_base:
            for slot in LONG_LIVED:
                status = current[slot].status()
                if status:
                    rss_base[slot] = status["rss_kb"]
        if now >= next_kill and now < end - 5.0:
            victims = [s for s in range(SLOTS) if s not in LONG_LIVED and current[s].process.poll() is None]
            if victims:
                slot = random.choice(victims)
                worker = current[slot]
                worker.killed = True
                os.kill(worker.process.pid, signal.SIGKILL)
                worker.process.wait()
                kills += 1
                retire(slot, worker)
                current[slot] = launch(slot)
                starts[slot] += 1
            next_kill = now + random.uniform(*KILL_EVERY)
        if now >= next_table:
            next_table = now + 3.0
            check_table(nodes, env, now, ended_entries, violation)
            table_checks += 1

    # The workers end by themselves at the end of their time, after a few seconds for the last outcomes.
    rss_end = rss_last
    for slot, worker in current.items():
        try:
            code = worker.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            violation("slot %d (pid %d) did not end (deadlock at its end)" % (slot, worker.process.pid))
            worker.process.kill()
            worker.process.wait()
            code = None
        status = worker.status()
        if code not in (None, 0, 1):
            violation("slot %d (pid %d) ended with status %s" % (slot, worker.process.pid, code))
        if status and not status.get("done"):
            violation("slot %d (pid %d) ended without its final figures" % (slot, worker.process.pid))
        retire(slot, worker)
    log.close()

    for slot in LONG_LIVED:
        if slot in rss_base and slot in rss_end:
            growth = rss_end[slot] - rss_base[slot]
            if growth > max(MEMORY_SLACK_KB, rss_base[slot] // 4):
                violation("slot %d grew from %d to %d kB resident" % (slot, rss_base[slot], rss_end[slot]))

    totals = {name: 0 for name in FIGURES}
    print()
    print("== soak: %.1f minutes, %d processes started, %d killed, %d table checks, logs in %s" %
          (args.minutes, sum(starts.values()), kills, table_checks, work))
    header = ["slot", "bits", "runs"] + FIGURES
    print(" ".join("%9s" % h[:9] for h in header))
    for slot in range(SLOTS):
        row = {name: sum(s.get(name, 0) for s in finished[slot]) for name in FIGURES}
        for name in FIGURES:
            totals[name] += row[name]
        print(" ".join("%9s" % v for v in [slot, bits[slot], starts[slot]] + [row[n] for n in FIGURES]))
    print(" ".join("%9s" % v for v in ["all", "", sum(starts.values())] + [totals[n] for n in FIGURES]))
    for slot in LONG_LIVED:
        if slot in rss_base and slot in rss_end:
            print("memory of slot %d: %d kB at %.0f s, %d kB at the end of its work" % (slot, rss_base[slot],
                                                                           memory_at - start, rss_end[slot]))
    for name in VIOLATION_FIGURES:
        if totals[name]:
            violation("%d %s messages reported by the workers (see %s/workers.log)" % (totals[name], name, work))
    if totals["acked"] == 0 or totals["received_tp"] == 0 or totals["claimed"] == 0:
        violation("no traffic went through (acknowledged %d, multi-frame received %d, claimed %d)" %
                  (totals["acked"], totals["received_tp"], totals["claimed"]))
    if violations:
        print("soak: %d violations:" % len(violations))
        for text in violations:
            print("  " + text)
        return 1
    print("soak: no violations; %d processes killed, %d transfers and %d broadcasts sent, %d multi-frame "
          "messages received whole, %d claims" % (kills, totals["transfers"], totals["broadcasts"],
                                                   totals["received_tp"], totals["claims"]))
    return 0


def check_table(nodes, env, now, ended_entries, violation):
    result = subprocess.run([nodes, "--local", "--json"], env=env, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        return  # no table yet, or it is being created
    acting = {}
    seen = set()
    for line in result.stdout.splitlines():
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        address = entry.get("address")
        if entry.get("alive") is False:
            key = (address, entry.get("pid"), entry.get("name"))
            seen.add(key)
            first = ended_entries.setdefault(key, now)
            if now - first > TABLE_BOUND:
                violation("entry of ended process %s for address %s still in the table after %.0f s" %
                          (entry.get("pid"), address, TABLE_BOUND))
                ended_entries[key] = float("inf")
            continue
        if entry.get("acting") and entry.get("state") in ("claimed", "claim sent"):
            acting.setdefault((address, entry.get("channel_key")), []).append(entry.get("pid"))
    for key in list(ended_entries):
        if key not in seen:
            del ended_entries[key]
    for (address, _), pids in acting.items():
        if len(pids) > 1:
            violation("address %s has %d acting entries (pids %s)" % (address, len(pids), pids))


if __name__ == "__main__":
    sys.exit(main())
