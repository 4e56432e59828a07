#!/usr/bin/env bash
# Boots Debian's kernel under qemu with the host's root file system shared
# read-only over 9p, runs one scenario script inside it (chrooted into the
# host root, so the built binaries and the host's tools are at their usual
# paths) and exits with the scenario's exit status.
#
#   vm_run.sh <work-dir> <timeout-seconds> <scenario> [NAME=VALUE ...]
#
# The NAME=VALUE pairs are exported to the scenario. A pair KV_KMOD_SRC=<folder>
# builds the kernel module in that folder on this host, against the cached
# headers of the guest's kernel, and hands the scenario KV_KMOD=<its .ko>, KV_KMOD_DIR=<folder>,
# KV_KMOD_HEADERS=<the headers' build folder> and KV_KMOD_TREE=<the kernel's /lib/modules/<version>>,
# and KV_KMOD_HEADERS_OTHER=<another cached kernel's headers> when there is one. The guest mounts its own
# tmpfs on /tmp, its only writable folder; host folders under /tmp that the run needs (the work folder,
# the sources, paths passed as values) are bound back into it.
#
# KV_VM_KERNEL in the environment picks the cached kernel, one of this
# release's (scripts/vm-kernel.sh --kernels: on Debian 12 6.1, the default,
# 6.1-rt, 6.12 or 6.12-rt; on Debian 13 6.12, the default, or 6.12-rt); an
# extra kernel that is not cached skips the scenario (exit status 77). KV_VM_SMP sets the number of
# virtual processors (1 unless given). KV_VM_DISPLAY=1 gives the guest a
# display: qemu's std VGA, the kernel's bochs DRM driver (loaded with the DRM
# modules it needs) and more memory, for a compositor or an X server;
# KV_VM_DISPLAY=virtio the same with a virtio GPU (virtio-gpu driver), whose
# PRIME import wlroots requires.
# KV_VM_APPEND adds to the guest kernel's command line, for a run with the
# kernel's own checks on (say slub_debug=FZPU kfence.sample_interval=1).
# KV_VM_CPU replaces qemu's processor model (qemu64,+rdtscp,-cx16 unless
# given).
set -euo pipefail

work="$1"; limit="$2"; scenario="$3"; shift 3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"

fail() { echo "vm: $*" >&2; exit 1; }

