#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang, libFuzzer, address + undefined-behaviour sanitizers) and runs
# every target at once, at the lowest priority, for the given seconds each. Each starts from its committed
# seeds (fuzz/corpus/<target>) and grows its corpus under build/fuzz-corpus/<target>; crashes and hangs land
# in build/fuzz-artifacts/<target>/. Prints per target the executions, the coverage (edges and features),
# the corpus files it added and any crash with the reproducer's path; exits 1 when a target crashed.
#
# Usage: scripts/fuzz.sh [SECONDS]          fuzz every target for SECONDS (default 60)
#        scripts/fuzz.sh --smoke [SECONDS]  replay the committed seeds and fuzz SECONDS (default 5) each into a
#                                           throwaway corpus: the test command's check that a crash found once
#                                           stays fixed
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
ensure_packages "${FUZZ_PACKAGES[@]}"
cd "$NEMBRA_ROOT"

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi
seconds="${1:-$([ "$smoke" = 1 ] && echo 5 || echo 60)}"

echo "== fuzz: build"
if ! build_preset fuzz >build/fuzz-build.log 2>&1; then
    tail -n 60 build/fuzz-build.log
    echo "fuzz targets: build failed"
    exit 1
fi

targets=()
for binary in build/fuzz/bin/*_fuzz; do targets+=("$(basename "$binary")"); done
run_dir="build/fuzz-runs/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$run_dir"
echo "== fuzz: ${#targets[@]} targets for ${seconds} s each, logs in $run_dir"

count_files() { find "$1" -maxdepth 1 -type f 2>/dev/null | wc -l; }

declare -A before corpus_of
pids=()
for target in "${targets[@]}"; do
    seeds="fuzz/corpus/$target"
    mkdir -p "$seeds"
    if [ "$smoke" = 1 ]; then
        corpus="$run_dir/corpus-$target"
    else
        corpus="build/fuzz-corpus/$target"
    fi
    mkdir -p "$corpus" "build/fuzz-artifacts/$target"
    corpus_of[$target]="$corpus"
    before[$target]="$(count_files "$corpus")"
    # The first folder receives what the run finds; the seeds are read and left as they are.
    nice -n 19 "build/fuzz/bin/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -dict=fuzz/j1939.dict -print_final_stats=1 -artifact_prefix="build/fuzz-artifacts/$target/" \
        "$corpus" "$seeds" >"$run_dir/$target.log" 2>&1 &
    pids+=($!)
done

crashed=0
declare -A status_of
for i in "${!targets[@]}"; do
    if wait "${pids[$i]}"; then status_of[${targets[$i]}]=0; else status_of[${targets[$i]}]=$?; fi
done

echo
echo "== fuzz: summary"
printf '%-22s %12s %8s %9s %6s  %s\n' target executions edges features new result
for target in "${targets[@]}"; do
    log="$run_dir/$target.log"
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    edges="$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)"
    features="$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)"
    added=$(($(count_files "${corpus_of[$target]}") - before[$target]))
    reproducer="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)"
    if [ "${status_of[$target]}" != 0 ] || [ -n "$reproducer" ]; then
        crashed=1
        result="CRASH (exit ${status_of[$target]}): ${reproducer:-no reproducer written}, log $log"
    else
        result="clean"
    fi
    printf '%-22s %12s %8s %9s %6s  %s\n' "$target" "${execs:-?}" "${edges:-?}" "${features:-?}" "$added" "$result"
done
[ "$smoke" = 1 ] && rm -rf "$run_dir"/corpus-*
if [ "$crashed" = 1 ]; then
    echo "fuzz: a target crashed (replay: build/fuzz/bin/<target> <reproducer>; FUZZ_TRACE=1 prints the steps)"
    exit 1
fi
echo "fuzz: ${#targets[@]} targets clean for ${seconds} s each"
