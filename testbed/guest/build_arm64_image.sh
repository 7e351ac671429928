#!/usr/bin/env bash
# Builds the arm64 test guest's disk image from Debian's arm64 packages,
# without mounting anything and without installing them: a GPT disk with one
# EFI system partition holding systemd-boot as the firmware's default loader
# (\EFI\BOOT\BOOTAA64.EFI, no menu), the kernel, an initramfs (busybox, the
# kernel modules listed below, the guest agent) and the loader's entry with
# the kernel's command line; then converts it to VDI.
#
#   build_arm64_image.sh OUT_DIR AGENT [DEB_CACHE]
#   build_arm64_image.sh --missing-packages
#
# OUT_DIR receives vm_image_arm64.vdi (and vm_image_arm64.inputs, its inputs
# digest). AGENT is the guest agent built statically for aarch64. DEB_CACHE
# (default OUT_DIR/debs) keeps the arm64 packages between builds; ones already
# in apt's cache are used from there. The build is skipped when the digest of
# its inputs matches the last one.
#
# The packages come from apt with `apt-get download`; as root the script first
# adds arm64 to apt's architectures (dpkg --add-architecture arm64) and reads
# the package lists (apt-get update) when apt does not know them yet, which
# changes apt's metadata only. When that cannot be done (not root), or AGENT is
# "-", it writes the reason to OUT_DIR/vm_image_arm64.unavailable and ends with
# status 0: the boot test then skips with that reason. --missing-packages
# prints the host's Debian packages this build and the agent's cross-build
# need that are missing here, one line.
set -euo pipefail

missing_packages() {
  local missing=()
  command -v clang++ >/dev/null || missing+=(clang)
  [ -f /usr/aarch64-linux-gnu/lib/libc.a ] || missing+=(libc6-dev-arm64-cross)
  [ -d /usr/aarch64-linux-gnu/include/c++/12 ] || missing+=(libstdc++-12-dev-arm64-cross)
  command -v aarch64-linux-gnu-ld >/dev/null || missing+=(binutils-aarch64-linux-gnu)
  command -v mcopy >/dev/null || missing+=(mtools)
  command -v mkfs.vfat >/dev/null || [ -x /usr/sbin/mkfs.vfat ] || missing+=(dosfstools)
  command -v sfdisk >/dev/null || [ -x /usr/sbin/sfdisk ] || missing+=(fdisk)
  command -v cpio >/dev/null || missing+=(cpio)
  command -v qemu-img >/dev/null || missing+=(qemu-utils)
  echo "${missing[*]}"
}
if [ "${1:-}" = "--missing-packages" ]; then
  missing_packages
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 OUT_DIR AGENT [DEB_CACHE]" >&2
  exit 2
fi
out_dir=$1
agent=$2
deb_cache=${3:-$out_dir/debs}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out_dir" "$deb_cache"
out_dir=$(cd "$out_dir" && pwd)
deb_cache=$(cd "$deb_cache" && pwd)
unavailable=$out_dir/vm_image_arm64.unavailable
rm -f "$unavailable"

# Not an error of the build: the image cannot be made on this host as it is.
give_up() {
  echo "the arm64 guest image is not built: $1"
  echo "$1" > "$unavailable"
  exit 0
}
is_root() { [ "$(id -u)" -eq 0 ]; }

if [ "$agent" = "-" ]; then
  give_up "the guest agent cannot be cross-built for aarch64 here (clang++ --target=aarch64-linux-gnu -static; packages: clang libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross binutils-aarch64-linux-gnu)"
fi
missing_tools=$(missing_packages)
if [ -n "$missing_tools" ]; then
  is_root || give_up "missing packages: sudo apt-get install -y --no-install-recommends $missing_tools"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086  # one word per package
  apt-get install -y -q --no-install-recommends $missing_tools
fi
export PATH=$PATH:/usr/sbin:/sbin

# Loaded in this order by the guest's init (each after the modules it needs;
# ones built into this kernel are left out): the virtio PCI and MMIO
# transports, virtio disks (the floppy channel is a small raw disk on arm64's
# virt machine, which has no floppy controller), the 9p file system for QEMU's
# shared folder, and the virtio network adapter.
modules=(
  drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci
  drivers/virtio/virtio_mmio drivers/block/virtio_blk
  fs/netfs/netfs fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p
  net/core/failover drivers/net/net_failover drivers/net/virtio_net
)

if ! dpkg --print-foreign-architectures | grep -qx arm64 && [ "$(dpkg --print-architecture)" != arm64 ]; then
  is_root || give_up "apt has no arm64 packages: as root run dpkg --add-architecture arm64 && apt-get update"
  echo "adding arm64 to apt's architectures (package lists only; nothing is installed)"
  dpkg --add-architecture arm64
  apt-get update -q
fi

# linux-image-arm64 only depends on the versioned kernel package.
kernel_package() {
  apt-cache depends linux-image-arm64:arm64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*\)\(:arm64\)\{0,1\}$/\1/p' | head -n 1
}
kernel=$(kernel_package)
if [ -z "$kernel" ] && is_root; then
  apt-get update -q
  kernel=$(kernel_package)
fi
[ -n "$kernel" ] || give_up "apt does not know linux-image-arm64:arm64 (run apt-get update as root)"

