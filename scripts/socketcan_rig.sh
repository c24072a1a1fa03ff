#!/usr/bin/env bash
# Runs the SocketCAN tests inside a small Linux guest under qemu, so that they run on machines whose own
# kernel has no CAN support. The guest runs Debian's kernel (downloaded and unpacked into build/, never
# installed), loads the CAN, raw, J1939 and vcan modules from it, creates vcan0 and runs the test programs of
# the host build and of the 32-bit build against the SocketCAN driver. The guest sees the host's file system
# read-only through 9p and runs the programs in it with the host's libraries; results come back through a
# writable 9p share.
#
# Usage: scripts/socketcan_rig.sh [PRESET...]   (default: host linux-x86; each must be built already)
# Exit status: 0 all passed, 1 a test failed or the guest did not finish, 77 qemu cannot run here.
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$NEMBRA_ROOT"

presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(host linux-x86)

RIG="$NEMBRA_ROOT/build/socketcan-rig"
OUT="$RIG/out"
GUEST_TIMEOUT="${NEMBRA_RIG_TIMEOUT:-600}"

ensure_packages qemu-system-x86 busybox-static can-utils binutils xz-utils || true
if ! command -v qemu-system-x86_64 >/dev/null || ! command -v busybox >/dev/null; then
    echo "== socketcan: SKIPPED: qemu-system-x86_64 or busybox is not available and cannot be installed"
    exit 77
fi

# ---- The guest kernel: Debian's, unpacked into build/ ----
kernel_dir="$RIG/kernel"
if ! ls "$kernel_dir"/boot/vmlinuz-* >/dev/null 2>&1; then
    rm -rf "$kernel_dir" "$RIG/deb"
    mkdir -p "$kernel_dir" "$RIG/deb"
    image="$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -1)"
    if [ -z "$image" ]; then
        echo "== socketcan: SKIPPED: no linux-image-amd64 package is known to apt"
        exit 77
    fi
    echo "== socketcan: fetching $image"
    if ! (cd "$RIG/deb" && apt-get download "$image" >/dev/null 2>&1); then
        echo "== socketcan: SKIPPED: cannot download $image"
        exit 77
    fi
    dpkg -x "$RIG"/deb/*.deb "$kernel_dir"
    rm -rf "$RIG/deb"
fi
vmlinuz="$(ls "$kernel_dir"/boot/vmlinuz-* | head -1)"
kver="${vmlinuz##*/vmlinuz-}"
moddir="$kernel_dir/lib/modules/$kver"

