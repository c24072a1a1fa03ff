#!/usr/bin/env bash
# Tests what users get from an installation and from the packages, built from the host, linux-x86 and
# windows-x64 trees (built first when missing or out of date):
#   prefix   cmake --install into a temporary prefix: the files and links, the tools' --version and manual
#            pages, the driver layout, and packaging/consumer built with find_package and with pkg-config
#            and run on the virtual bus
#   amd64    the Debian packages of the host build: lintian (no errors), their fields, then unpacked into a
#   i386     scratch root (dpkg -x) and the consumer built and run against it (for i386 with -m32)
#   windows  the zip archive: its files, nembra.lib, and the consumer built with MinGW and run under wine
# Prints "ok - <check>" or "not ok - <check>" with the output of the failing step, and ends with
# "<n> passed, <m> failed". scripts/test.sh runs it as its "package" configuration.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
ensure_i386_architecture
ensure_packages "${PACKAGING_PACKAGES[@]}"
cd "$NEMBRA_ROOT"

export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$NEMBRA_ROOT/build/wineprefix}"
# A virtual bus of this run's own, so that parallel runs and other programs on the machine never meet it.
export TRELIX_VIRTUAL_NAMESPACE="package_$$_$(date +%s%N)"
unset NEMBRA_DRIVER_LIBRARY

work="$(mktemp -d /tmp/nembra-package.XXXXXX)"
trap 'rm -rf "$work"' EXIT
consumer_source="$NEMBRA_ROOT/packaging/consumer"
passed=0
failed=0
# Greps at the end of a pipeline read all of their input (no -q), so that pipefail never sees a producer
# cut off by an early exit.

# check NAME COMMAND...: runs the command with its output in a log; reports it, with the log on failure.
# The check fails when the command fails and also when any `fail` ran on the way: inside the `if` the
# shell does not stop at a failing statement, so a `fail` in the middle of a function (or in a pipeline's
# subshell) would otherwise go unnoticed when a later statement succeeds.
check() {
    local name="$1"
    shift
    local log="$work/check.log"
    rm -f "$work/check.failed"
    if "$@" >"$log" 2>&1 && [ ! -e "$work/check.failed" ]; then
        echo "ok - $name"
        passed=$((passed + 1))
    else
        echo "not ok - $name"
        sed 's/^/    /' "$log" | tail -n 40
        failed=$((failed + 1))
    fi
}

# fail MESSAGE: says what is wrong and marks the running check failed (a file, so that subshells count).
fail() {
    echo "$*"
    echo "$*" >>"$work/check.failed"
    return 1
}

# The public functions, as the header declares them.
header_functions() {
    sed -n -E 's/^NEMBRA_API .*[ *](j1939_[a-z0-9_]+)\(.*/\1/p' include/nembra.h | sort
}

for preset in host linux-x86 windows-x64; do
    echo "== package: build $preset"
    if ! build_preset "$preset" >"$work/build-$preset.log" 2>&1; then
        tail -n 40 "$work/build-$preset.log"
        echo "0 passed, 1 failed"
        exit 1
    fi
done
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/host/CMakeCache.txt)"
[ -n "$version" ] || fail "no project version in build/host/CMakeCache.txt" || exit 1
echo "== package: nembra $version"

# --- what a consumer needs, wherever it was installed --------------------------------------------------

# consumer_cmake BUILD_DIR PREFIX [CMAKE ARGUMENTS...]: configures and builds packaging/consumer.
consumer_cmake() {
    local build="$1" prefix="$2"
    shift 2
    cmake -S "$consumer_source" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release "$@" &&
        cmake --build "$build"
}

# run_consumer DIR DRIVER COMMAND...: runs the consumer in DIR, where its log lands, on the driver file DRIVER
# (empty: none named), and checks that the message arrived and that the log names this version.
run_consumer() {
    local dir="$1" driver="$2"
    shift 2
    mkdir -p "$dir"
    (cd "$dir" && rm -f nembra.log && NEMBRA_DRIVER_LIBRARY="$driver" "$@" >out.txt) ||
        fail "the consumer failed: $(cat "$dir/out.txt")"
    grep -q "^consumer: received 100 bytes of PGN 0x0FECA from 0x80" "$dir/out.txt" || fail "nothing received"
    tr -d '\r' <"$dir/nembra.log" | grep "\[INFO\]\[nembra\] Version $version\$" >/dev/null || fail "no version line in the log"
}

