#!/usr/bin/env bash
# Builds the host configuration and runs the demo on the virtual CAN bus.
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
ensure_packages "${HOST_PACKAGES[@]}"
cd "$NEMBRA_ROOT"
build_preset host --target nembra_demo >/dev/null
exec "$NEMBRA_ROOT/build/host/bin/nembra_demo"
