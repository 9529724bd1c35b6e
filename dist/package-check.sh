#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# What lintian and rpmlint leave unchecked in the packages that `make package` made:
#   - the program in the .deb and in the .rpm is hardened: hardening-check finds PIE, the stack
#     protector, read-only relocations and immediate binding; what it says of the rest is shown
#     (README, "Hardening", says why some of it reads "no" or "unknown" with the flags on);
#   - the packages are reproducible: `make package` once more, a while later, in a copy of the
#     source elsewhere, under another umask, gives the same bytes; where it does not, diffoscope
#     shows what differs.
#   package-check.sh SOURCE_DIR PACKAGE_DIR
set -euo pipefail
source=$(cd "$1" && pwd) packages=$(cd "$2" && pwd)
work=$packages/check
fail() { echo "pipedrain: $*" >&2; exit 1; }
for tool in git hardening-check rpm2archive readelf; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
git -C "$source" rev-parse --verify -q HEAD >/dev/null || fail "$source is not a git checkout with a commit"
built=$(cd "$packages" && ls -- *.deb *.rpm *.tar.gz)
rm -rf "$work"
mkdir -p "$work/deb" "$work/rpm" "$work/tar"

dpkg-deb -x "$packages"/*.deb "$work/deb"
(cd "$work/rpm" && rpm2archive - < "$(ls "$packages"/*.rpm)" | tar -xz)
tar -xzf "$packages"/*.tar.gz -C "$work/tar" --strip-components=1
for kind in deb rpm; do
  echo "the program in the .$kind:"
  hardening-check --nofortify --nocfprotection "$work/$kind/usr/bin/pipedrain" | tail -n +2 ||
    fail "the program in the .$kind lacks PIE, the stack protector, read-only relocations or immediate binding"
done
# hardening-check reads a static program's protections from dynamic symbols it does not have.
static=$work/tar/bin/pipedrain
if readelf -hW "$static" | grep -q 'Type: *DYN' && ! readelf -lW "$static" | grep -q INTERP; then
  echo "the program in the tarball: a static PIE"
else
  echo "the program in the tarball: static, not position-independent (no static PIE here)"
fi

# The second build: a clone of the last commit, with the files as they are in this checkout.
again=$work/again
umask 002
git clone -q "$source" "$again"
(cd "$source" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$again"
make -C "$again" package > "$work/again.log" 2>&1 || { tail -n 20 "$work/again.log"; fail "the second build failed"; }
differ=
for file in $built; do
  cmp -s "$packages/$file" "$again/build-package/$file" || differ="$differ $file"
done
if [ -n "$differ" ]; then
  for file in $differ; do
    if command -v diffoscope >/dev/null; then
      diffoscope --text - "$packages/$file" "$again/build-package/$file" | head -n 60 || true
    fi
  done
  fail "built again in $again, these differ:$differ"
fi
echo "reproducible: built again elsewhere under another umask, the same bytes:" $built
