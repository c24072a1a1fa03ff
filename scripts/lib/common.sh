# Shared by the scripts: package installation and the project's root.
set -euo pipefail

NEMBRA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

# Installs the given Debian packages that are missing; does nothing when all are there.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "== installing ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

HOST_PACKAGES=(cmake make g++ googletest clang-format libncurses-dev tmux)
# Debian's Python for the Python package and its tests (scripts call /usr/bin/python3 itself).
PYTHON_PACKAGES=(python3 python3-venv python3-can python3-pytest)
ALL_PACKAGES=("${HOST_PACKAGES[@]}" "${PYTHON_PACKAGES[@]}" g++-multilib lib32ncurses-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64)
# For the fuzz targets (scripts/fuzz.sh): Debian's clang and its runtime libraries, which hold libFuzzer.
FUZZ_PACKAGES=(cmake make clang libclang-rt-14-dev)
# For the installation packages and their test (packaging/test.sh). The i386 libraries that the 32-bit
# build links (C, C++, ncurses) are how dpkg-shlibdeps learns which i386 packages it needs (the multilib
# copies belong to amd64 packages); they need the i386 architecture (ensure_i386_architecture).
PACKAGING_PACKAGES=(dpkg-dev file help2man lintian pkgconf unzip libc6:i386 libstdc++6:i386 libncurses6:i386
                    libtinfo6:i386)

# Makes i386 a foreign architecture of dpkg, with its package lists, unless it is one already.
ensure_i386_architecture() {
    dpkg --print-foreign-architectures | grep -qx i386 && return 0
    echo "== adding the i386 architecture to dpkg"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo dpkg --add-architecture i386
    $sudo apt-get update -qq
}

# Lists the C and C++ sources that differ from what clang-format makes of them with the root .clang-format;
# prints nothing when every file is formatted.
unformatted_sources() {
    local files
    if git -C "$NEMBRA_ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        files="$(git -C "$NEMBRA_ROOT" ls-files -- '*.h' '*.c' '*.cpp')"
    else
        files="$(cd "$NEMBRA_ROOT" && find . -path ./build -prune -o -type f \( -name '*.h' -o -name '*.c' -o -name '*.cpp' \) -print | sed 's|^\./||')"
    fi
    [ -n "$files" ] || return 0
    # One run over all files; every difference is reported as "file:line:column: ...".
    (cd "$NEMBRA_ROOT" && xargs -d '\n' clang-format --dry-run <<<"$files" 2>&1 || true) |
        sed -n -E 's/^([^ :]+):[0-9]+:[0-9]+: (warning|error):.*/\1/p' | sort -u
}

# Configures and builds one preset; extra arguments are passed to the build (e.g. --target NAME).
build_preset() {
    local preset="$1"
    shift
    cmake --preset "$preset" -S "$NEMBRA_ROOT" >/dev/null
    cmake --build --preset "$preset" -j "$JOBS" "$@"
}
