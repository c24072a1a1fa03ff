#!/usr/bin/env python3
"""Gathers the benchmarks' JSON files in one folder into report.json and report.md, and writes the data and
the gnuplot script for the receive plot (receive.dat, receive.gp -> receive.png).

    bench_report.py FOLDER
"""
import json
import os
import platform
import sys


def load(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    with open(path) as file:
        return json.load(file)


def machine():
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as file:
            for line in file:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load_average = ""
    try:
        with open("/proc/loadavg") as file:
            load_average = " ".join(file.read().split()[:3])
    except OSError:
        pass
    return {"cores": os.cpu_count(), "model": model, "system": platform.platform(), "load_average": load_average}


class Report:
    def __init__(self):
        self.rows = []

    def add(self, figure, nembra, raw, unit, goal, passed, ratio=None):
        """One figure. `ratio` defaults to nembra / raw when both are there."""
        if ratio is None and nembra is not None and raw:
            ratio = nembra / raw
        self.rows.append(
            {
                "figure": figure,
                "nembra": nembra,
                "raw": raw,
                "unit": unit,
                "ratio": ratio,
                "goal": goal,
                "verdict": "n/a" if passed is None else ("met" if passed else "NOT met"),
            }
        )


def number(value, unit=""):
    if value is None:
        return "-"
    text = f"{value:.3f}" if abs(value) < 1 else f"{value:.2f}" if abs(value) < 100 else f"{value:.0f}"
    return f"{text} {unit}".strip()


def where_lost(path):
    """Where a receiving path's lost frames went missing, from their numbers, and what the library logged."""
    if not path.get("lost") or "lost_between" not in path:
        return ""
    return (
        f" ({path['lost_before_first']} before the first frame received, {path['lost_between']} in "
        f"{path['gaps']} gaps, {path['lost_after_last']} after the last; the receive thread's lag lines "
        f"skipped {path['lag_skipped']}, driver read errors {path['read_error_lines']})"
    )


def receive_rows(report, rx, writer):
    for load in rx.get("loads", []):
        rate = load["frames_per_second"]
        raw = load["raw"]
        for key, name in (("read", "j1939_read"), ("callback", "rx callback")):
            path = load[key]
            if rate in (7633, 61064, 1000000):
                ratio = path["cpu_percent"] / raw["cpu_percent"] if raw["cpu_percent"] > 0 else None
                # With the writer as a thread, the process's CPU includes the writer's.
                what = "process CPU (writer's included)" if writer == "a thread" else "receive CPU"
                report.add(
                    f"{what} at {rate} frames/s, {name}, writer in {writer}",
                    path["cpu_percent"],
                    raw["cpu_percent"],
                    "% core",
                    "ratio <= 1.5",
                    None if ratio is None else ratio <= 1.5,
                )
            if rate == 1000000:
                lost = 100.0 * path["lost"] / path["written"] if path["written"] else None
                raw_lost = 100.0 * raw["lost"] / raw["written"] if raw["written"] else None
                report.add(
                    f"loss at {rate} frames/s paced, {name}, writer in {writer}{where_lost(path)}",
                    lost,
                    raw_lost,
                    "%",
                    "0 lost",
                    path["complete"] and path["lost"] == 0,
                    ratio=float("nan"),
                )
        relay = load.get("relay")
        if relay and rate in (7633, 61064, 1000000):
            # No library code at all: what any receiver pays whose frames cross from a read thread to the
            # application's thread, the same two wake-ups per batch as the library's.
            report.add(
                f"floor of two threads at {rate} frames/s: the raw reader handing its batches to a second "
                f"thread, writer in {writer} (reported)",
                relay["cpu_percent"],
                raw["cpu_percent"],
                "% core",
                "-",
                None,
            )


def plot_data(folder, rx):
    """receive.dat: rate, CPU % (raw, read, callback), loss % (raw, read, callback)."""
    lines = ["# frames/s  cpu_raw cpu_read cpu_callback  loss_raw loss_read loss_callback"]
    for load in rx.get("loads", []):
        cpu = [load[key]["cpu_percent"] for key in ("raw", "read", "callback")]
        loss = [
            100.0 * load[key]["lost"] / load[key]["written"] if load[key]["written"] else 0.0
            for key in ("raw", "read", "callback")
        ]
        lines.append(" ".join(str(v) for v in [load["frames_per_second"]] + cpu + loss))
    with open(os.path.join(folder, "receive.dat"), "w") as file:
        file.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, "receive.gp"), "w") as file:
        file.write(
            f"""set terminal pngcairo noenhanced size 900,520 font ",10"
set output "{os.path.join(folder, 'receive.png')}"
set title "Receiving paced 8-byte frames on the virtual bus (writer in another process)"
set logscale x
set xrange [5000:1500000]
set format x "%.0f"
set xlabel "frames/s"
set ylabel "CPU of the receiving process, % of one core"
set y2label "frames lost, %"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:100]
set key top left
set grid
data = "{os.path.join(folder, 'receive.dat')}"
plot data using 1:2 with linespoints lw 2 title "raw driver reader: CPU", \\
     data using 1:3 with linespoints lw 2 title "j1939_read: CPU", \\
     data using 1:4 with linespoints lw 2 title "rx callback: CPU", \\
     data using 1:5 axes x1y2 with points pt 6 ps 1.5 title "raw: loss", \\
     data using 1:6 axes x1y2 with points pt 8 ps 1.5 title "j1939_read: loss", \\
     data using 1:7 axes x1y2 with points pt 12 ps 1.5 title "rx callback: loss"
"""
        )


