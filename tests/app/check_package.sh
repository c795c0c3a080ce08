#!/bin/sh
# Installs the built tree into a scratch root and builds the Debian package from it, then
# checks that both hold what a desktop and a package manager expect.
#   check_package.sh BUILD_DIR CPACK
set -eu
build=$1
cpack=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

icon_sizes="16 22 24 32 48 64 128 256"
expected="usr/bin/kestrup usr/bin/kestrup-cli usr/share/applications/kestrup.desktop
usr/share/man/man1/kestrup-cli.1.gz usr/share/doc/kestrup/copyright usr/share/doc/kestrup/changelog.gz"
for size in $icon_sizes; do
    expected="$expected usr/share/icons/hicolor/${size}x${size}/apps/kestrup.png"
done

# 1. cmake --install into a DESTDIR.
root="$scratch/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
for path in $expected; do
    [ -f "$root/$path" ] || fail "installed tree lacks /$path"
done
entry="$root/usr/share/applications/kestrup.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
grep -qx "Exec=kestrup" "$entry" || fail "the entry does not start kestrup"
grep -qx "Icon=kestrup" "$entry" || fail "the entry does not name the kestrup icon"
grep -q "^Categories=.*Network;" "$entry" || fail "the entry is not in the Network category"
# Each icon is the size its folder says (PNG header: width and height at bytes 16-23).
for size in $icon_sizes; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/kestrup.png"
    [ -f "$png" ] || continue
    actual=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3 * 256 + $4 "x" $7 * 256 + $8}')
    [ "$actual" = "${size}x${size}" ] || fail "$png is $actual"
done
zcat "$root/usr/share/man/man1/kestrup-cli.1.gz" | grep -q '^\.TH KESTRUP-CLI 1' || fail "the manual page is not a section 1 page"

# 2. cpack -G DEB.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; exit 1; }
deb=$(ls "$scratch"/pkg/*.deb)
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in $expected; do
    echo "$listing" | grep -qx "\./$path" || fail "the package lacks /$path"
done
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libpcap0.8 libqt6widgets6 libc6; do
    echo "$depends" | grep -q "\(^\|, \)$needed\( \|,\|$\)" || fail "Depends lacks $needed: $depends"
done
dpkg-deb -e "$deb" "$scratch/control"
for program in /usr/bin/kestrup /usr/bin/kestrup-cli; do
    grep -q "$program" "$scratch/control/postinst" || fail "postinst does not grant $program its capabilities"
done
grep -q "setcap cap_net_raw,cap_net_admin+eip" "$scratch/control/postinst" || fail "postinst does not run setcap"
for script in prerm postrm; do
    [ ! -e "$scratch/control/$script" ] || fail "the package has a $script: nothing of the user's may go on purge"
done

# 3. lintian: no errors (warnings are listed).
if command -v lintian >/dev/null 2>&1; then
    lintian --fail-on error "$deb" || fail "lintian reports errors"
fi

echo "package contents:"
echo "$listing" | grep -v '/$'
[ "$failures" -eq 0 ]
