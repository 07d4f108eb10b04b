#!/usr/bin/env bash
# Builds the Debian package from a release build and checks that it holds what an install needs.
set -euo pipefail
build=${1:-build}
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/trihttpd_*.deb | head -n 1)
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/trihttpd ./usr/share/man/man1/trihttpd.1 ./usr/lib/systemd/system/trihttpd.service \
            ./usr/share/trihttpd/examples/static/index.html; do
    if ! grep -q " $path\$" <<<"$contents"; then
        echo "package $deb lacks $path" >&2
        exit 1
    fi
done
dpkg-deb --field "$deb" Package Version Depends
echo "package: 1 passed, 0 failed"