def main():
    folder = sys.argv[1]
    report = Report()
    sources = {}

    vd = load(folder, "virtual_driver_bench.json")
    if vd:
        sources["virtual_driver_bench"] = vd
        two = vd.get("round_trip_two_processes_p50_us")
        report.add(
            "driver wake-up: raw round trip p50, two processes (raw column: futex ping-pong of two threads)",
            two,
            vd.get("round_trip_thread_futex_p50_us"),
            "us",
            "<= 15 us",
            None if two is None else two <= 15,
        )

    rx = load(folder, "rx_bench.json")
    if rx:
        sources["rx_bench"] = rx
        receive_rows(report, rx, "another process")
        trip = rx.get("round_trip_us", {})
        if trip:
            ratio = trip["nembra_p50"] / trip["raw_p50"] if trip["raw_p50"] else None
            report.add(
                "round trip to a raw echo p50",
                trip["nembra_p50"],
                trip["raw_p50"],
                "us",
                "ratio <= 1.3",
                None if ratio is None else ratio <= 1.3,
            )
            report.add("round trip to a raw echo p99 (reported)", trip["nembra_p99"], trip["raw_p99"], "us", "-", None)
        plot_data(folder, rx)
    rx_thread = load(folder, "rx_bench_thread.json")
    if rx_thread:
        sources["rx_bench_thread"] = rx_thread
        receive_rows(report, rx_thread, "a thread")

    tp = load(folder, "tp_bench.json")
    if tp:
        sources["tp_bench"] = tp
        for result in tp.get("results", []):
            if result["mode"] == "RTS/CTS":
                report.add(
                    f"RTS/CTS 1785 bytes p50, packet spacing 0, {result['setting']} (reported)",
                    result["p50_ms"],
                    None,
                    "ms",
                    "-",
                    None,
                )

    etp = load(folder, "etp_bench.json")
    if etp:
        sources["etp_bench"] = etp
        for result in etp.get("results", []):
            report.add(
                f"extended transport {result['bytes']} bytes p50 ({result['frames']} frames; reported)",
                result["p50_ms"],
                None,
                "ms",
                "-",
                None,
            )
            report.add(
                f"resident growth receiving {result['bytes']} bytes, over the message size",
                result["receive_growth_bytes"] / result["bytes"],
                None,
                "x",
                "small constant above 1",
                None,
            )

    ch = load(folder, "channel_bench.json")
    if ch:
        sources["channel_bench"] = ch
        tx = ch["transmit"]
        ratio = tx["nembra_us_per_frame"] / tx["raw_us_per_frame"] if tx["raw_us_per_frame"] else None
        report.add(
            f"transmit CPU per frame, j1939_write against canWrite ({tx['nembra_frames_per_second']:.0f} frames/s)",
            tx["nembra_us_per_frame"],
            tx["raw_us_per_frame"],
            "us",
            "ratio <= 1.5",
            None if ratio is None else ratio <= 1.5,
        )
        report.add(
            f"transmit confirmations of {tx['frames']} tagged frames",
            tx["confirmed"],
            None,
            "",
            "all",
            tx["confirmed"] == tx["frames"],
        )
        report.add(
            "transmit CPU per frame, untagged j1939_write against canWrite (reported)",
            tx["untagged_us_per_frame"],
            tx["raw_us_per_frame"],
            "us",
            "-",
            None,
        )
        report.add(
            "transmit CPU per frame, tagged j1939_write against canWrite + canWriteSync + vxReadTimer (reported)",
            tx["nembra_us_per_frame"],
            tx["raw_confirmed_us_per_frame"],
            "us",
            "-",
            None,
        )
        if "raw_echoed_us_per_frame" in tx:
            report.add(
                "transmit CPU per frame, tagged j1939_write against canWrite + canWriteSync + vxReadTimer "
                "with a thread reading the echoes back (reported)",
                tx["nembra_us_per_frame"],
                tx["raw_echoed_us_per_frame"],
                "us",
                "-",
                None,
            )
        conc = ch["concurrent"]
        report.add(
            "RTS/CTS 1785 bytes p50, default options, only its two channels open",
            conc["alone_p50_ms"],
            None,
            "ms",
            "<= 4 ms",
            conc["alone_p50_ms"] <= 4,
        )
        report.add(
            "RTS/CTS 1785 bytes p50, default options, sixteen channels open (reported; one read thread hands every frame to all 16)",
            conc["one_p50_ms"],
            None,
            "ms",
            "-",
            None,
        )
        ratio = conc["sixteen_p50_ms"] / conc["one_p50_ms"] if conc["one_p50_ms"] else None
        report.add(
            "16 RTS/CTS transfers at once (8 pairs): total time p50 (raw column: one transfer, sixteen open)",
            conc["sixteen_p50_ms"],
            conc["one_p50_ms"],
            "ms",
            "ratio <= 3, all complete",
            ratio is not None and ratio <= 3 and conc["completed"] == conc["transfers"] and conc["corrupt"] == 0,
        )
        if conc.get("sixteen_cpu_ms"):
            # The sixteen cannot take less time than their CPU spread over every core of the machine.
            cores = os.cpu_count() or 1
            report.add(
                f"16 RTS/CTS transfers at once: least total time their CPU allows on {cores} cores "
                "(CPU per round / cores; raw column: one transfer, sixteen open; reported)",
                conc["sixteen_cpu_ms"] / cores,
                conc["one_p50_ms"],
                "ms",
                "-",
                None,
            )
        idle = ch["idle"]
        report.add(
            "idle open channel", idle["nembra_percent"], idle["raw_percent"], "% core", "<= 0.1 %", idle["nembra_percent"] <= 0.1
        )
        memory = ch["memory"]
        report.add(
            "memory per open channel (raw column: per raw handle on bus)",
            memory["nembra_kib"],
            memory["raw_kib"],
            "KiB",
            "<= 512 KiB",
            memory["nembra_kib"] <= 512,
        )

    about = machine()
    with open(os.path.join(folder, "report.json"), "w") as file:
        rows = [dict(row, ratio=None if row["ratio"] != row["ratio"] else row["ratio"]) for row in report.rows]
        json.dump({"machine": about, "figures": rows, "benchmarks": sources}, file, indent=2)
        file.write("\n")
    lines = [
        "# nembra benchmark report",
        "",
        f"Machine: {about['cores']} cores, {about['model']}; {about['system']}; load average at the end "
        f"{about['load_average']}. Raw = the virtual driver used directly, measured in the same run.",
        "",
        "| figure | nembra | raw | ratio | goal | verdict |",
        "|---|---|---|---|---|---|",
    ]
    for row in report.rows:
        ratio = row["ratio"]
        ratio_text = "-" if ratio is None or ratio != ratio else f"{ratio:.2f}"
        lines.append(
            f"| {row['figure']} | {number(row['nembra'], row['unit'])} | {number(row['raw'], row['unit'])} | "
            f"{ratio_text} | {row['goal']} | {row['verdict']} |"
        )
    with open(os.path.join(folder, "report.md"), "w") as file:
        file.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
