#!/usr/bin/env bash
# Installs the tools that a fresh machine may lack, from Debian's packages: with "build", only what
# building the server takes (make run, install, deb); with "demo", that and what the HAProxy demo
# runs; otherwise also what the tests take.
set -euo pipefail
# liburing-dev for the io_uring probe and ring; the package's dependency on the
# library itself comes from the binary, through CPack's shlibdeps.
packages=(cmake ninja-build g++ liburing-dev)
if [ "${1:-test}" = demo ]; then
    packages+=(haproxy wrk curl goaccess python3)
elif [ "${1:-test}" != build ]; then
    # systemd for systemd-analyze, which the package check runs over the units.
    packages+=(clang clang-format clang-tidy python3 libgtest-dev libgmock-dev libbenchmark-dev curl unicode-data
        wfuzz systemd)
fi
need=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