# tools_work BINDIR MANDIR [RUNNER]: every tool prints its version and has a manual page.
tools_work() {
    local bindir="$1" mandir="$2" runner="${3:-}" tool name count=0
    for tool in "$bindir"/nembra-*; do
        name="$(basename "$tool")"
        name="${name%.exe}"
        local said
        said="$($runner "$tool" --version | tr -d '\r')"
        [ "$said" = "$name (nembra) $version" ] || fail "$name --version says: $said"
        if [ -n "$mandir" ]; then
            zcat "$mandir/$name.1.gz" | grep "^\.TH \"\?${name^^}\"\? \"1\"" >/dev/null || fail "no manual page of $name"
        fi
        count=$((count + 1))
    done
    [ "$count" -ge 4 ] || fail "only $count tools in $bindir"
}

# --- cmake --install into a prefix ---------------------------------------------------------------------
triplet="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=lib\///p' build/host/CMakeCache.txt)"
prefix="$work/prefix"
libdir="$prefix/lib/$triplet"
echo "== package: cmake --install (host, lib/$triplet)"

installed_files() {
    cmake --install build/host --prefix "$prefix" || return 1
    local file
    for file in include/nembra.h "lib/$triplet/libnembra.so.$version" "lib/$triplet/cmake/nembra/nembra-config.cmake" \
        "lib/$triplet/cmake/nembra/nembra-config-version.cmake" "lib/$triplet/pkgconfig/nembra.pc" \
        "lib/$triplet/nembra/virtual/libtrelix.so" "lib/$triplet/nembra/socketcan/libtrelix.so" \
        share/doc/nembra/LICENSE share/doc/nembra/CHANGELOG.md share/doc/nembra/examples/sender.c; do
        [ -f "$prefix/$file" ] || fail "missing $file"
    done
    [ "$(readlink "$libdir/libnembra.so.${version%%.*}")" = "libnembra.so.$version" ] || fail "libnembra.so.1 link"
    [ "$(readlink "$libdir/libnembra.so")" = "libnembra.so.${version%%.*}" ] || fail "libnembra.so link"
    readelf -d "$libdir/libnembra.so.$version" | grep "SONAME.*\[libnembra.so.${version%%.*}\]" >/dev/null || fail "SONAME"
    # Nothing of ours lies on the loader's path beside the library under a driver's name.
    [ ! -e "$libdir/libtrelix.so" ] || fail "a driver beside the library"
}
check "install: files, links and SONAME" installed_files
check "install: tools print the version and have manual pages" tools_work "$prefix/bin" "$prefix/share/man/man1"

find_package_rule() {
    local wanted found
    for wanted in "1.0:yes" "$version:yes" "1:yes" "0.9:no" "2.0:no"; do
        mkdir -p "$work/rule"
        # A language, as a consumer has: CMake looks in lib/<multiarch triplet> only when one is enabled.
        printf 'cmake_minimum_required(VERSION 3.25)\nproject(rule C)\nfind_package(nembra %s)\nmessage(STATUS "found=${nembra_FOUND}")\n' \
            "${wanted%%:*}" >"$work/rule/CMakeLists.txt"
        rm -rf "$work/rule/build"
        found="$(cmake -S "$work/rule" -B "$work/rule/build" -DCMAKE_PREFIX_PATH="$prefix" 2>&1 | sed -n 's/^-- found=//p')"
        case "${wanted##*:}:$found" in
            yes:1 | no:0) ;;
            *) fail "find_package(nembra ${wanted%%:*}) gave found=$found" ;;
        esac
    done
}
check "install: find_package takes any 1.x, no other major version" find_package_rule

# The README shows the consumer's CMakeLists.txt as it is.
readme_consumer() {
    sed -n '/^<!-- consumer-cmake -->$/,/^```$/p' README.md | sed '1,2d;$d' >"$work/readme-cmake.txt"
    diff "$work/readme-cmake.txt" "$consumer_source/CMakeLists.txt"
}
check "README: the consumer's CMakeLists.txt" readme_consumer
check "install: consumer with find_package" consumer_cmake "$work/prefix-cmake" "$prefix"
check "install: consumer with find_package runs on the installed virtual driver" \
    run_consumer "$work/run-prefix-cmake" "$libdir/nembra/virtual/libtrelix.so" "$work/prefix-cmake/consumer"