kernels=()
mapfile -t kernels < <("$source_dir/scripts/vm-kernel.sh" --kernels)
((${#kernels[@]})) || fail "scripts/vm-kernel.sh names no kernels"
vm_kernel="${KV_VM_KERNEL:-${kernels[0]}}"
smp="${KV_VM_SMP:-1}"
display="${KV_VM_DISPLAY:-0}"
append="${KV_VM_APPEND:-}"
[[ $append != *kv.* ]] || fail "KV_VM_APPEND=$append: the kv. parameters are the harness's own"
[[ $display == [01] || $display == virtio ]] || fail "KV_VM_DISPLAY=$display: 0, 1 or virtio"
[[ $smp =~ ^[1-4]$ ]] || fail "KV_VM_SMP=$smp: 1 to 4 processors"
if ! kdir="$("$source_dir/scripts/vm-kernel.sh" --kernel "$vm_kernel" --locate)"; then
  if [[ $vm_kernel != "${kernels[0]}" ]]; then
    echo "vm: skipped: no cached $vm_kernel kernel (scripts/vm-kernel.sh --extras fetches it when the package lists offer it)"
    exit 77
  fi
  fail "no cached Debian kernel; run scripts/setup.sh --test (or scripts/vm-kernel.sh) first"
fi
kver="${kdir##*/}"
# The uncompressed kernel boots through its PVH entry, skipping an emulated
# decompression that costs seconds.
kernel="$kdir/boot/vmlinux-$kver"
[[ -s $kernel ]] || kernel="$kdir/boot/vmlinuz-$kver"
for tool in qemu-system-x86_64 cpio gzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/setup.sh --test"
done
busybox=/bin/busybox
file_is_static() { ! LC_ALL=C ldd "$1" >/dev/null 2>&1; }
[[ -x $busybox ]] && file_is_static "$busybox" || fail "a static /bin/busybox is missing (package busybox-static)"
[[ -f $scenario ]] || fail "no scenario $scenario"
mkdir -p "$(dirname "$work")"
work="$(cd "$(dirname "$work")" && pwd)/$(basename "$work")"
[[ $work != *[[:space:]]* ]] || fail "the work folder path $work holds white space"

# Top folders under /tmp (/tmp/NAME) that hold something the guest needs.
tmp_keep=()
scenario="$(cd "$(dirname "$scenario")" && pwd)/$(basename "$scenario")"
for path in "$work" "$here" "$scenario" "${@#*=}"; do
  [[ $path == /tmp/?* ]] || continue
  top="${path#/tmp/}"
  top="/tmp/${top%%/*}"
  [[ $top != *[[:space:],]* ]] || fail "$top holds white space or a comma"
  [[ " ${tmp_keep[*]} " == *" $top "* ]] || tmp_keep+=("$top")
done
keep_list="$(IFS=,; echo "${tmp_keep[*]}")"

rm -rf "$work"
mkdir -p "$work/initramfs"/{bin,dev,proc,sys,mnt,lib/modules}
root="$work/initramfs"
cp "$busybox" "$root/bin/busybox"

# The guest sees the host's files read-only, so the module is built out here.
pairs=()
for pair in "$@"; do
  [[ $pair == KV_KMOD_SRC=* ]] || { pairs+=("$pair"); continue; }
  kmod_src="${pair#KV_KMOD_SRC=}"
  headers="$("$source_dir/scripts/vm-kernel.sh" --kernel "$vm_kernel" --headers)" ||
    fail "no cached headers for the guest's kernel; run scripts/setup.sh --test (or scripts/vm-kernel.sh) first"
  mkdir -p "$work/kmod"
  cp "$kmod_src/korvanteth.c" "$kmod_src/korvanteth_ioctl.h" "$kmod_src/Kbuild" "$work/kmod/"
  if ! make -s -C "$headers" M="$work/kmod" W=1 modules >"$work/kmod/build.log" 2>&1; then
    cat "$work/kmod/build.log" >&2
    fail "building the kernel module failed"
  fi
  # Any compiler warning, the extra ones of W=1 included, fails the scenario too.
  if grep -q 'warning:' "$work/kmod/build.log"; then
    cat "$work/kmod/build.log" >&2
    fail "the kernel module builds with warnings"
  fi
  pairs+=("KV_KMOD=$work/kmod/korvanteth.ko")
  # Another cached kernel's headers, for the installer's several-kernels case:
  # the newest of another series or flavour, those without PREEMPT_RT first.
  for other in $(printf '%s\n' "${kernels[@]}" | grep -v -- '-rt$' | sort -rV) \
    $(printf '%s\n' "${kernels[@]}" | grep -- '-rt$' | sort -rV); do
    [[ $other != "$vm_kernel" ]] || continue
    if other_headers="$("$source_dir/scripts/vm-kernel.sh" --kernel "$other" --headers 2>/dev/null)"; then
      pairs+=("KV_KMOD_HEADERS_OTHER=$other_headers")
      break
    fi
  done
  # For the installer's own build inside the guest: its source folder, the
  # headers and the guest kernel's module tree (for modules it cannot do without).
  pairs+=("KV_KMOD_DIR=$kmod_src" "KV_KMOD_HEADERS=$headers" "KV_KMOD_TREE=$kdir/lib/modules/$kver")
done
set -- "${pairs[@]}"
# insmod needs them in dependency order.
modules=(
  drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_modern_dev
  drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci fs/netfs/netfs
  fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p drivers/input/evdev
  drivers/input/misc/uinput
)
if [[ $display == 1 ]]; then
  modules+=(
    drivers/gpu/drm/drm drivers/gpu/drm/ttm/ttm drivers/gpu/drm/drm_kms_helper
    drivers/gpu/drm/drm_ttm_helper drivers/gpu/drm/drm_vram_helper drivers/gpu/drm/tiny/bochs
  )
elif [[ $display == virtio ]]; then
  modules+=(
    drivers/gpu/drm/drm drivers/gpu/drm/drm_kms_helper drivers/gpu/drm/drm_shmem_helper
    drivers/virtio/virtio_dma_buf drivers/gpu/drm/virtio/virtio-gpu
  )
fi
order=()
for m in "${modules[@]}"; do
  src="$kdir/lib/modules/$kver/kernel/$m.ko"
  if [[ -f $src ]]; then
    cp "$src" "$root/lib/modules/"
  elif [[ -f $src.xz ]]; then
    # busybox's insmod takes plain modules only.
    xz -dc "$src.xz" >"$root/lib/modules/${m##*/}.ko"
  elif [[ $m == fs/fscache/fscache ]] || grep -qxF "kernel/$m.ko" "$kdir/lib/modules/$kver/modules.builtin" 2>/dev/null; then
    continue # built in, or (fscache) folded into netfs since 6.4
  else
    fail "module $m.ko is missing from $kdir"
  fi
  order+=("${m##*/}")
done

cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in ${order[*]}; do
  insmod /lib/modules/\$m.ko || echo "vm: insmod \$m failed"
done
run=\$(sed -n 's/.*kv\.run=\([^ ]*\).*/\1/p' /proc/cmdline)
keep=\$(sed -n 's/.*kv\.tmpkeep=\([^ ]*\).*/\1/p' /proc/cmdline)
status=125
if mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=524288 hostroot /mnt; then
  mount -t proc proc /mnt/proc
  mount -t sysfs sys /mnt/sys
  mount -t devtmpfs dev /mnt/dev
  mkdir /hosttmp
  mount -o bind /mnt/tmp /hosttmp
  mount -t tmpfs tmp /mnt/tmp
  for dir in \$(echo "\$keep" | tr , " "); do
    mkdir -p "/mnt\$dir"
    mount -o bind "/hosttmp\${dir#/tmp}" "/mnt\$dir"
  done
  echo KV-VM-START
  chroot /mnt /bin/bash "\$run" </dev/console >/dev/console 2>&1
  status=\$?
else
  echo "vm: mounting the host root over 9p failed"
fi
echo "KV-VM-RESULT exit=\$status"
sync
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initrd.gz")

# The scenario's environment: home, configuration and runtime folders on the
# guest's tmpfs (the rest of the host's tree stays as it is, read-only, since
# the build may live anywhere in it), and whatever the caller passed.
{
  echo '#!/bin/bash'
  echo 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
  echo 'export HOME=/tmp/home XDG_CONFIG_HOME=/tmp/home/.config XDG_RUNTIME_DIR=/tmp/runtime LANG=C.UTF-8'
  echo 'mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" && chmod 0700 "$XDG_RUNTIME_DIR"'
  echo "export KV_VM_HELPERS=$(printf '%q' "$here")"
  for pair in "$@"; do
    printf 'export %q\n' "$pair"
  done
  echo 'cd /tmp'
  printf 'exec /bin/bash %q\n' "$scenario"
} >"$work/run.sh"

console="$work/console.log"
# No CMPXCHG16B for the guest. Under qemu 7.2's software emulation, 6.12's
# slab allocator (its "cmpxchg16b %gs:" and the jne after it) now and then
# comes back from an interrupt with a register's bits in its flags: the guest
# takes a double fault, a single-step trap in the kernel or corrupt memory at
# the instruction after that jne, with EFLAGS such as RAX | 0x242. The
# module's stress scenario (tens of thousands of timer interrupts a second)
# brought down about one 6.12 boot in four that way on a loaded host, and none
# in 21 boots without the feature, where the kernel does the same step with
# interrupts off instead.
cpu="${KV_VM_CPU:-qemu64,+rdtscp,-cx16}"
machine=(-m 768)
[[ $display == 1 ]] && machine=(-m 1536 -vga std)
[[ $display == virtio ]] && machine=(-m 1536 -device virtio-gpu-pci)
boot() {
  set +e
  timeout --kill-after=5 "$limit" qemu-system-x86_64 \
    "${machine[@]}" -smp "$smp" -cpu "$cpu" -display none -no-reboot -nodefaults -serial stdio -monitor none \
    -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1 no_timer_check kv.run=$work/run.sh${keep_list:+ kv.tmpkeep=$keep_list}${append:+ $append}" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    </dev/null 2>&1 | sed -u 's/\r$//' | tee "$console"
  qemu_status=${PIPESTATUS[0]}
  set -e
}
echo "vm: booting $kver ($smp processors) for $(basename "$scenario") (limit ${limit}s)"
boot
# An emulated kernel on a busy host can fail its own boot-time checks and
# power off at once; the scenario never ran then, so one more boot is fair.
if ! grep -q '^KV-VM-START$' "$console" && ((qemu_status != 124 && qemu_status != 137)); then
  echo "vm: the guest did not reach the scenario; booting once more"
  boot
fi

result="$(sed -n 's/^KV-VM-RESULT exit=\([0-9]*\)$/\1/p' "$console" | tail -n1)"
if [[ -z $result ]]; then
  if ((qemu_status == 124 || qemu_status == 137)); then
    fail "the virtual machine gave no result within ${limit}s (killed)"
  fi
  fail "the virtual machine ended without a result (qemu status $qemu_status)"
fi
if ((result == 77)); then
  echo "vm: scenario $(basename "$scenario") skipped"
elif ((result != 0)); then
  echo "vm: scenario $(basename "$scenario") failed with status $result" >&2
fi
exit "$result"
