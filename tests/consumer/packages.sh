#!/usr/bin/env bash
# The Debian packages, end to end, on this machine (as root):
#   1. configure for /usr, build, make the .debs with CPack; check what each holds;
#   2. install them with apt-get; build the C and C++ hosts against them with
#      find_package and with pkg-config, and run them, and the installed tool, against
#      usbbridged started from /usr/sbin; reinstall over the running service;
#   3. the maintainer scripts with systemd running (a stub systemctl, in a mount
#      namespace of their own);
#   4. remove the packages, and check the machine is as before.
# It refuses to run when a usbbridge package is installed already, and removes its
# packages on every way out.
#
#   tests/consumer/packages.sh [WORK_DIR]      (default build/packages, made afresh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/consumer/common.sh"
enter_network_namespace "$@"
work=$(realpath -m "${1:-$root/build/packages}")
jobs=${USBBRIDGE_JOBS:-$(nproc)}
packages=(libusbbridge0 libusbbridge-dev usbbridge python3-usbbridge)
[ "$(id -u)" -eq 0 ] || fail "run as root: the packages are installed on this machine"

installed_packages() { dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' | sort; }
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then
        fail "$p is installed already; remove it first"
    fi
done
rm -rf "$work"
mkdir -p "$work"
# apt-get waits for dpkg's own lock (/var/lib/dpkg/lock-frontend) while another apt or
# dpkg run holds it, instead of failing at once.
installed_packages >"$work/packages-before"
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }
remove_packages() {
    stop_service
    local present=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed" && present+=("$p")
    done
    [ ${#present[@]} -eq 0 ] || apt_get purge -y -qq "${present[@]}" >"$work/purge.log" 2>&1
}
trap remove_packages EXIT
trap 'exit 130' INT TERM

# --- 1. The packages -----------------------------------------------------------------
cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr \
    -DUSBBRIDGE_BUILD_TESTS=OFF -DUSBBRIDGE_BUILD_BENCHMARKS=OFF >"$work/cmake.log"
cmake --build "$work/build" -j "$jobs" >/dev/null
(cd "$work/build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail cpack; }
debs=("$work"/build/*.deb)
pass "made ${#debs[@]} packages: $(cd "$work/build" && echo *.deb)"

deb() { echo "$work/build/$1_0.1.0-1_$2.deb"; }
arch=$(dpkg --print-architecture)
contents() { dpkg-deb -c "$1" | awk '{print $6}'; }
expect_in "$(contents "$(deb libusbbridge0 "$arch")")" "/libusbbridge.so.0.1.0" "libusbbridge0 holds the library"
expect_in "$(dpkg-deb -f "$(deb libusbbridge-dev "$arch")" Depends)" "libusbbridge0 (= 0.1.0-1)" \
    "libusbbridge-dev depends on its library"
for f in /usr/include/usbbridge.h /libusbbridge.so /pkgconfig/usbbridge.pc /cmake/usbbridge/usbbridgeConfig.cmake; do
    expect_in "$(contents "$(deb libusbbridge-dev "$arch")")" "$f" "libusbbridge-dev holds $f"
done
for f in /usr/bin/usbbridge /usr/sbin/usbbridged /usr/lib/systemd/system/usbbridged.service \
         /usr/share/doc/usbbridge/copyright /usr/share/man/man1/usbbridge.1.gz \
         /usr/share/man/man8/usbbridged.8.gz; do
    expect_in "$(contents "$(deb usbbridge "$arch")")" "$f" "usbbridge holds $f"
done
# The installed README and the documents it links to: compressed where large, as Debian
# policy asks, and every relative link resolving to a file of the package.
usbbridge_files=$(contents "$(deb usbbridge "$arch")" | sed 's|^\./|/|')
doc=/usr/share/doc/usbbridge
for f in $doc/README.md.gz $doc/docs/service.md.gz $doc/python/README.md.gz; do
    expect_in "$usbbridge_files" "$f" "usbbridge holds $f"
done
mkdir -p "$work/usbbridge-deb"
dpkg-deb -x "$(deb usbbridge "$arch")" "$work/usbbridge-deb"
links=0
while IFS= read -r installed; do
    folder=$(dirname "$installed")
    while IFS= read -r link; do
        target=$(realpath -m "$folder/${link%%#*}")
        grep -qxF "$target" <<<"$usbbridge_files" \
            || fail "$installed links to $link, which the package does not hold"
        links=$((links + 1))
    done < <(zcat -f "$work/usbbridge-deb$installed" | grep -oE '\]\([^):#]+\.md(\.gz)?(#[^)]*)?\)' \
             | sed -E 's/^\]\((.*)\)$/\1/')
done < <(grep -E "^$doc/.*\.md(\.gz)?$" <<<"$usbbridge_files")
[ "$links" -gt 20 ] || fail "only $links links checked in the installed documents"
pass "the installed documents' $links links resolve inside the package"
for p in libusbbridge0:$arch libusbbridge-dev:$arch usbbridge:$arch python3-usbbridge:all; do
    [ -e "$(deb "${p%%:*}" "${p#*:}")" ] || continue
    expect_in "$(contents "$(deb "${p%%:*}" "${p#*:}")")" "/usr/share/doc/${p%%:*}/changelog.Debian.gz" \
        "${p%%:*} holds its changelog.Debian.gz"
done
if [ -e "$(deb python3-usbbridge all)" ]; then
    expect_in "$(dpkg-deb -f "$(deb python3-usbbridge all)" Recommends)" "usbbridge" \
        "python3-usbbridge recommends usbbridge, whose usbbridged its Simulator starts"
fi

depends=$(dpkg-deb -f "$(deb usbbridge "$arch")" Depends)
expect_in "$depends" "libusbbridge0 (>= 0.1.0)" "usbbridge depends on libusbbridge0"
expect_in "$depends" "adduser" "usbbridge depends on adduser, which its postinst uses"
if contents "$(deb usbbridge "$arch")" | grep -E '/man/man./[^/]+\.[0-9]$'; then
    fail "uncompressed manual pages in the package"
fi
pass "manual pages compressed"
expect_in "$depends" "libc6" "usbbridge's library dependencies from dpkg-shlibdeps"
expect_in "$(dpkg-deb -I "$(deb libusbbridge0 "$arch")" shlibs)" "libusbbridge 0 libusbbridge0 (>= 0.1.0" \
    "libusbbridge0 declares its shared library"
if [ -e "$(deb python3-usbbridge all)" ]; then
    expect_in "$(dpkg-deb -f "$(deb python3-usbbridge all)" Depends)" "libusbbridge0" \
        "python3-usbbridge (all) depends on libusbbridge0"
fi

# --- 2. Installed ----------------------------------------------------------------------
apt_get install -y -qq "${debs[@]}" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "apt-get install"; }
pass "apt-get install ./*.deb"
for f in /usr/bin/usbbridge /usr/sbin/usbbridged; do
    if readelf -d "$f" | grep -qE 'R(UN)?PATH'; then fail "$f has a run path"; fi
done
pass "installed programs carry no run path"
expect_in "$(usbbridged --version)" "usbbridged 0.1.0" "usbbridged --version"
getent group usbbridge >/dev/null || fail "no system group usbbridge after the install"
pass "the system group usbbridge"
expect_in "$(grep ExecStart /usr/lib/systemd/system/usbbridged.service)" \
    "/usr/sbin/usbbridged --allow-group usbbridge" "the unit serves the group usbbridge"

# As the unit starts it: a user outside the group is told what to do, in words.
start_service /usr/sbin/usbbridged --allow-group usbbridge
out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups usbbridge list 2>&1) && fail "nobody served"
expect_in "$out" "usbbridge: the service refused this user (uid 65534): add it to the group 'usbbridge' (sudo adduser nobody usbbridge), then log in again" \
    "a user outside the group is told to join it"
stop_service

start_service /usr/sbin/usbbridged
cmake -S "$root/tests/consumer" -B "$work/find-package" -G Ninja >"$work/cmake.log"
cmake --build "$work/find-package" >/dev/null
run_hosts "find_package, installed package" "$work/find-package/consumer_c" "$work/find-package/consumer_cxx"
mkdir -p "$work/pkg-config"
cc -Wall -Wextra -Werror "$root/tests/consumer/host.c" -o "$work/pkg-config/consumer_c" \
    $(pkg-config --cflags --libs usbbridge)
c++ -std=c++17 -Wall -Wextra -Werror "$root/tests/consumer/host.cpp" -o "$work/pkg-config/consumer_cxx" \
    $(pkg-config --cflags --libs usbbridge)
run_hosts "pkg-config, installed package" "$work/pkg-config/consumer_c" "$work/pkg-config/consumer_cxx"
expect_in "$(usbbridge read 0x50 0x20 4)" "c0 ff ee 42" "installed tool reads what the C host wrote"

# A reinstall over the running service, with no systemd: the service keeps serving.
apt_get install -y -qq --reinstall "$(deb usbbridge "$arch")" >"$work/reinstall.log" 2>&1 \
    || { cat "$work/reinstall.log" >&2; fail "reinstall"; }
kill -0 "$service_pid" || fail "usbbridged stopped by the reinstall"
run_hosts "after a reinstall without systemd" "$work/find-package/consumer_c"
stop_service

if [ -e "$(deb python3-usbbridge all)" ]; then
    site=/usr/lib/python3/dist-packages/usbbridge
    ls "$site"/__pycache__/*.pyc >/dev/null 2>&1 || fail "python3-usbbridge not byte-compiled"
    pass "python3-usbbridge byte-compiled by its postinst"
    (cd / && /usr/bin/python3 -c "import usbbridge") || fail "import usbbridge"
    pass "python3-usbbridge imports"
    # The installed plugin registers itself (entry point); naming it as well loads it once.
    if /usr/bin/python3 -c "import pytest" 2>/dev/null; then
        cp -r "$root/python/tests/sample" "$work/sample"
        out=$(cd "$work" && /usr/bin/python3 -B -m pytest -q -p no:cacheprovider \
            -p usbbridge.pytest_plugin "$work/sample" 2>&1) || { echo "$out" >&2; fail "pytest -p usbbridge.pytest_plugin"; }
        expect_in "$out" "5 passed" "pytest -p usbbridge.pytest_plugin with the package installed"
    fi
fi

# --- 3. The maintainer scripts where systemd runs ---------------------------------------
dpkg-deb -e "$(deb usbbridge "$arch")" "$work/control"
mkdir -p "$work/stub"
cat >"$work/stub/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >>"$work/systemctl.log"
STUB
chmod +x "$work/stub/systemctl"
with_systemd() {  # runs a maintainer script as if systemd were PID 1
    : >"$work/systemctl.log"
    unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' sh \
        env PATH="$work/stub:$PATH" "$@"
    tr '\n' ';' <"$work/systemctl.log"
}
expect_in "$(with_systemd "$work/control/postinst" configure "")" \
    "systemctl daemon-reload;systemctl enable usbbridged.service;systemctl start usbbridged.service;" \
    "first install with systemd: enabled and started"
expect_in "$(with_systemd "$work/control/postinst" configure 0.1.0-1)" \
    "systemctl daemon-reload;systemctl try-restart usbbridged.service;" \
    "install over a running service with systemd: restarted"
expect_in "$(with_systemd "$work/control/prerm" remove)" \
    "systemctl stop usbbridged.service;systemctl disable usbbridged.service;" \
    "removal with systemd: stopped and disabled"
[ -z "$(with_systemd "$work/control/prerm" upgrade 0.1.0-1)" ] || fail "prerm upgrade touched the service"
pass "upgrade leaves the service to the new postinst"

# --- 4. Removed --------------------------------------------------------------------------
remove_packages
installed_packages >"$work/packages-after"
# Only what this run installed counts: its packages and what apt set up with them (an
# apt run of someone else meanwhile changes other lines).
ours=$(printf '%s\n' "${packages[@]}"; sed -n 's/^Setting up \([^: ]*\).*/\1/p' "$work/install.log")
if diff "$work/packages-before" "$work/packages-after" | grep -E '^[<>]' \
        | grep -F -f <(printf '%s:\n' $ours); then
    fail "the installed packages differ"
fi
for f in /usr/bin/usbbridge /usr/sbin/usbbridged /usr/include/usbbridge.h \
         /usr/lib/systemd/system/usbbridged.service /usr/share/doc/usbbridge \
         /usr/lib/python3/dist-packages/usbbridge \
         "/usr/lib/$(gcc -print-multiarch)/libusbbridge.so.0"; do
    [ ! -e "$f" ] || fail "$f left behind"
done
! getent group usbbridge >/dev/null || fail "the group usbbridge left behind by the purge"
pass "removed: the machine's packages and files as before"
echo "package tests passed"