# pkg_config_consumer OUT [CC FLAGS...]: builds the consumer with the flags that pkg-config gives, as set
# up by the caller's PKG_CONFIG_* variables.
pkg_config_consumer() {
    local out="$1"
    shift
    local said flags
    said="$(pkg-config --modversion nembra)" || return 1
    [ "$said" = "$version" ] || fail "pkg-config --modversion nembra: $said"
    flags="$(pkg-config --cflags --libs nembra)" || return 1
    # shellcheck disable=SC2086
    cc "$@" "$consumer_source/consumer.c" $flags -o "$out"
}
prefix_pkg_config_consumer() {
    PKG_CONFIG_PATH="$libdir/pkgconfig" pkg_config_consumer "$work/prefix-pc"
}
check "install: consumer with pkg-config" prefix_pkg_config_consumer
check "install: consumer with pkg-config runs on the installed virtual driver" \
    run_consumer "$work/run-prefix-pc" "$libdir/nembra/virtual/libtrelix.so" env LD_LIBRARY_PATH="$libdir" "$work/prefix-pc"

# Without NEMBRA_DRIVER_LIBRARY the installed drivers are never loaded: the library takes the driver beside
# itself or on the loader's path, where a CAN interface maker installs theirs (here a copy of the virtual
# driver in a folder on LD_LIBRARY_PATH stands in for it).
driver_layout() {
    local out
    if out="$(cd "$work" && "$work/prefix-cmake/consumer" 2>&1)"; then fail "ran without a driver: $out"; fi
    grep -q "j1939_create_channel failed" <<<"$out" || fail "unexpected failure: $out"
    mkdir -p "$work/system-driver"
    cp "$libdir/nembra/virtual/libtrelix.so" "$work/system-driver/"
    run_consumer "$work/run-system-driver" "" env LD_LIBRARY_PATH="$work/system-driver" "$work/prefix-cmake/consumer"
}
check "install: without NEMBRA_DRIVER_LIBRARY only a driver on the loader's path is used" driver_layout

# --- Debian packages -----------------------------------------------------------------------------------
lintian_summary=""

# make_debs PRESET ARCH: the three packages of build/PRESET, checked with lintian.
make_debs() {
    local preset="$1" arch="$2" out="$work/deb-$2"
    cpack --config "build/$preset/CPackConfig.cmake" -B "$out" || return 1
    rm -rf "$out/_CPack_Packages"
    local package
    for package in libnembra${version%%.*} libnembra-dev nembra-tools; do
        [ -f "$out/${package}_${version}_$arch.deb" ] || fail "no $package for $arch"
    done
    local report status=0
    report="$(lintian -I --fail-on error "$out"/*.deb 2>&1)" || status=$?
    echo "$report"
    lintian_summary+="$arch: $(grep -c '^E:' <<<"$report") errors, $(grep -c '^W:' <<<"$report") warnings, $(grep -c '^I:' <<<"$report") notes; "
    return "$status"
}

