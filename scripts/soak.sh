#!/usr/bin/env bash
# The soak with faults: builds the worker for the host and, where the 32-bit build works, for linux-x86, and
# runs scripts/soak.py for the given minutes (default 2) at the lowest priority: eight worker processes of
# both builds on one shared address table and the virtual bus, a random one killed with SIGKILL every few
# seconds and started again, the virtual driver failing a share of the writes. Prints the summary table;
# exits 1 on any violation (no progress, an inconsistent table, a corrupted, lost or duplicated message, a
# growing long-lived process).
#
# Usage: scripts/soak.sh [MINUTES]
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
ensure_packages "${HOST_PACKAGES[@]}" python3 g++-multilib
cd "$NEMBRA_ROOT"
minutes="${1:-2}"
mkdir -p build

echo "== soak: build"
if ! build_preset host --target soak_worker nembra-nodes >build/soak-build.log 2>&1; then
    tail -n 60 build/soak-build.log
    echo "soak: host build failed"
    exit 1
fi
bits32=()
if build_preset linux-x86 --target soak_worker >>build/soak-build.log 2>&1; then
    bits32=(--bin32 build/linux-x86/bin)
else
    echo "soak: the 32-bit worker did not build (build/soak-build.log); 64-bit workers only"
fi
echo "== soak: ${minutes} minutes"
mkdir -p build/soak
NEMBRA_SOAK_DIR="$NEMBRA_ROOT/build/soak" nice -n 19 /usr/bin/python3 scripts/soak.py "$minutes" \
    --bin64 build/host/bin "${bits32[@]}"
