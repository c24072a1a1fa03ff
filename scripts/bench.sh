#!/usr/bin/env bash
# Runs every benchmark of bench/ on the virtual bus (a few minutes) and writes the report:
#   build/bench/report.json  every figure, next to the raw driver's of the same run, and the machine
#   build/bench/report.md    a table of figure, nembra, raw, ratio, goal and verdict
#   build/bench/receive.png  receive CPU and loss against the frame rate (gnuplot)
# Each benchmark also leaves its own JSON and text output in build/bench/. The figures vary between
# machines; only the ratios measured in one run compare. `BENCH_QUICK=1` makes every run short, to check
# the script itself.
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
ensure_packages "${HOST_PACKAGES[@]}" python3 gnuplot-nox linux-perf
cd "$NEMBRA_ROOT"
build_preset host --target virtual_driver_bench rx_bench tp_bench etp_bench channel_bench >/dev/null

out="$NEMBRA_ROOT/build/bench"
bin="$NEMBRA_ROOT/build/host/bin"
mkdir -p "$out"
# A little above normal priority where that is allowed, so that other work on the machine disturbs less.
run=(nice -n -5)
"${run[@]}" true 2>/dev/null || run=()

if [ "${BENCH_QUICK:-0}" = 1 ]; then
    vd=(--frames 20000 --round-trips 500)
    rx=(--seconds 0.3 --repeat 1 --round-trips 300)
    tp=(--transfers 3 --round-trips 300)
    etp=(--transfers 1 --largest 100000 --round-trips 300)
    ch=(--frames 5000 --seconds 0.5 --channels 2 --rounds 2)
else
    vd=(--frames 1000000 --round-trips 20000)
    rx=(--seconds 2 --repeat 3 --round-trips 5000)
    tp=(--transfers 30 --round-trips 5000)
    etp=(--transfers 5 --round-trips 5000)
    ch=(--frames 200000 --seconds 5 --channels 8 --rounds 15)
fi
loads=7633,61064,250000,500000,1000000

step() {
    local name="$1"
    shift
    echo "== $name"
    "${run[@]}" "$@" | tee "$out/$name.txt"
}
step virtual_driver_bench "$bin/virtual_driver_bench" "${vd[@]}" --json "$out/virtual_driver_bench.json"
step rx_bench "$bin/rx_bench" "${rx[@]}" --loads "$loads" --paths raw,read,callback,relay \
    --json "$out/rx_bench.json"
step rx_bench_thread "$bin/rx_bench" "${rx[@]}" --loads 1000000 --writer thread \
    --json "$out/rx_bench_thread.json"
step tp_bench "$bin/tp_bench" "${tp[@]}" --json "$out/tp_bench.json"
step etp_bench "$bin/etp_bench" "${etp[@]}" --json "$out/etp_bench.json"
step channel_bench "$bin/channel_bench" "${ch[@]}" --json "$out/channel_bench.json"

/usr/bin/python3 "$NEMBRA_ROOT/scripts/bench_report.py" "$out"
gnuplot "$out/receive.gp"
echo "== report: $out/report.md, $out/report.json, $out/receive.png"
cat "$out/report.md"