# deb_fields ARCH: dependencies and maintainer scripts as they should be.
deb_fields() {
    local arch="$1" out="$work/deb-$1" runtime="libnembra${version%%.*}"
    local lib="$out/${runtime}_${version}_$arch.deb" dev="$out/libnembra-dev_${version}_$arch.deb"
    local tools="$out/nembra-tools_${version}_$arch.deb" deb
    for deb in "$lib" "$dev" "$tools"; do
        [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture"
        # The 32-bit build links the multilib libraries; its packages must name the i386 packages instead.
        ! dpkg-deb --field "$deb" Depends | grep "lib32" >/dev/null || fail "$deb: $(dpkg-deb --field "$deb" Depends)"
    done
    dpkg-deb --field "$lib" Depends | grep "^libc6 (>= " >/dev/null || fail "$runtime depends: $(dpkg-deb --field "$lib" Depends)"
    [ "$(dpkg-deb --field "$dev" Depends)" = "$runtime (= $version)" ] || fail "libnembra-dev depends"
    dpkg-deb --field "$tools" Depends | grep "$runtime (>= $version)" >/dev/null || fail "nembra-tools depends"
    dpkg-deb --info "$lib" shlibs | grep -x "libnembra ${version%%.*} $runtime (>= $version)" >/dev/null || fail "shlibs"
    dpkg-deb --info "$lib" triggers | grep -x "activate-noawait ldconfig" >/dev/null || fail "no ldconfig trigger"
    ! dpkg-deb --info "$lib" postinst >/dev/null 2>&1 || fail "$runtime has a postinst"
    local doc
    for doc in "$runtime" libnembra-dev nembra-tools; do
        dpkg-deb --contents "$out/${doc}_${version}_$arch.deb" | grep "usr/share/doc/$doc/copyright" >/dev/null || fail "$doc: copyright"
    done
}

# deb_root ARCH: the packages unpacked into a scratch root.
deb_root() {
    local arch="$1" root="$work/root-$1" deb
    rm -rf "$root"
    for deb in "$work/deb-$arch"/*.deb; do dpkg -x "$deb" "$root" || return 1; done
}
# deb_consumer ARCH TRIPLET CC_FLAG [CMAKE ARGUMENTS...]: the consumer built against the scratch root with
# find_package and with pkg-config, run there; and the tools from there.
deb_consumer() {
    local arch="$1" triplet="$2" flag="$3"
    shift 3
    local root="$work/root-$arch"
    local lib="$root/usr/lib/$triplet"
    consumer_cmake "$work/$arch-cmake" "$root/usr" "$@" || return 1
    run_consumer "$work/run-$arch-cmake" "$lib/nembra/virtual/libtrelix.so" "$work/$arch-cmake/consumer" || return 1
    # pkg-config takes the scratch root for the system's root, whose folders it would otherwise leave out.
    PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 \
        PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg_config_consumer "$work/$arch-pc" $flag || return 1
    run_consumer "$work/run-$arch-pc" "$lib/nembra/virtual/libtrelix.so" env LD_LIBRARY_PATH="$lib" "$work/$arch-pc" || return 1
    tools_work "$root/usr/bin" "$root/usr/share/man/man1"
}

echo "== package: Debian packages (amd64)"
check "amd64: cpack and lintian" make_debs host amd64
check "amd64: dependencies, shlibs, trigger, copyright" deb_fields amd64
check "amd64: unpacked with dpkg -x" deb_root amd64
check "amd64: consumer and tools from the unpacked packages" deb_consumer amd64 "$triplet" ""

echo "== package: Debian packages (i386)"
check "i386: cpack and lintian" make_debs linux-x86 i386
check "i386: dependencies, shlibs, trigger, copyright" deb_fields i386
check "i386: unpacked with dpkg -x" deb_root i386
check "i386: consumer (-m32) and tools from the unpacked packages" deb_consumer i386 i386-linux-gnu -m32 \
    -DCMAKE_TOOLCHAIN_FILE="$NEMBRA_ROOT/cmake/toolchains/linux-x86.cmake"

# deb_multiarch: the library and development packages of the two architectures install side by side
# (Multi-Arch: same): every file both hold is the same bytes, and what only one holds lies in its own
# architecture's library folder. The tools are one program whatever the architecture (Multi-Arch: foreign).
deb_multiarch() {
    local runtime="libnembra${version%%.*}" arch package field
    for arch in amd64 i386; do
        for package in "$runtime" libnembra-dev; do
            field="$(dpkg-deb --field "$work/deb-$arch/${package}_${version}_$arch.deb" Multi-Arch)"
            [ "$field" = same ] || fail "$package ($arch): Multi-Arch is '$field'"
        done
        field="$(dpkg-deb --field "$work/deb-$arch/nembra-tools_${version}_$arch.deb" Multi-Arch)"
        [ "$field" = foreign ] || fail "nembra-tools ($arch): Multi-Arch is '$field'"
    done
    for package in "$runtime" libnembra-dev; do
        local amd64="$work/multiarch-$package-amd64" i386="$work/multiarch-$package-i386" file
        rm -rf "$amd64" "$i386"
        dpkg -x "$work/deb-amd64/${package}_${version}_amd64.deb" "$amd64" || return 1
        dpkg -x "$work/deb-i386/${package}_${version}_i386.deb" "$i386" || return 1
        while read -r file; do
            if [ -e "$i386/$file" ]; then
                cmp -s "$amd64/$file" "$i386/$file" || fail "$package: $file differs between amd64 and i386"
            else
                [[ "$file" == ./usr/lib/$triplet/* ]] || fail "$package: $file only in amd64, outside usr/lib/$triplet"
            fi
        done < <(cd "$amd64" && find . -type f | sort)
        while read -r file; do
            [ -e "$amd64/$file" ] || [[ "$file" == ./usr/lib/i386-linux-gnu/* ]] ||
                fail "$package: $file only in i386, outside usr/lib/i386-linux-gnu"
        done < <(cd "$i386" && find . -type f | sort)
    done
    # And dpkg takes both architectures' library and development packages into one system: a scratch
    # database and root (the C library is not in that database, hence --force-depends).
    local admin="$work/multiarch-dpkg" dpkg_args
    rm -rf "$admin" "$work/multiarch-root"
    mkdir -p "$admin/updates" "$admin/info" "$work/multiarch-root" && touch "$admin/status"
    dpkg_args=(--admindir="$admin" --instdir="$work/multiarch-root")
    dpkg "${dpkg_args[@]}" --add-architecture i386 || return 1
    dpkg "${dpkg_args[@]}" --force-depends --force-script-chrootless --no-triggers -i \
        "$work"/deb-amd64/{"$runtime",libnembra-dev}_"${version}"_amd64.deb \
        "$work"/deb-i386/{"$runtime",libnembra-dev}_"${version}"_i386.deb || fail "dpkg did not install both"
    for arch in amd64 i386; do
        for package in "$runtime" libnembra-dev; do
            dpkg "${dpkg_args[@]}" -s "$package:$arch" | grep -x "Status: install ok installed" >/dev/null ||
                fail "$package:$arch is not installed beside the other architecture's"
        done
    done
}
check "amd64 and i386: Multi-Arch, the files both hold alike, installed side by side" deb_multiarch

# --- Windows archive -----------------------------------------------------------------------------------
echo "== package: Windows archive"
zip_name="nembra-$version-windows-x64"
win="$work/win/$zip_name"

windows_zip() {
    cpack --config build/windows-x64/CPackConfig.cmake -B "$work/zip" || return 1
    local zip="$work/zip/$zip_name.zip"
    unzip -Z1 "$zip" | sed "s|^$zip_name/||" | sort >"$work/zip.list"
    cat "$work/zip.list"
    local file
    for file in bin/nembra.dll lib/nembra.dll.a lib/nembra.lib include/nembra.h lib/cmake/nembra/nembra-config.cmake \
        lib/cmake/nembra/nembra-config-version.cmake lib/cmake/nembra/nembra-targets.cmake \
        bin/nembra-dump.exe bin/nembra-send.exe lib/nembra/virtual/trelix32.dll share/doc/nembra/LICENSE; do
        grep -qx "$file" "$work/zip.list" || fail "missing $file"
    done
    # One DLL under the driver's name, in the driver folder only; no import library of the driver.
    [ "$(grep -c 'trelix' "$work/zip.list")" = 1 ] || fail "driver files: $(grep trelix "$work/zip.list")"
    mkdir -p "$work/win" && unzip -q "$zip" -d "$work/win"
}
check "windows: zip archive and its files" windows_zip

# The MSVC import library and the DLL's export table both list exactly the header's functions.
import_library() {
    header_functions >"$work/header.txt"
    x86_64-w64-mingw32-nm "$win/lib/nembra.lib" | sed -n -E 's/.* __imp_(j1939_[a-z0-9_]+)$/\1/p' | sort -u >"$work/lib.txt"
    x86_64-w64-mingw32-objdump -p "$win/bin/nembra.dll" |
        sed -n -E 's/^\s*\[ *[0-9]+\] (j1939_[a-z0-9_]+)$/\1/p' | sort -u >"$work/dll.txt"
    # The thirteen functions and the one extension, j1939_get_claimed_address.
    [ "$(wc -l <"$work/header.txt")" = 14 ] || fail "the header declares $(wc -l <"$work/header.txt") functions"
    grep -x j1939_get_claimed_address "$work/header.txt" >/dev/null || fail "the header lacks the extension"
    diff "$work/header.txt" "$work/lib.txt" || fail "nembra.lib differs from the header"
    diff "$work/header.txt" "$work/dll.txt" || fail "nembra.dll's exports differ from the header"
}
check "windows: nembra.lib and nembra.dll list the 13 functions and the extension" import_library

wine_path() { winepath -w "$1" 2>/dev/null; }
windows_consumer() {
    wineboot --init >/dev/null 2>&1 || true
    consumer_cmake "$work/win-cmake" "$win" -DCMAKE_TOOLCHAIN_FILE="$NEMBRA_ROOT/cmake/toolchains/windows-x64.cmake" ||
        return 1
    local driver
    driver="$(wine_path "$win/lib/nembra/virtual/trelix32.dll")"
    WINEPATH="$(wine_path "$win/bin")" run_consumer "$work/run-win-cmake" "$driver" wine "$work/win-cmake/consumer.exe" ||
        return 1
    # The same program linked against the MSVC import library instead.
    x86_64-w64-mingw32-gcc-posix -I"$win/include" "$consumer_source/consumer.c" "$win/lib/nembra.lib" \
        -o "$work/win-lib.exe" || return 1
    WINEPATH="$(wine_path "$win/bin")" run_consumer "$work/run-win-lib" "$driver" wine "$work/win-lib.exe" || return 1
    tools_work "$win/bin" "" wine
}
check "windows: consumer with find_package (MinGW) and with nembra.lib, and the tools, under wine" windows_consumer
wineserver -k >/dev/null 2>&1 || true

echo "== package: lintian: ${lintian_summary%; }"
for file in "$work"/deb-*/*.deb "$work"/zip/*.zip; do
    [ -f "$file" ] && echo "== package: $(basename "$file"): $(du -k "$file" | cut -f1) KiB"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
