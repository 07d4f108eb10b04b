#!/usr/bin/env bash
# Builds the Debian package from a release build and checks that it holds what an install needs,
# and, where lintian is installed, that lintian finds no error in it.
set -euo pipefail
build=${1:-build}
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/trihttpd_*.deb | head -n 1)
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/trihttpd ./usr/share/man/man1/trihttpd.1.gz ./usr/lib/systemd/system/trihttpd.service \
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
dpkg-deb --field "$deb" Package Version Depends
if command -v lintian >/dev/null; then
    # Root gets a notice that says nothing about the package.
    lintian --fail-on error "$deb" 2> >(grep -v "running with root privileges" >&2)
else
    echo "lintian is not installed: its check is skipped"
fi
echo "package: 1 passed, 0 failed"
