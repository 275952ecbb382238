#!/usr/bin/env bash
# The Debian package on this machine, as an administrator uses it:
#   install (user, group, folders), start the installed station as daqhost.service starts it
#   (its user and group, its folders, its environment, under a notify-socket listener that plays
#   systemd), check READY=1, WATCHDOG=1 and the journal lines, talk to it with the installed
#   `daqhost ctl` as a member of the group daqhost and as an outsider, build the SDK's example
#   module out of tree and have the station load it, upgrade in place to a second version and
#   find the station file and archive again, remove (data kept), purge (data and user gone);
#   `systemd-analyze verify` and `security` on the unit.
# The machine is left as it was, on failure too. Skipped (77) without root or dpkg, or when a
# daqhost package or user is already there (never touch a real installation).
#
#   package_test.sh BUILD_DIR NOTIFY_LISTENER
set -euo pipefail
build=$1
listener=$2

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
command -v dpkg >/dev/null || { echo "SKIP: needs dpkg"; exit 77; }
if dpkg-query -W -f='${Status}' daqhost 2>/dev/null | grep -q installed; then
    echo "SKIP: a daqhost package is installed on this machine"; exit 77
fi
if getent passwd daqhost >/dev/null || getent group daqhost >/dev/null || [ -e /var/lib/daqhost ] ||
    [ -e /etc/daqhost ] || [ -e /run/daqhost ]; then
    echo "SKIP: a daqhost user, group or folder exists on this machine"; exit 77
fi
deb=$(ls "$build"/daqhost_*.deb | head -n1)
[ -f "$deb" ] || { echo "no package in $build"; exit 1; }

work=$(mktemp -d /tmp/daqpkg.XXXXXX)
chmod 0755 "$work"
station_pid=""
listener_pid=""
installed_example=""

cleanup() {
    set +e
    [ -n "$station_pid" ] && kill -9 "$station_pid" 2>/dev/null && wait "$station_pid" 2>/dev/null
    [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null && wait "$listener_pid" 2>/dev/null
    [ -n "$installed_example" ] && rm -f "$installed_example"
    dpkg_retry --purge daqhost >/dev/null 2>&1
    getent passwd daqhost >/dev/null && userdel daqhost
    getent group daqhost >/dev/null && groupdel daqhost
    rm -rf /var/lib/daqhost /run/daqhost /etc/daqhost "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/journal "$work"/notify.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; } >&2; done
    exit 1
}
step() { echo "== $*"; }

# dpkg, waiting while another dpkg or apt holds its lock (other work on a shared machine).
dpkg_retry() {
    local out
    for _ in $(seq 90); do
        if out=$(dpkg "$@" 2>&1); then echo "$out"; return 0; fi
        if grep -qi "lock" <<<"$out"; then sleep 2; continue; fi
        echo "$out" >&2
        return 1
    done
    echo "$out" >&2
    return 1
}

# Waits (bounded, so that a broken station fails instead of hanging) until grep finds $1 in $2.
wait_for() {
    for _ in $(seq 600); do
        grep -q -- "$1" "$2" 2>/dev/null && return 0
        if [ -n "$station_pid" ] && ! kill -0 "$station_pid" 2>/dev/null; then return 1; fi
        sleep 0.1
    done
    return 1
}

# The station as daqhost.service starts it: user and group daqhost with no other groups, no new
# privileges, umask 0077, in /var/lib/daqhost, the unit's ExecStart; systemd's environment (the
# notify socket, the watchdog, the journal stream); its runtime folder made as systemd makes it.
start_station() {
    install -d -o daqhost -g daqhost -m 0750 /run/daqhost
    : > "$work/journal"
    : > "$work/notify.log"
    "$listener" "$work/notify" "$work/notify.log" &
    listener_pid=$!
    for _ in $(seq 100); do [ -S "$work/notify" ] && break; sleep 0.05; done
    local exec_start
    exec_start=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/daqhost.service)
    local stream
    stream=$(stat -c '%d:%i' "$work/journal")
    (
        cd /var/lib/daqhost
        umask 0077
        # shellcheck disable=SC2086
        exec setpriv --reuid daqhost --regid daqhost --clear-groups --no-new-privs \
            env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/var/lib/daqhost USER=daqhost \
            NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=2000000 INVOCATION_ID=0123456789abcdef0123456789abcdef \
            JOURNAL_STREAM="$stream" $exec_start 2>>"$work/journal" >/dev/null
    ) &
    station_pid=$!
    wait_for "READY=1" "$work/notify.log" || fail "the station did not report READY=1"
}

