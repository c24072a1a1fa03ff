#!/usr/bin/env bash
# A long run of the shared address table's stress tests: processes that create channels, claim and release
# addresses and are killed at random, 32-bit and 64-bit together. The test command runs them for a few
# seconds; this runs them for SECONDS (default 120) per round, ROUNDS times (default 3).
# Usage: bash scripts/stress_shared_table.sh [SECONDS] [ROUNDS]
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
ensure_packages "${HOST_PACKAGES[@]}" g++-multilib
cd "$NEMBRA_ROOT"
seconds="${1:-120}"
rounds="${2:-3}"
build_preset host --target shared_claims_tests
build_preset linux-x86 --target shared_claims_tests
for round in $(seq "$rounds"); do
    echo "== round $round of $rounds: $seconds s"
    NEMBRA_STRESS_SECONDS="$seconds" build/host/bin/shared_claims_tests --gtest_filter='SharedClaimsStress.*'
done
