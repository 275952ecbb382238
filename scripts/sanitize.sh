#!/usr/bin/env bash
# The test suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests
# (the control socket, the tasks, the station under several operators) under ThreadSanitizer,
# each in a build folder of its own beside the normal one.
#
#   scripts/sanitize.sh [asan|tsan|all]     (JOBS=n sets the build's parallel jobs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-all}
jobs=${JOBS:-$(nproc)}
base=${BUILD:-build}

# Folder, -fsanitize value, targets to build, tests to run (ctest -R).
asan_targets="host_util_tests host_ctl_tests host_tests skeleton_tests station_tests station_history_tests
              archive_bright_tests bright_tests dianming_tests rtms_module_tests rtms_protocol_test
              twilight_calc_test daqhost rtms_module bright_module dianming_module host_web_tests i18n_tests
              centre_tests centre_marks_tests web_browser_tests"
asan_tests="."
tsan_targets="host_ctl_tests host_tests skeleton_tests station_tests dianming_tests rtms_module_tests daqhost i18n_tests
              rtms_module bright_module dianming_module host_web_tests centre_tests centre_marks_tests"
tsan_tests="Centre|CtlServer|CtlClient|Tasks|SimClock|Skeleton|AddrHelper|EventsTest|StoreTest|Station\.|FromOtherThreads|RunTogether|TheTaskAtOnce|WebTest|Languages\.|ArchiveFaultsTest|HistoryRequest|StoredJournal|OneSnapshot|WhileTheConnectWaits|ChangedLostThreshold|StartRefusedNearTheDescriptorLimit"
# The service room (settings file, notify socket and watchdog, journal lines) and the station under it.
asan_targets+=" host_service_tests station_service_tests"
tsan_targets+=" host_service_tests station_service_tests"
tsan_tests+="|WatchdogTest|ServiceStation"
# The station's restart of failed controllers and the RTMS checks on each message.
tsan_tests+="|RtmsRecovery|RtmsLiveChecks"
# The attributes of a data message found once per start, and its values archived together.
tsan_tests+="|ZonesOfANewEnable|ALiveMessageIsArchived"
# The archive writer taking values into blocks early, beside the puts.
tsan_tests+="|OverTheMemoryBudget"
# The archive writer asleep while nothing is due and woken by puts; tasks woken out of their sleep.
tsan_tests+="|ArchiveWriterTest|TaskWake"
# The pool of the archives' values: taken by tasks, given back by the writer.
tsan_tests+="|ArchivePoolTest"

suite() {
    local name=$1 san=$2 targets=$3 tests=$4 dir="$root/$base-$1"
    echo "== $name: -fsanitize=$san in $dir"
    # Configured every time (quick when nothing changed), so targets added since are known.
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
        -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DDAQ_SANITIZE="$san" > /dev/null
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$jobs" --target $targets
    # Unbuilt executables leave placeholder tests; the fuzz runs have their own sanitizers; the
    # Debian package is made from the normal build.
    (cd "$dir" && ctest --output-on-failure -j "$jobs" -R "$tests" -E "_NOT_BUILT" -LE "fuzz|tools|package")
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/cmake/tsan.supp}

case "$kind" in
    asan) suite asan address,undefined "$asan_targets" "$asan_tests" ;;
    tsan) suite tsan thread "$tsan_targets" "$tsan_tests" ;;
    all)
        suite asan address,undefined "$asan_targets" "$asan_tests"
        suite tsan thread "$tsan_targets" "$tsan_tests"
        ;;
    *) echo "usage: scripts/sanitize.sh [asan|tsan|all]" >&2; exit 2 ;;
esac