# The .deb of an arm64 package (into $deb), from the cache or downloaded into it.
deb_of() {
  local package=$1 version name dir
  version=$(apt-cache policy "$package:arm64" | sed -n 's/^ *Candidate: //p')
  if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    give_up "apt knows no candidate of $package:arm64"
  fi
  name="${package}_${version//:/%3a}_arm64.deb"
  for dir in "$deb_cache" /var/cache/apt/archives; do
    if [ -f "$dir/$name" ]; then deb=$dir/$name; return; fi
  done
  echo "downloading $package:arm64 $version"
  (cd "$deb_cache" && apt-get download -q "$package:arm64=$version") ||
    give_up "cannot download $package:arm64 $version"
  deb=$deb_cache/$name
}
deb_of "$kernel"; kernel_deb=$deb
deb_of busybox-static; busybox_deb=$deb
deb_of systemd-boot-efi; boot_deb=$deb

inputs_digest=$( {
  sha256sum "$0" "$here/init" "$here/udhcpc.script" "$agent"
  basename -a "$kernel_deb" "$busybox_deb" "$boot_deb"
  echo "${modules[*]}"
} | sha256sum | cut -d' ' -f1)
stamp=$out_dir/vm_image_arm64.inputs
if [ -f "$out_dir/vm_image_arm64.vdi" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$inputs_digest" ]; then
  echo "vm_image_arm64.vdi is up to date"
  exit 0
fi

work=$(mktemp -d "$out_dir/build-arm64.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The kernel, the wanted modules and the list of built-in ones only.
unpacked=$work/unpacked
mkdir -p "$unpacked"
wanted=(./boot/vmlinuz-* "./lib/modules/*/modules.builtin")
for m in "${modules[@]}"; do wanted+=("./lib/modules/*/kernel/$m.ko*"); done
dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$unpacked" --wildcards "${wanted[@]}"
dpkg-deb --fsys-tarfile "$busybox_deb" | tar -x -C "$unpacked" ./bin/busybox
dpkg-deb --fsys-tarfile "$boot_deb" | tar -x -C "$unpacked" ./usr/lib/systemd/boot/efi/systemd-bootaa64.efi

# The initramfs, as on x86: busybox, init, the agent, the modules in load
# order, the DHCP client's script.
root=$work/root
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,mnt/shared,etc,lib/modules,usr/share/udhcpc}
cp "$unpacked/bin/busybox" "$root/bin/busybox"
cp "$here/init" "$root/init"
cp "$agent" "$root/sbin/guest-agent"
# Debug information is of no use in the guest.
aarch64-linux-gnu-strip "$root/sbin/guest-agent"
cp "$here/udhcpc.script" "$root/usr/share/udhcpc/default.script"
chmod 755 "$root/init" "$root/sbin/guest-agent" "$root/usr/share/udhcpc/default.script" "$root/bin/busybox"
: > "$root/lib/modules/load-order"
builtin=$(cat "$unpacked"/lib/modules/*/modules.builtin)
for m in "${modules[@]}"; do
  if grep -qx "kernel/$m.ko" <<< "$builtin"; then continue; fi
  file=$(find "$unpacked/lib/modules" -path "*/kernel/$m.ko*" | head -n 1)
  if [ -z "$file" ]; then echo "kernel module $m not found in $(basename "$kernel_deb")" >&2; exit 1; fi
  name=$(basename "$m").ko
  case "$file" in
    *.ko.xz) xz -dc "$file" > "$root/lib/modules/$name" ;;
    *.ko.zst) zstd -dc "$file" > "$root/lib/modules/$name" ;;
    *.ko.gz) gzip -dc "$file" > "$root/lib/modules/$name" ;;
    *) cp "$file" "$root/lib/modules/$name" ;;
  esac
  echo "$name" >> "$root/lib/modules/load-order"
done
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -9 > "$work/initrd.gz"

# systemd-boot with a zero timeout boots its default entry at once (a key
# held down at power-on would show its menu; nobody presses one here).
cat > "$work/loader.conf" <<'CFG'
default guest.conf
timeout 0
editor no
auto-entries no
auto-firmware no
CFG
cat > "$work/guest.conf" <<'CFG'
title guest
linux /vmlinuz
initrd /initrd.gz
options console=ttyAMA0 quiet panic=5
CFG

# A 64 MiB GPT disk with one EFI system partition from sector 2048, ending
# well before the backup GPT in the disk's last 33 sectors.
raw=$work/disk.raw
start_sector=2048
part_sectors=126976
truncate -s 64M "$raw"
printf 'label: gpt\nstart=%d, size=%d, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system"\n' \
  "$start_sector" "$part_sectors" | sfdisk -q "$raw"
# (mkfs.vfat warns that the file is larger than the file system it was told.)
if ! mkfs.vfat -F 16 -n GUEST --offset "$start_sector" "$raw" $((part_sectors / 2)) > "$work/mkfs.out" 2>&1; then
  cat "$work/mkfs.out" >&2
  exit 1
fi
part="$raw@@$((start_sector * 512))"
export MTOOLS_SKIP_CHECK=1
mmd -i "$part" ::EFI ::EFI/BOOT ::loader ::loader/entries
mcopy -i "$part" "$unpacked/usr/lib/systemd/boot/efi/systemd-bootaa64.efi" ::EFI/BOOT/BOOTAA64.EFI
mcopy -i "$part" "$unpacked"/boot/vmlinuz-* ::vmlinuz
mcopy -i "$part" "$work/initrd.gz" ::initrd.gz
mcopy -i "$part" "$work/loader.conf" ::loader/loader.conf
mcopy -i "$part" "$work/guest.conf" ::loader/entries/guest.conf

qemu-img convert -f raw -O vdi "$raw" "$work/vm_image_arm64.vdi"

mv "$work/vm_image_arm64.vdi" "$out_dir/vm_image_arm64.vdi"
echo "$inputs_digest" > "$stamp"
echo "built $out_dir/vm_image_arm64.vdi ($(du -k "$out_dir/vm_image_arm64.vdi" | cut -f1) KB; kernel $kernel, $(basename "$busybox_deb"), $(basename "$boot_deb"))"
