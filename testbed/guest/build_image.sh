#!/usr/bin/env bash
# Builds the test guest's disk image from Debian packages, without mounting
# anything: an MBR with syslinux, one FAT partition holding the kernel, an
# initramfs (busybox, the kernel modules listed below, the guest agent) and the
# boot loader's configuration; then converts it to VDI.
#
#   build_image.sh OUT_DIR AGENT [DEB_CACHE]
#   build_image.sh --missing-packages
#
# OUT_DIR receives vm_image.vdi (and vm_image.inputs, its inputs digest). AGENT
# is the static guest agent. DEB_CACHE (default OUT_DIR/debs) keeps the kernel
# package between builds; one already in apt's cache is used from there.
# The build is skipped when the digest of its inputs matches the last one.
# On a fresh Debian machine, run as root, it installs the tools it needs;
# --missing-packages only prints the Debian packages of those tools that are
# missing here, one line, so that scripts/demo installs them as a step of its
# own.
set -euo pipefail

# The initramfs has no C library: only a statically linked busybox runs there
# (Debian's plain busybox package is dynamically linked). A static program has
# no program interpreter (its text may still name ld-linux, busybox's does).
static_busybox() {
  local bin
  bin=$(command -v busybox || echo /bin/busybox)
  [ -x "$bin" ] && command -v readelf >/dev/null && ! LC_ALL=C readelf -l "$bin" 2>/dev/null | grep -q 'program interpreter'
}

# The packages of the tools the build uses that are missing here, on one line.
missing_packages() {
  local missing=()
  static_busybox || missing+=(busybox-static)
  [ -f /usr/lib/syslinux/mbr/mbr.bin ] || missing+=(syslinux-common)
  command -v syslinux >/dev/null || missing+=(syslinux)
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

# Loaded in this order by the guest's init (each after the modules it needs):
# the virtio transport and the 9p file system for QEMU's shared folder, the
# floppy driver, VirtualBox's guest device and shared folders, and the network
# adapters QEMU and VirtualBox offer (e1000, virtio-net).
modules=(
  drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_modern_dev
  drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci
  fs/netfs/netfs fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p
  drivers/block/floppy
  drivers/virt/vboxguest/vboxguest fs/vboxsf/vboxsf
  drivers/net/ethernet/intel/e1000/e1000 net/core/failover drivers/net/net_failover
  drivers/net/virtio_net
)

need_tools() {
  local missing
  missing=$(missing_packages)
  if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "missing packages for the guest image; install them with:" >&2
      echo "  sudo apt-get install -y --no-install-recommends $missing" >&2
      exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086  # one word per package
    apt-get install -y -q --no-install-recommends $missing
  fi
}
need_tools
export PATH=$PATH:/usr/sbin:/sbin

# linux-image-amd64 only depends on the versioned kernel package.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1
}
package=$(kernel_package)
if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update -q
  package=$(kernel_package)
fi
if [ -z "$package" ]; then
  echo "cannot tell which kernel package linux-image-amd64 depends on (run apt-get update)" >&2
  exit 1
fi
version=$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')
deb_name="${package}_${version//:/%3a}_amd64.deb"
deb=""
for dir in "$deb_cache" /var/cache/apt/archives; do
  if [ -f "$dir/$deb_name" ]; then deb=$dir/$deb_name; break; fi
done
if [ -z "$deb" ]; then
  echo "downloading $package $version"
  (cd "$deb_cache" && apt-get download -q "$package=$version")
  deb=$deb_cache/$deb_name
fi

busybox_bin=$(command -v busybox || echo /bin/busybox)
inputs_digest=$( {
  sha256sum "$0" "$here/init" "$here/udhcpc.script" "$agent" "$busybox_bin" /usr/lib/syslinux/mbr/mbr.bin
  echo "$deb_name ${modules[*]}"
} | sha256sum | cut -d' ' -f1)
stamp=$out_dir/vm_image.inputs
if [ -f "$out_dir/vm_image.vdi" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$inputs_digest" ]; then
  echo "vm_image.vdi is up to date"
  exit 0
fi

work=$(mktemp -d "$out_dir/build.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The kernel and the wanted modules only (the package holds thousands).
kernel_dir=$work/kernel
mkdir -p "$kernel_dir"
wanted=(./boot/vmlinuz-*)
for m in "${modules[@]}"; do wanted+=("./lib/modules/*/kernel/$m.ko*"); done
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kernel_dir" --wildcards "${wanted[@]}"

# The initramfs: busybox (its applets linked at start-up by init), the agent,
# the modules in load order, the DHCP client's script.
root=$work/root
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,mnt/shared,etc,lib/modules,usr/share/udhcpc}
cp "$busybox_bin" "$root/bin/busybox"
cp "$here/init" "$root/init"
cp "$agent" "$root/sbin/guest-agent"
# Debug information is of no use in the guest and would double its size.
if command -v strip >/dev/null; then strip "$root/sbin/guest-agent"; fi
cp "$here/udhcpc.script" "$root/usr/share/udhcpc/default.script"
chmod 755 "$root/init" "$root/sbin/guest-agent" "$root/usr/share/udhcpc/default.script" "$root/bin/busybox"
: > "$root/lib/modules/load-order"
for m in "${modules[@]}"; do
  file=$(find "$kernel_dir/lib/modules" -path "*/kernel/$m.ko*" | head -n 1)
  if [ -z "$file" ]; then echo "kernel module $m not found in $deb_name" >&2; exit 1; fi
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

cat > "$work/syslinux.cfg" <<'CFG'
DEFAULT agent
PROMPT 0
TIMEOUT 0
LABEL agent
  KERNEL vmlinuz
  INITRD initrd.gz
  APPEND console=tty0 console=ttyS0,115200 quiet panic=5
CFG

# One bootable FAT partition from sector 2048 to the end of a 48 MiB disk.
raw=$work/disk.raw
start_sector=2048
truncate -s 48M "$raw"
echo "start=$start_sector, type=c, bootable" | sfdisk -q "$raw"
mkfs.vfat -F 16 -n GUEST --offset "$start_sector" "$raw" >/dev/null
part="$raw@@$((start_sector * 512))"
MTOOLS_SKIP_CHECK=1 mcopy -i "$part" "$kernel_dir"/boot/vmlinuz-* ::vmlinuz
MTOOLS_SKIP_CHECK=1 mcopy -i "$part" "$work/initrd.gz" "$work/syslinux.cfg" ::
syslinux --install --offset $((start_sector * 512)) "$raw"
dd if=/usr/lib/syslinux/mbr/mbr.bin of="$raw" bs=440 count=1 conv=notrunc status=none

qemu-img convert -f raw -O vdi "$raw" "$work/vm_image.vdi"

mv "$work/vm_image.vdi" "$out_dir/vm_image.vdi"
echo "$inputs_digest" > "$stamp"
echo "built $out_dir/vm_image.vdi ($(du -k "$out_dir/vm_image.vdi" | cut -f1) KB; kernel $package $version)"
