#!/usr/bin/env bash
# Installs everything the build, the tests, the lab and the demo need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PKGS=(
  # toolchain
  build-essential cmake ninja-build pkg-config g++
  # libraries
  libfmt-dev nlohmann-json3-dev libcli11-dev libmicrohttpd-dev libnl-3-dev libnl-route-3-dev
  libsdbus-c++-dev libsystemd-dev libcurl4-openssl-dev libssl-dev zlib1g-dev uuid-dev
  libqrencode-dev libpng-dev libnetfilter-conntrack-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing: libFuzzer with clang 16 (clang 14 cannot compile std::expected)
  clang-16 libclang-rt-16-dev
  # lab: host services run inside private namespaces
  network-manager dbus dbus-daemon udev dnsmasq-base iptables iproute2 util-linux procps kmod
  curl python3 jq gawk
  # metrics: promtool checks the exposition text, a Prometheus server scrapes the lab daemon
  prometheus
  # the console's lab and browser tests: ping through a card, the QR code read
  # back, the web console in headless Chromium driven by Selenium
  iputils-ping zbar-tools file chromium chromium-driver python3-selenium
  # the full-kernel lab: a user-mode Linux kernel with its modules, pppd and a
  # PPPoE access concentrator, tc, and clang with libbpf for a small tc program
  user-mode-linux ppp pppoe iproute2 clang libbpf-dev linux-libc-dev
  # shell completion checks
  zsh
  # Debian packages and their install test
  debhelper dpkg-dev fakeroot lintian debootstrap systemd-container
  # container links: the BPF object (clang -target bpf, libbpf headers), the
  # Docker Engine the tests start by hand, busybox for the box image
  clang libbpf-dev docker.io busybox-static
)

# --arm64: also the cross tool chain, the arm64 development packages and qemu,
# for the arm64 packages and their unit tests under emulation.
if [ "${1:-}" = --arm64 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  PKGS+=(crossbuild-essential-arm64 qemu-user-static)
  for p in libfmt-dev libmicrohttpd-dev libnl-3-dev libnl-route-3-dev libsdbus-c++-dev libsystemd-dev \
           libcurl4-openssl-dev libssl-dev zlib1g-dev uuid-dev libqrencode-dev libpng-dev \
           libnetfilter-conntrack-dev libgtest-dev libgmock-dev libbpf-dev; do
    PKGS+=("$p:arm64")
  done
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# Never let package scripts start services on the host: the lab runs them in namespaces.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  own_policy=1
fi
trap '[ $own_policy -eq 1 ] && rm -f "$policy"' EXIT

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
