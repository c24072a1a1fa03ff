#!/usr/bin/env bash
# The windows-x64 build's emulator: runs one of its programs under wine (`wine_run.sh WINE PROGRAM ARGS`).
# At the start of every test run, CTest lists each test program's tests through it. Now and then wine loses
# its connection to the wine server before the program has said anything ("wine client error ... Connection
# reset by peer"); a listing that fails so would end the whole run, so a listing is tried up to three times,
# its output held back until one attempt is over. Tests themselves run as they are (the test preset runs a
# failed test once more).
wine="$1"
shift
case " $* " in
    *" --gtest_list_tests "*) ;;
    *) exec "$wine" "$@" ;;
esac
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
status=1
for attempt in 1 2 3; do
    "$wine" "$@" >"$out" 2>"$err"
    status=$?
    if [ "$status" -eq 0 ] || ! grep -q "wine client error" "$err"; then
        break
    fi
    echo "wine_run.sh: wine lost its server while listing tests (attempt $attempt), trying again" >&2
done
cat "$out"
cat "$err" >&2
exit "$status"
