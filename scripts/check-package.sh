#!/usr/bin/env bash
# Builds the Debian package from a release build and checks that it holds what an install needs,
# and, where lintian is installed, that lintian finds no error in it.
set -euo pipefail
build=${1:-build}
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/trihttpd_*.deb | head -n 1)
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/trihttpd ./usr/share/man/man1/trihttpd.1.gz ./usr/lib/systemd/system/trihttpd.service \
            ./usr/lib/systemd/system/trihttpd.socket ./usr/share/trihttpd/privileged-port.conf \
            ./usr/share/doc/trihttpd/copyright ./usr/share/doc/trihttpd/changelog.gz \
            ./usr/share/trihttpd/examples/static/index.html; do
    if ! grep -q " $path\$" <<<"$contents"; then
        echo "package $deb lacks $path" >&2
        exit 1
    fi
done
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm postrm; do
    if ! grep -qx "./$script" <<<"$control"; then
        echo "package $deb lacks the maintainer script $script" >&2
        exit 1
    fi
done
# The units as systemd reads them, the service with the privileged-port drop-in in place. verify
# only warns about a key it does not know or a value it cannot parse, so any output fails.
if command -v systemd-analyze >/dev/null; then
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
    dpkg-deb -x "$deb" "$root"
    units=$root/units
    mkdir -p "$units/trihttpd.service.d"
    # verify checks that the ExecStart binary exists: the package's own, where it was unpacked.
    sed "s#/usr/bin/trihttpd #$root/usr/bin/trihttpd #" "$root/usr/lib/systemd/system/trihttpd.service" \
        >"$units/trihttpd.service"
    cp "$root/usr/lib/systemd/system/trihttpd.socket" "$units/"
    cp "$root/usr/share/trihttpd/privileged-port.conf" "$units/trihttpd.service.d/"
    verified=$(SYSTEMD_UNIT_PATH="$units:" systemd-analyze verify --man=no \
        "$units/trihttpd.service" "$units/trihttpd.socket" 2>&1) || status=$?
    if [ "${status:-0}" != 0 ] || [ -n "$verified" ]; then
        echo "systemd-analyze verify finds fault with the units:" >&2
        echo "$verified" >&2
        exit 1
    fi
    echo "units: systemd-analyze verify finds no fault (service with the drop-in, socket)"
    # verify names each system call of the filter that it cannot resolve, so the unit's cachestat
    # line, which no group of systemd 252 covers, is in force here.
    echo "units: cachestat is allowed by name, which this systemd resolves"
else
    echo "systemd-analyze is not installed: the unit check is skipped"
fi
dpkg-deb --field "$deb" Package Version Depends
if command -v lintian >/dev/null; then
    # Root gets a notice that says nothing about the package.
    lintian --fail-on error "$deb" 2> >(grep -v "running with root privileges" >&2)
else
    echo "lintian is not installed: its check is skipped"
fi
echo "package: 1 passed, 0 failed"
