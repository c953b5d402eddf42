#!/usr/bin/env bash
# Builds the Debian packages qel-network and corvane-localapi for amd64 and
# arm64 (cross-built) into dist/, and runs lintian on each.
#   scripts/package.sh [amd64] [arm64]     (default: both)
# The arm64 build needs the cross tool chain and the :arm64 development
# packages: scripts/install-deps.sh --arm64 installs them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${QEL_DIST_DIR:-$root/dist}
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64)
build_arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)

mkdir -p "$dist"
work=$(mktemp -d /var/tmp/qel-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The tracked files of the tree as they are now, in a folder of their own:
# dpkg-buildpackage writes its results next to the source folder.
src=$work/qel-network-$version
mkdir -p "$src"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  (cd "$root" && xargs -0 tar --no-recursion -cf - 2>/dev/null) | tar -C "$src" -xf -

for arch in "${arches[@]}"; do
  start=$(date +%s)
  opts=(-b -us -uc)
  if [ "$arch" != "$build_arch" ]; then
    opts+=(-a"$arch" -Pcross,nocheck)
  fi
  echo "== building $arch"
  (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage "${opts[@]}") \
    >"$work/build-$arch.log" 2>&1 || { tail -60 "$work/build-$arch.log"; echo "package build for $arch failed" >&2; exit 1; }
  (cd "$src" && dh_clean >/dev/null 2>&1 || true; rm -rf "$src"/obj-*)
  for pkg in qel-network corvane-localapi; do
    deb=$work/${pkg}_${version}_${arch}.deb
    [ -f "$deb" ] || { echo "missing $deb" >&2; exit 1; }
    cp "$deb" "$dist/"
  done
  changes=$work/qel-network_${version}_${arch}.changes
  echo "== lintian $arch"
  # Errors fail the build; warnings are shown.
  lintian --fail-on error --no-tag-display-limit "$dist"/qel-network_"${version}"_"$arch".deb \
    "$dist"/corvane-localapi_"${version}"_"$arch".deb || { echo "lintian found errors ($arch)" >&2; exit 1; }
  echo "== $arch built in $(( $(date +%s) - start )) s"
  for deb in "$dist"/*_"${version}"_"$arch".deb; do
    printf '%-48s %8s bytes, installed %6s kB\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
      "$(dpkg-deb -f "$deb" Installed-Size)"
  done
done
