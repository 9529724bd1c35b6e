#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# What lintian and rpmlint leave unchecked in the packages that `make package` made:
#   - the program in the .deb and in the .rpm is hardened: hardening-check finds PIE, the stack
#     protector, read-only relocations and immediate binding; what it says of the rest is shown
#     (README, "Hardening", says why some of it reads "no" or "unknown" with the flags on);
#   - the packages are reproducible: `make package` once more, a while later, in a copy of the
#     source elsewhere, under another umask, gives the same bytes; where it does not, diffoscope
#     shows what differs.
# Packages built for another architecture (`make package ARCH=arm64`) are named by ARCH, and their
# programs, which hardening-check does not read, are checked with readelf (see foreign_hardening).
#   package-check.sh SOURCE_DIR PACKAGE_DIR [ARCH]
set -euo pipefail
source=$(cd "$1" && pwd) packages=$(cd "$2" && pwd) arch=${3:-}
work=$packages/check
fail() { echo "pipedrain: $*" >&2; exit 1; }
case $arch in
'') tools=hardening-check ;;
arm64) tools=aarch64-linux-gnu-objdump ;;
*) fail "no hardening check for $arch" ;;
esac
for tool in git rpm2archive readelf $tools; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# What hardening-check finds in a program of this machine's, read from the ELF file itself: PIE
# (a shared object's type, with an interpreter), the stack protector (its failure handler among
# the dynamic symbols), read-only relocations (a GNU_RELRO segment) and immediate binding
# (BIND_NOW in the dynamic section's flags). For 64-bit Arm also branch protection: the program's
# own functions sign their return addresses (paciasp) and mark where a branch may land (bti c), as
# the cross objdump shows. The property note that would mark the whole program (AArch64 feature:
# BTI, PAC) is shown where the linker kept it, which it does only if every object it links has
# it, as Debian 12's start files (Scrt1.o, crti.o, crtn.o) have not.
foreign_hardening() {
  local program=$1 header segments dynamic symbols code missing=
  header=$(readelf -hW "$program") segments=$(readelf -lW "$program") dynamic=$(readelf -dW "$program")
  symbols=$(readelf --dyn-syms -W "$program")
  grep -q 'Type: *DYN' <<<"$header" && grep -q INTERP <<<"$segments" || missing="$missing PIE,"
  grep -q ' __stack_chk_fail\b' <<<"$symbols" || missing="$missing the stack protector,"
  grep -q GNU_RELRO <<<"$segments" || missing="$missing read-only relocations,"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' <<<"$dynamic" || missing="$missing immediate binding,"
  if grep -q 'Machine: *AArch64' <<<"$header"; then
    code=$(aarch64-linux-gnu-objdump -d "$program")
    grep -qw paciasp <<<"$code" && grep -q 'bti[[:space:]]*c' <<<"$code" ||
      missing="$missing branch protection (paciasp, bti c),"
  fi
  [ -z "$missing" ] || { echo " lacks:${missing%,}"; return 1; }
  echo " PIE, stack protector, read-only relocations, immediate binding: yes"
  if [ -n "$code" ]; then
    echo " branch protection: yes, paciasp $(grep -cw paciasp <<<"$code") times and bti c" \
      "$(grep -c 'bti[[:space:]]*c' <<<"$code") times in its code; the whole program marked:" \
      "$(readelf -nW "$program" | sed -n 's/.*AArch64 feature: //p' | grep . || echo no)"
  fi
}
git -C "$source" rev-parse --verify -q HEAD >/dev/null || fail "$source is not a git checkout with a commit"
built=$(cd "$packages" && ls -- *.deb *.rpm *.tar.gz)
rm -rf "$work"
mkdir -p "$work/deb" "$work/rpm" "$work/tar"

dpkg-deb -x "$packages"/*.deb "$work/deb"
(cd "$work/rpm" && rpm2archive - < "$(ls "$packages"/*.rpm)" | tar -xz)
tar -xzf "$packages"/*.tar.gz -C "$work/tar" --strip-components=1
for kind in deb rpm; do
  echo "the program in the .$kind:"
  if [ -n "$arch" ]; then
    foreign_hardening "$work/$kind/usr/bin/pipedrain" || fail "the program in the .$kind is not hardened"
  else
    hardening-check --nofortify --nocfprotection "$work/$kind/usr/bin/pipedrain" | tail -n +2 ||
      fail "the program in the .$kind lacks PIE, the stack protector, read-only relocations or immediate binding"
  fi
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
make -C "$again" package ${arch:+ARCH=$arch} > "$work/again.log" 2>&1 ||
  { tail -n 20 "$work/again.log"; fail "the second build failed"; }
again_packages=$again/$(basename "$packages")
differ=
for file in $built; do
  cmp -s "$packages/$file" "$again_packages/$file" || differ="$differ $file"
done
if [ -n "$differ" ]; then
  for file in $differ; do
    if command -v diffoscope >/dev/null; then
      diffoscope --text - "$packages/$file" "$again_packages/$file" | head -n 60 || true
    fi
  done
  fail "built again in $again, these differ:$differ"
fi
echo "reproducible: built again elsewhere under another umask, the same bytes:" $built
