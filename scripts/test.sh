#!/usr/bin/env bash
# Builds every configuration and runs all tests: the host build, the host build under the address +
# undefined-behaviour and thread sanitizers, the 32-bit Linux deliverable, the Windows build under wine, and
# "socketcan": the SocketCAN driver's tests and nembra against the kernel's J1939 stack, for the host and the
# 32-bit build, inside a qemu guest (scripts/socketcan_rig.sh; skipped only when qemu cannot run), and
# "python": the Python package against the host build (python/test.sh), and "package": the installation,
# the Debian packages and the Windows archive made from the host, linux-x86 and windows-x64 builds
# (packaging/test.sh), and "fuzz": every fuzz target over its committed seeds and a few seconds more
# (scripts/fuzz.sh --smoke), and "soak": the soak with faults for half a minute (scripts/soak.sh).
# Every configuration runs even when an earlier one failed; the exit status tells whether all passed.
# Under wine a test process now and then ends at once without any output (wine failing to start it, seen in
# tests of every kind): about one start in a thousand ends with status 1 after some 35 ms, before the
# program's code runs, and with WINEDEBUG=err+all wine tells why, "err:virtual:virtual_alloc_first_teb wine:
# failed to map the shared user data: c0000018" (its fixed address was taken). The windows-x64 test preset
# therefore runs a failed test once more, and a test that fails twice fails the configuration.
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
ensure_packages "${ALL_PACKAGES[@]}"
cd "$NEMBRA_ROOT"

export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$NEMBRA_ROOT/build/wineprefix}"

presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(host python host-asan host-tsan linux-x86 windows-x64 package socketcan fuzz soak)

declare -A outcome
failed=0

echo "== format"
unformatted="$(unformatted_sources)"
if [ -n "$unformatted" ]; then
    echo "These files do not follow .clang-format (run clang-format -i on them):"
    sed 's/^/    /' <<<"$unformatted"
    format_outcome="$(wc -l <<<"$unformatted") files not formatted"
    failed=1
else
    format_outcome="all sources formatted"
fi
echo "== layers"
if /usr/bin/python3 scripts/check_layers.py; then
    layers_outcome="every include goes down the layers"
else
    layers_outcome="includes against the layers (listed above)"
    failed=1
fi
for preset in "${presets[@]}"; do
    if [ "$preset" = "socketcan" ]; then
        echo "== socketcan: build"
        if ! { build_preset host --target socketcan_programs && build_preset linux-x86 --target socketcan_programs; } \
            >build-socketcan.log 2>&1; then
            tail -n 60 build-socketcan.log
            outcome[socketcan]="build failed"
            failed=1
            continue
        fi
        rm -f build-socketcan.log
        echo "== socketcan: test"
        rig_status=0
        bash scripts/socketcan_rig.sh host linux-x86 2>&1 | tee build/socketcan-rig.log || rig_status=${PIPESTATUS[0]}
        case "$rig_status" in
            0) outcome[socketcan]="$(tail -n 1 build/socketcan-rig.log)" ;;
            77) outcome[socketcan]="skipped: qemu cannot run here" ;;
            *)
                outcome[socketcan]="failed: $(tail -n 1 build/socketcan-rig.log)"
                failed=1
                ;;
        esac
        continue
    fi
    if [ "$preset" = "package" ]; then
        echo "== package: test"
        if bash packaging/test.sh 2>&1 | tee build/package.log; then
            outcome[package]="$(tail -n 1 build/package.log)"
        else
            outcome[package]="failed: $(tail -n 1 build/package.log)"
            failed=1
        fi
        continue
    fi
    if [ "$preset" = "fuzz" ] || [ "$preset" = "soak" ]; then
        echo "== $preset: test"
        smoke=(scripts/fuzz.sh --smoke 5)
        [ "$preset" = "soak" ] && smoke=(scripts/soak.sh 0.5)
        if bash "${smoke[@]}" 2>&1 | tee "build/$preset.log"; then
            outcome[$preset]="$(tail -n 1 "build/$preset.log")"
        else
            outcome[$preset]="failed: $(tail -n 1 "build/$preset.log")"
            failed=1
        fi
        continue
    fi
    if [ "$preset" = "python" ]; then
        echo "== python: build (host)"
        if ! build_preset host >build-python.log 2>&1; then
            tail -n 60 build-python.log
            outcome[python]="build failed"
            failed=1
            continue
        fi
        rm -f build-python.log
        echo "== python: test"
        if bash python/test.sh build/host/bin 2>&1 | tee build/python.log; then
            outcome[python]="$(tail -n 1 build/python.log)"
        else
            outcome[python]="failed: $(tail -n 1 build/python.log)"
            failed=1
        fi
        continue
    fi
    echo "== $preset: build"
    if ! build_preset "$preset" >"build-$preset.log" 2>&1; then
        tail -n 60 "build-$preset.log"
        outcome[$preset]="build failed"
        failed=1
        continue
    fi
    echo "== $preset: test"
    runner=()
    # The thread sanitizer needs a fixed address-space layout.
    [ "$preset" = "host-tsan" ] && runner=(setarch "$(uname -m)" -R)
    if [ "$preset" = "windows-x64" ]; then
        # Create the wine prefix once, before tests start in parallel, and keep one wine server alive
        # for the whole run: a server that exits between two tests resets the next test's connection.
        wineboot --init >/dev/null 2>&1 || true
        wineserver -p >/dev/null 2>&1 || true
    fi
    if "${runner[@]}" ctest --preset "$preset" -j "$JOBS" 2>&1 | tee "build/$preset/ctest.log" | grep -E -v '^ +Start |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(Passed|Not Run \(Disabled\))'; then
        :
    fi
    [ "$preset" = "windows-x64" ] && { wineserver -k >/dev/null 2>&1 || true; }
    summary="$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "build/$preset/ctest.log" || echo "no test summary")"
    outcome[$preset]="$summary"
    grep -q ' 0 tests failed' <<<"$summary" || failed=1
    rm -f "build-$preset.log"
done

echo
echo "== summary"
printf '%-12s %s\n' "format" "$format_outcome"
printf '%-12s %s\n' "layers" "$layers_outcome"
for preset in "${presets[@]}"; do
    printf '%-12s %s\n' "$preset" "${outcome[$preset]}"
done
exit "$failed"