stop_station() {
    kill -TERM "$station_pid"
    local rc=0
    wait "$station_pid" || rc=$?
    station_pid=""
    [ "$rc" -eq 0 ] || fail "the station ended with $rc"
    grep -q "STOPPING=1" "$work/notify.log" || fail "no STOPPING=1"
    kill "$listener_pid" 2>/dev/null; wait "$listener_pid" 2>/dev/null || true
    listener_pid=""
}

# `daqhost ctl` as a member of the group daqhost (nobody with daqhost as a supplementary group),
# from a working folder without a station of its own.
member_ctl() {
    (cd "$work/empty" && setpriv --reuid nobody --regid nogroup --groups "$(getent group daqhost | cut -d: -f3)" \
        /usr/bin/daqhost ctl "$@")
}
outsider_ctl() {
    (cd "$work/empty" && setpriv --reuid nobody --regid nogroup --clear-groups /usr/bin/daqhost ctl "$@")
}
mkdir -p "$work/empty"

step "install $deb"
dpkg_retry -i "$deb" >/dev/null || fail "dpkg -i"
getent passwd daqhost >/dev/null || fail "no user daqhost"
getent group daqhost >/dev/null || fail "no group daqhost"
[ "$(stat -c '%U:%G %a' /var/lib/daqhost)" = "daqhost:daqhost 750" ] || fail "/var/lib/daqhost: $(stat -c '%U:%G %a' /var/lib/daqhost)"
grep -qx /etc/daqhost/daqhost.conf /var/lib/dpkg/info/daqhost.conffiles || fail "the settings file is no conffile"
man -w daqhost >/dev/null 2>&1 || [ -f /usr/share/man/man1/daqhost.1.gz ] || fail "no man page"
[ -f /usr/share/man/man1/daqhost-ctl.1.gz ] || fail "no man page of ctl"

step "systemd-analyze"
if command -v systemd-analyze >/dev/null; then
    # The unit's own lines (the system's other units are not this test's business).
    verify=$(systemd-analyze verify /usr/lib/systemd/system/daqhost.service 2>&1 || true)
    if grep -i "daqhost.service" <<<"$verify" | grep -vi "network-online" | grep -q .; then
        fail "systemd-analyze verify: $verify"
    fi
    security=$(systemd-analyze security --offline=true --no-pager /usr/lib/systemd/system/daqhost.service 2>&1) ||
        fail "systemd-analyze security: $security"
    exposure=$(grep -o "Overall exposure level for daqhost.service: [0-9.]* [A-Z]*" <<<"$security") ||
        fail "no exposure level: $security"
    echo "$exposure"
    score=$(awk '{print $(NF-1)}' <<<"$exposure")
    # A hardened service: at most "MEDIUM" exposure (below 5.0 of 10).
    awk -v s="$score" 'BEGIN { exit !(s < 5.0) }' || fail "$exposure"
else
    echo "(no systemd-analyze on this machine)"
fi

step "the SDK: the example module out of tree, with CMake and with pkg-config"
cp -r /usr/share/doc/daqhost/examples/formula "$work/formula"
cmake -S "$work/formula" -B "$work/formula/build" -DCMAKE_BUILD_TYPE=Release >/dev/null || fail "example: cmake"
cmake --build "$work/formula/build" >/dev/null || fail "example: build"
cmake --install "$work/formula/build" >/dev/null || fail "example: install"
installed_example=/usr/lib/daqhost/modules/formula_module.so
[ -f "$installed_example" ] || fail "the example module is not in the station's module folder"
[ "$(pkg-config --variable=daq_type_version daqhost)" -gt 0 ] || fail "pkg-config: no daq_type_version"
# shellcheck disable=SC2046
g++ -std=c++17 -shared -fPIC -fvisibility=hidden $(pkg-config --cflags daqhost) "$work/formula/formula.cpp" \
    -o "$work/pc_module.so" $(pkg-config --libs daqhost) || fail "example: build with pkg-config"

step "start the installed station as the unit does"
start_station
wait_for "WATCHDOG=1" "$work/notify.log" || fail "no WATCHDOG=1"
[ "$(stat -c '%U:%G %a' /run/daqhost/daqhost.sock)" = "daqhost:daqhost 660" ] ||
    fail "socket: $(stat -c '%U:%G %a' /run/daqhost/daqhost.sock)"
