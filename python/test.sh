#!/usr/bin/env bash
# Tests the Python package against a build of the library (default: build/host/bin): installs it offline
# with pip into a fresh virtual environment made from Debian's Python, runs the README's Python example as
# it stands there, then the pytest suite. Debian's interpreter is used on purpose: another python3 first on
# PATH (pyenv, say) lacks Debian's python3-can and python3-pytest.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$(cd "${1:-$root/build/host/bin}" && pwd)"
python=/usr/bin/python3
venv="$root/build/python-venv"

for library in libnembra.so libtrelix.so; do
    [ -f "$bin/$library" ] || { echo "$bin/$library is missing: build the library first"; exit 1; }
done

echo "-- pip install ./python into a fresh virtual environment, offline"
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
if unshare --net true 2>/dev/null; then
    # Without a network at all: the install cannot fetch anything, as on a machine that has none.
    (cd "$root" && unshare --net "$venv/bin/pip" install --quiet --no-cache-dir ./python)
else
    (cd "$root" && "$venv/bin/pip" install --quiet --no-cache-dir --no-index ./python)
fi

export NEMBRA_LIBRARY="$bin/libnembra.so"
export PYTHONDONTWRITEBYTECODE=1
# A virtual bus of this run's own, so that parallel runs and other programs on the machine never meet it.
export TRELIX_VIRTUAL_NAMESPACE="pyexample_$$_$(date +%s%N)"

echo "-- the README's Python example"
example="$(mktemp -d)"
trap 'rm -rf "$example"' EXIT
# The ```python block that follows the line "<!-- python-example -->".
awk '/<!-- python-example -->/ { marked = 1; next }
     marked && /^```python/ { inside = 1; next }
     inside && /^```/ { exit }
     inside { print }' "$root/README.md" >"$example/example.py"
[ -s "$example/example.py" ] || { echo "no Python example found in README.md"; exit 1; }
(cd "$example" && "$venv/bin/python" example.py) | tee "$example/output"
grep -q '0x80 -> 0x81 \[100\] 00 01 02 03' "$example/output" || { echo "the example did not print the message"; exit 1; }

echo "-- pytest"
unset TRELIX_VIRTUAL_NAMESPACE # every test takes a namespace of its own
cd "$root/python"
"$venv/bin/python" -m pytest -p no:cacheprovider -q -rs tests