# ---- The initramfs: busybox, the modules in load order, and /init ----
module_file() {
    local found
    found="$(find "$moddir" -name "$1.ko" -o -name "$1.ko.xz" | head -1)"
    [ -n "$found" ] || found="$(find "$moddir" -name "${1//-/_}.ko" -o -name "${1//-/_}.ko.xz" | head -1)"
    echo "$found"
}
module_depends() {
    local file="$1"
    if [[ "$file" == *.xz ]]; then xz -dc "$file"; else cat "$file"; fi |
        strings -a | sed -n 's/^depends=//p' | head -1 | tr ',' ' '
}
declare -A loaded=()
order=()
add_module() {
    local name="$1" file dep
    [ -n "${loaded[$name]:-}" ] && return
    loaded[$name]=1
    file="$(module_file "$name")"
    if [ -z "$file" ]; then
        return  # built into the kernel
    fi
    for dep in $(module_depends "$file"); do add_module "$dep"; done
    order+=("$file")
}
for module in virtio_pci 9pnet_virtio 9p can can-raw can-j1939 vcan; do add_module "$module"; done

initrd_root="$RIG/initramfs"
rm -rf "$initrd_root"
mkdir -p "$initrd_root"/{bin,modules,proc,sys,dev,host,tmp}
cp "$(command -v busybox)" "$initrd_root/bin/busybox"
load_lines=""
for file in "${order[@]}"; do
    base="$(basename "${file%.xz}")"
    if [[ "$file" == *.xz ]]; then xz -dc "$file" >"$initrd_root/modules/$base"; else cp "$file" "$initrd_root/modules/$base"; fi
    load_lines+="insmod /modules/$base || echo \"RIG: cannot load $base\""$'\n'
done
cat >"$initrd_root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/shm
$load_lines
ip link add dev vcan0 type vcan && ip link set vcan0 up
ip link set lo up
mount -t 9p -o trans=virtio,version=9p2000.L,ro host /host
# The checkout is kept in view before the guest's own folders cover the host's: a checkout under /tmp, say,
# is bound back in place on the guest's empty /tmp.
mkdir -p /checkout && mount --bind /host$NEMBRA_ROOT /checkout
for dir in proc sys dev; do mount --bind /\$dir /host/\$dir; done
mount -t tmpfs tmp /host/tmp
mount -t tmpfs shm /host/dev/shm
mount -t tmpfs run /host/run 2>/dev/null
if [ ! -d /host$NEMBRA_ROOT/build ]; then mkdir -p /host$NEMBRA_ROOT && mount --bind /checkout /host$NEMBRA_ROOT; fi
mount -t 9p -o trans=virtio,version=9p2000.L out /host$OUT || echo "RIG: cannot mount the results folder"
chroot /host /bin/bash $OUT/guest.sh > /host$OUT/guest.log 2>&1
echo "RIG: guest finished"
sync
poweroff -f
EOF
chmod +x "$initrd_root/init"
(cd "$initrd_root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 >"$RIG/initramfs.gz")

# ---- What runs inside: every test program of each preset, against the SocketCAN driver ----
rm -rf "$OUT"
mkdir -p "$OUT"
programs=()
for preset in "${presets[@]}"; do
    dir="$NEMBRA_ROOT/build/$preset/bin/socketcan"
    if [ ! -f "$dir/libtrelix.so" ]; then
        echo "== socketcan: $preset has no SocketCAN build in $dir"
        exit 1
    fi
    for program in "$dir"/*_tests; do
        [ -x "$program" ] && programs+=("$preset:$program")
    done
done
{
    echo '#!/bin/bash'
    echo 'export NEMBRA_SOCKETCAN_CHANNELS=vcan0,vcan0,vcan0 TMPDIR=/tmp HOME=/tmp'
    echo "cd /tmp"
    for entry in "${programs[@]}"; do
        preset="${entry%%:*}"
        program="${entry#*:}"
        name="$preset/$(basename "$program")"
        xml="$OUT/$(echo "$name" | tr / _).xml"
        echo "echo \"RIG: start $name\""
        echo "timeout 240 '$program' --gtest_output=xml:'$xml' > '$OUT/$(echo "$name" | tr / _).log' 2>&1"
        echo "echo \"RIG: result $name \$?\" >> '$OUT/results.txt'"
    done
} >"$OUT/guest.sh"

accel=(-accel tcg)
[ "${NEMBRA_RIG_ACCEL:-tcg}" = "kvm" ] && accel=(-accel kvm)
echo "== socketcan: booting $kver under qemu (${accel[*]}) for ${#programs[@]} test programs"
started=$SECONDS
qemu_status=0
timeout "$GUEST_TIMEOUT" qemu-system-x86_64 "${accel[@]}" -m 1024 -smp 2 -nographic -no-reboot \
    -kernel "$vmlinuz" -initrd "$RIG/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1 no_timer_check rdinit=/init" \
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$OUT",mount_tag=out,security_model=none \
    -nic none </dev/null >"$RIG/console.log" 2>&1 || qemu_status=$?
echo "== socketcan: guest ran $((SECONDS - started)) s"

if [ ! -f "$OUT/results.txt" ]; then
    tail -n 30 "$RIG/console.log"
    if [ $qemu_status -ne 0 ] && ! grep -q "Booting" "$RIG/console.log"; then
        echo "== socketcan: SKIPPED: qemu cannot run here (status $qemu_status)"
        exit 77
    fi
    echo "== socketcan: the guest did not finish or wrote no results (status $qemu_status)"
    exit 1
fi
grep "RIG: cannot" "$RIG/console.log" && exit 1

failed=0
total=0
for entry in "${programs[@]}"; do
    preset="${entry%%:*}"
    name="$preset/$(basename "${entry#*:}")"
    total=$((total + 1))
    status="$(sed -n "s|^RIG: result $name \([0-9]*\)$|\1|p" "$OUT/results.txt" 2>/dev/null)"
    log="$OUT/$(echo "$name" | tr / _).log"
    summary="$(grep -E '^\[  (PASSED|FAILED)  \]' "$log" 2>/dev/null | tr '\n' ' ')"
    if [ "$status" = "0" ]; then
        echo "socketcan $name: passed $summary"
    else
        failed=$((failed + 1))
        echo "socketcan $name: FAILED (status ${status:-none}) $summary"
        grep -E '^\[  FAILED  \]|Failure|error:' "$log" | head -n 30
    fi
done
echo "== socketcan: $((total - failed)) of $total test programs passed"
[ "$failed" -eq 0 ]