[ "$(stat -c '%U %a' /var/lib/daqhost/station.db)" = "daqhost 600" ] || fail "station file: $(stat -c '%U %a' /var/lib/daqhost/station.db)"
grep -q "^<6>daqhost: The station runs.$" "$work/journal" || fail "no journal line for the start"
if grep -v '^<[0-7]>' "$work/journal" | grep -q .; then fail "lines without a priority prefix"; fi
grep -q "Module 'Formula' .* loaded" "$work/journal" || fail "the example module was not loaded"

step "daqhost ctl as a member of the group daqhost and as an outsider"
member_ctl list DAQ > "$work/ctl.out" 2> "$work/ctl.err" || fail "member: $(cat "$work/ctl.err")"
grep -qx "Formula" "$work/ctl.out" || grep -q "Formula" "$work/ctl.out" || fail "member: no Formula in $(cat "$work/ctl.out")"
grep -q "using the system station's socket /run/daqhost/daqhost.sock (from /etc/daqhost/daqhost.conf)" "$work/ctl.err" ||
    fail "member: did not say which socket: $(cat "$work/ctl.err")"
rc=0
outsider_ctl list DAQ > "$work/ctl.out" 2> "$work/ctl.err" || rc=$?
[ "$rc" -eq 3 ] || fail "outsider: exit $rc, $(cat "$work/ctl.out" "$work/ctl.err")"
grep -qi "permission denied" "$work/ctl.err" || fail "outsider: $(cat "$work/ctl.err")"

step "the example module calculates"
member_ctl add DAQ.Formula wave "A wave" 2>/dev/null || fail "add controller"
member_ctl add DAQ.Formula.wave w1 2>/dev/null || fail "add parameter"
member_ctl enable DAQ.Formula.wave.w1 2>/dev/null || fail "enable parameter"
member_ctl start DAQ.Formula.wave 2>/dev/null || fail "start controller"
for _ in $(seq 100); do
    value=$(member_ctl attrs DAQ.Formula.wave.w1 2>/dev/null | awk '$1 == "VALUE" {print $2}')
    [[ "$value" =~ ^[0-9.]+$ ]] && break
    sleep 0.1
done
awk -v v="$value" 'BEGIN { exit !(v >= 40 && v <= 60) }' || fail "VALUE '$value' does not follow its formula (40..60)"
member_ctl add DAQ.Bright kept "Kept over the upgrade" 2>/dev/null || fail "add DAQ.Bright.kept"
member_ctl save 2>/dev/null || fail "save"
for _ in $(seq 300); do
    hist=$(member_ctl history DAQ.RTMS.emulated.ZONE1.VOLUME --csv 2>/dev/null | sed -n 2p)
    [ -n "$hist" ] && break
    sleep 0.1
done
[ -n "$hist" ] || fail "no archived value"
stop_station

step "upgrade in place to a second version"
rm -rf "$work/v2"
dpkg-deb -R "$deb" "$work/v2"
sed -i 's/^Version: .*/&+upgrade1/' "$work/v2/DEBIAN/control"
dpkg-deb -b "$work/v2" "$work/daqhost_upgrade.deb" >/dev/null
dpkg_retry -i "$work/daqhost_upgrade.deb" >/dev/null || fail "upgrade"
dpkg-query -W -f='${Version}' daqhost | grep -q "+upgrade1$" || fail "not upgraded"
[ -f /var/lib/daqhost/station.db ] && [ -f /var/lib/daqhost/station.archive.db ] || fail "the upgrade lost the station's files"
start_station
member_ctl list DAQ.Bright 2>/dev/null | grep -q "kept" || fail "the controller stored before the upgrade is gone"
member_ctl history DAQ.RTMS.emulated.ZONE1.VOLUME --csv 2>/dev/null | grep -qxF "$hist" ||
    fail "the archived value '$hist' from before the upgrade is gone"
stop_station

step "remove keeps the data, purge removes it"
rm -f "$installed_example"
installed_example=""
dpkg_retry -r daqhost >/dev/null || fail "dpkg -r"
[ -f /var/lib/daqhost/station.db ] || fail "remove lost the station file"
getent passwd daqhost >/dev/null || fail "remove took the user"
[ -f /etc/daqhost/daqhost.conf ] || fail "remove took the settings file"
dpkg_retry --purge daqhost >/dev/null || fail "dpkg --purge"
[ ! -e /var/lib/daqhost ] || fail "purge left /var/lib/daqhost"
[ ! -e /etc/daqhost ] || fail "purge left /etc/daqhost"
! getent passwd daqhost >/dev/null || fail "purge left the user"
! getent group daqhost >/dev/null || fail "purge left the group"
echo "PASS"
