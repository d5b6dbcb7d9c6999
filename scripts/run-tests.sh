#!/usr/bin/env bash
# Builds and runs every check of the project, one stage after another, for each Qt major version
# (Qt 6, then Qt 5.15). Each stage is a configure, build and test preset of CMakePresets.json, named
# after the Qt version and the stage's build (qt6-relwithdebinfo, qt5-asan-ubsan, ...), built in
# the directory of that name under build-tests/ (or $KELZO_TEST_BUILD_ROOT):
#   a  qt<N>-relwithdebinfo: the library, tests, examples, tools and benchmarks; every CTest suite
#      but the install checks; a very short run of every benchmark program, so that each checks its
#      result once
#   b  qt<N>-asan-ubsan: AddressSanitizer + UndefinedBehaviorSanitizer (Debug, UBSan not
#      recoverable, leak detection on with tests/lsan.supp): every CTest suite
#   c  qt<N>-tsan: ThreadSanitizer: the suites labelled "concurrency" (suppressions in tests/tsan.supp)
#   d  qt<N>-fuzz: libFuzzer (clang): fuzz_jsonwriter for $KELZO_FUZZ_SECONDS seconds (60) in all,
#      shared among the Qt versions (the writer's code is the same on both, Qt's strings are not);
#      skipped while tests/fuzz does not exist
#   e  the CTest tests labelled "install" (tests/install) of the first Qt version's stage-a build,
#      told the other versions' stage-a builds: every version installed into one temporary prefix,
#      side by side, and consumed as a host would: CMake package, pkg-config, add_subdirectory, and
#      the public header compiled alone against that version's Qt Core
#   f  cross builds for ARM devices, their suites under qemu-user (scripts/cross-test.sh): arm64 Qt 6,
#      armhf Qt 6 and armhf Qt 5, every suite, on a machine of 8 cores or more; on a smaller one, to
#      fit the run in 30 minutes on two cores, armhf Qt 6 with the suites of the recorded text, the
#      batch document, the JSON writer, the event list, the store and delivery
#      ($KELZO_CROSS_TARGETS and $KELZO_CROSS_TESTS choose otherwise; README has the full command)
#
# The closing line "N passed, N failed" counts checks: every CTest test of stages a-c, e and f, every
# benchmark program's short run and the fuzz runs, for each Qt version; a stage that cannot
# configure or build counts as one failed check. The exit status is non-zero when any check failed.
#
# Environment: KELZO_TEST_BUILD_ROOT, KELZO_STAGES (default "a b c d e f"), KELZO_QT_VERSIONS (default
# "6 5"), KELZO_JOBS (default nproc), KELZO_FUZZ_SECONDS (default 60, in all), KELZO_CROSS_TARGETS,
# KELZO_CROSS_TESTS.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_ROOT=${KELZO_TEST_BUILD_ROOT:-$ROOT/build-tests}
STAGES=${KELZO_STAGES:-a b c d e f}
QT_VERSIONS=${KELZO_QT_VERSIONS:-6 5}
JOBS=${KELZO_JOBS:-$(nproc)}
FUZZ_SECONDS=${KELZO_FUZZ_SECONDS:-60}

mkdir -p "$BUILD_ROOT"
BUILD_ROOT=$(cd "$BUILD_ROOT" && pwd)
RESULTS="$BUILD_ROOT/results.txt"
: >"$RESULTS"
# What the failed tests of every stage printed at the point of failure, repeated after the summary:
# CI keeps only the end of a long run's output.
FAILURES="$BUILD_ROOT/failures.txt"
: >"$FAILURES"

# Qt Test and the demo need no display; nothing may wait for a terminal.
export QT_QPA_PLATFORM=offscreen
exec </dev/null

# --- helpers (run inside a stage's subshell) -----------------------------------------------------

# The Qt major version of the stage being run (stages a-d run once per version).
QT=6
for q in $QT_VERSIONS; do
    [[ $q == 5 || $q == 6 ]] || { echo "unknown Qt version '$q' (versions: 5 6)" >&2; exit 2; }
done

# record <stage> pass|fail|skip <what>
record() {
    printf '%s %s %s\n' "$1" "$2" "$3" >>"$RESULTS"
    printf '>>> [%s] %s: %s\n' "$1" "$2" "$3"
}

# must <stage> <what> <command...>: a step the rest of the stage depends on.
must() {
    local stage=$1 what=$2
    shift 2
    if "$@"; then
        return 0
    fi
    record "$stage" fail "$what"
    exit 1
}

# configure <preset> <dir> [cmake args...]: a configure preset, built in <dir> (the preset's own
# directory unless KELZO_TEST_BUILD_ROOT moves them all).
configure() {
    local preset=$1 dir=$2
    shift 2
    cmake --preset "$preset" -S "$ROOT" -B "$dir" "$@"
}

# build <dir> [targets...]: keeps the compiler's output in <dir>/build.log for the warning count
# (in $BUILD_LOG instead when set).
build() {
    local dir=$1
    shift
    local args=()
    (($#)) && args=(--target "$@")
    cmake --build "$dir" -j"$JOBS" "${args[@]}" 2>&1 | tee "${BUILD_LOG:-$dir/build.log}"
}

warnings() {
    local n
    n=$(grep -c 'warning:' "$1/build.log" 2>/dev/null || true)
    echo "${n:-0}"
}

# run_ctest <stage> <dir> <test preset> [ctest args...]: every test counts as one check.
run_ctest() {
    local stage=$1 dir=$2 preset=$3
    shift 3
    local log="$dir/ctest.log" rc=0
    (cd "$ROOT" && ctest --preset "$preset" --test-dir "$dir" -j"$JOBS" "$@") 2>&1 | tee "$log" || rc=$?
    local line total failed
    line=$(sed -n -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' "$log" | tail -n1)
    if [[ -z $line ]]; then
        record "$stage" fail "ctest ran no test or did not finish (exit $rc)"
        return 1
    fi
    read -r failed total <<<"$line"
    local names
    names=$(sed -n -E '/The following tests FAILED/,$ s/^[[:space:]]*[0-9]+ - ([^ ]+).*/\1/p' "$log" | tr '\n' ' ')
    for ((i = 0; i < total - failed; i++)); do printf '%s pass ctest\n' "$stage" >>"$RESULTS"; done
    for name in $names; do record "$stage" fail "ctest $name"; done
    if ((failed)); then
        {
            echo "--- $stage: the failed tests' own words (failures, fatal messages, sanitizer reports) ---"
            grep -E -A5 '^(FAIL!|XPASS|QFATAL)|\*\*\*(Failed|Timeout|Exception)|(Address|Leak|Thread|UndefinedBehavior)Sanitizer|runtime error:' \
                "$log" | head -n 150 || true
        } >>"$FAILURES"
    fi
    # A failure that ctest counted but whose name we could not read still counts.
    local named
    named=$(wc -w <<<"$names")
    for ((i = named; i < failed; i++)); do record "$stage" fail "ctest (unnamed failure)"; done
    echo "ctest: $((total - failed)) of $total passed"
    ((failed == 0 && rc == 0))
}

# --- stages ----------------------------------------------------------------------------------------

# Stage a's build of one Qt version: its directory, and its configuration (stage e installs it).
a_dir() {
    echo "$BUILD_ROOT/qt$1-relwithdebinfo"
}

# configure_a <qt> [cmake args...]
configure_a() {
    local qt=$1
    shift
    configure "qt$qt-relwithdebinfo" "$(a_dir "$qt")" "$@"
}

stage_a() {
    local a=$ID dir
    dir=$(a_dir "$QT")
    must $a "configure" configure_a "$QT"
    must $a "build" build "$dir"
    echo "compiler warnings: $(warnings "$dir")"
    local ok=0
    run_ctest $a "$dir" "qt$QT-relwithdebinfo" || ok=1

    # Benchmarks measure nothing here; each program runs every benchmark for a moment so that the
    # result check each one makes is exercised, in a scratch directory for any files it writes.
    local bench scratch
    while IFS= read -r bench; do
        [[ -n $bench ]] || continue
        scratch=$(mktemp -d "$dir/bench-run.XXXXXX")
        local out="$scratch/output.txt" rc=0
        (cd "$scratch" && timeout 300 "$bench" --benchmark_min_time=0.01) >"$out" 2>&1 || rc=$?
        if ((rc == 0)) && ! grep -q 'ERROR OCCURRED' "$out"; then
            record $a pass "benchmark $(basename "$bench")"
        else
            cat "$out"
            record $a fail "benchmark $(basename "$bench") (exit $rc)"
            ok=1
        fi
        rm -rf "$scratch"
    done < <(find "$dir/benchmarks" -maxdepth 1 -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
    return $ok
}

stage_b() {
    local b=$ID preset="qt$QT-asan-ubsan"
    local dir="$BUILD_ROOT/$preset"
    # The sanitizer builds are unity builds: the library's folders and the tools compile as a few
    # units each, a quarter to a third less compile time on two cores (the suites are one file each
    # and stay as they are). What the sanitizers check does not depend on how sources are grouped
    # into units, with one exception kept: the initialization-order check (in the test preset's
    # ASAN_OPTIONS) sees one unit's initializer reach another unit's global, and the library's one
    # static object (the agent's logger) is in a file of its own. Stage a, which stage e installs,
    # stays a file-by-file build.
    must $b "configure" configure "$preset" "$dir"
    must $b "build" build "$dir"
    run_ctest $b "$dir" "$preset"
}

stage_c() {
    local c=$ID preset="qt$QT-tsan"
    local dir="$BUILD_ROOT/$preset"
    # A unity build, as in stage b.
    must $c "configure" configure "$preset" "$dir"
    # Build only the suites that run here, when each is a target of its own name (as kelzo_add_test
    # makes them); otherwise everything.
    local suites targets
    suites=$(cd "$ROOT" && ctest --preset "$preset" --test-dir "$dir" -N | sed -n -E 's/^[[:space:]]*Test[[:space:]]+#[0-9]+: ([^ ]+).*/\1/p')
    targets=$(cmake --build "$dir" --target help | sed -n -E 's/^\.\.\. ([^ ]+).*/\1/p')
    local wanted=() all_targets=1 s
    for s in $suites; do
        if grep -Fxq "$s" <<<"$targets"; then wanted+=("$s"); else all_targets=0; fi
    done
    if ((all_targets && ${#wanted[@]})); then
        must $c "build" build "$dir" "${wanted[@]}"
    else
        must $c "build" build "$dir"
    fi
    run_ctest $c "$dir" "$preset"
}

stage_d() {
    local d=$ID
    if [[ ! -f $ROOT/tests/fuzz/CMakeLists.txt ]]; then
        record $d skip "fuzz_jsonwriter (tests/fuzz does not exist yet)"
        return 0
    fi
    command -v clang++ >/dev/null || { record $d fail "clang++ not found"; return 1; }
    local dir="$BUILD_ROOT/qt$QT-fuzz"
    must $d "configure" configure "qt$QT-fuzz" "$dir"
    must $d "build" build "$dir" fuzz_jsonwriter
    local fuzzer
    fuzzer=$(find "$dir" -type f -name fuzz_jsonwriter -perm -u+x | head -n1)
    [[ -n $fuzzer ]] || { record $d fail "fuzz_jsonwriter was not built"; return 1; }

    # New inputs go to a scratch corpus; the checked-in seeds are only read.
    local corpus="$dir/corpus" artifacts="$dir/artifacts"
    rm -rf "$corpus" "$artifacts"
    mkdir -p "$corpus" "$artifacts"
    local options=() seeds=() dict
    [[ -d $ROOT/tests/fuzz/corpus ]] && seeds+=("$ROOT/tests/fuzz/corpus")
    dict=$(find "$ROOT/tests/fuzz" -maxdepth 1 -name '*.dict' | head -n1)
    [[ -n $dict ]] && options+=("-dict=$dict")
    local rc=0
    local versions seconds
    versions=$(wc -w <<<"$QT_VERSIONS")
    seconds=$((FUZZ_SECONDS / versions))
    ((seconds >= 10)) || seconds=10
    (cd "$dir" && "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "${options[@]}" "$corpus" "${seeds[@]}") || rc=$?
    if ((rc == 0)); then
        record $d pass "fuzz_jsonwriter for ${seconds}s"
    else
        ls -l "$artifacts"
        record $d fail "fuzz_jsonwriter (exit $rc, crash inputs in $artifacts)"
        return 1
    fi
}

stage_e() {
    # The builds are stage a's: configured with no prefix, optimised, with tests, the way a
    # distribution builds (and tests) before it installs; what is installed does not depend on the
    # tests, examples or benchmarks being configured. Built once, they are not built again for this
    # stage; without stage a, what is installed is built here.
    local qt tree first="" beside=() BUILD_LOG
    for qt in $QT_VERSIONS; do
        tree=$(a_dir "$qt")
        BUILD_LOG="$BUILD_ROOT/install-build-qt$qt.log"
        if [[ ! -f $tree/CMakeCache.txt ]]; then
            must e "Qt $qt: configure" configure_a "$qt"
        fi
        must e "Qt $qt: build" build "$tree" kelzoagent kelzoagentqmlplugin docs
        if [[ -z $first ]]; then first=$qt; else beside+=("$tree"); fi
    done
    # The first version's build holds the checks; it is told where the others' builds are.
    local joined
    joined=$(IFS=';' && echo "${beside[*]}")
    must e "configure the install checks" configure_a "$first" -DKELZO_INSTALL_CHECK_BESIDE="$joined"
    run_ctest e "$(a_dir "$first")" "qt$first-install"
}

stage_f() {
    local targets tests
    if (($(nproc) >= 8)); then
        targets=${KELZO_CROSS_TARGETS:-arm64-qt6 armhf-qt6 armhf-qt5}
        tests=${KELZO_CROSS_TESTS:-}
    else
        targets=${KELZO_CROSS_TARGETS:-armhf-qt6}
        tests=${KELZO_CROSS_TESTS-^tst_(sharedtext|batchdocument|jsonwriter|eventlog|kelzodatabase|storeclaim|acceptedrows|deliveryflows|batchpost)$}
    fi
    local target ok=0 log line passed total
    for target in $targets; do
        log="$BUILD_ROOT/cross-$target.log"
        KELZO_CROSS_ROOT="$BUILD_ROOT/cross" KELZO_CROSS_TESTS="$tests" KELZO_JOBS="$JOBS" \
            bash "$ROOT/scripts/cross-test.sh" "$target" 2>&1 | tee "$log" || ok=1
        line=$(sed -n -E "s/^cross $target: ([0-9]+) of ([0-9]+) passed$/\1 \2/p" "$log" | tail -n1)
        if [[ -z $line ]]; then
            record f fail "cross $target: did not build or run (see $log)"
            ok=1
            continue
        fi
        read -r passed total <<<"$line"
        for ((i = 0; i < passed; i++)); do printf 'f pass cross %s\n' "$target" >>"$RESULTS"; done
        if ((passed < total)); then
            for ((i = passed; i < total; i++)); do printf 'f fail cross %s\n' "$target" >>"$RESULTS"; done
            {
                echo "--- f: cross $target, the failed tests' own words ---"
                grep -E -A5 '^(FAIL!|QFATAL)|\*\*\*(Failed|Timeout|Exception)|The following tests FAILED' "$log" | head -n 100 || true
            } >>"$FAILURES"
            ok=1
        fi
    done
    return $ok
}

# --- driver ----------------------------------------------------------------------------------------

declare -A TITLE=(
    [a]="RelWithDebInfo build, all tests, benchmark smoke"
    [b]="ASan+UBSan build, all tests"
    [c]="TSan build, concurrency tests"
    [d]="libFuzzer fuzz_jsonwriter"
    [e]="install and consume"
    [f]="ARM cross builds, tests under qemu-user"
)
declare -A WALL

# Stages a-d run once per Qt version ("a/qt6", "a/qt5", ...); e and f handle every version at once.
RUNS=()
for s in $STAGES; do
    [[ -n ${TITLE[$s]:-} ]] || { echo "unknown stage '$s' (stages: a b c d e f)" >&2; exit 2; }
    if [[ $s == e || $s == f ]]; then
        RUNS+=("$s")
    else
        for q in $QT_VERSIONS; do RUNS+=("$s/qt$q"); done
    fi
done

start_all=$SECONDS
for run in "${RUNS[@]}"; do
    s=${run%%/*}
    ID=$run
    if [[ $run == */qt* ]]; then QT=${run##*/qt}; fi
    echo
    echo "=== stage $run: ${TITLE[$s]} ==="
    start=$SECONDS
    set +e
    (set -e; "stage_$s") 2>&1 | tee "$BUILD_ROOT/stage-${run//\//-}.log"
    rc=${PIPESTATUS[0]}
    set -e
    WALL[$run]=$((SECONDS - start))
    # A stage that stopped without saying why still fails.
    if ((rc != 0)) && ! grep -q "^$run fail " "$RESULTS"; then
        record "$run" fail "stage stopped (exit $rc)"
    fi
done

echo
if [[ -s $FAILURES ]]; then
    echo "=== failures ==="
    cat "$FAILURES"
    echo
fi
echo "=== summary ==="
total_pass=0
total_fail=0
total_skip=0
for run in "${RUNS[@]}"; do
    s=${run%%/*}
    p=$(grep -c "^$run pass " "$RESULTS" || true)
    f=$(grep -c "^$run fail " "$RESULTS" || true)
    k=$(grep -c "^$run skip " "$RESULTS" || true)
    total_pass=$((total_pass + p))
    total_fail=$((total_fail + f))
    total_skip=$((total_skip + k))
    if ((f)); then
        verdict=FAIL
    elif ((p)); then
        verdict=PASS
    else
        verdict=SKIP
    fi
    failed_names=$(sed -n "s|^$run fail ||p" "$RESULTS" | paste -sd ';' - | sed 's/;/; /g')
    printf 'stage %s (%s): %s, %d passed, %d failed, %d skipped, %dm%02ds%s\n' \
        "$run" "${TITLE[$s]}" "$verdict" "$p" "$f" "$k" $((WALL[$run] / 60)) $((WALL[$run] % 60)) \
        "${failed_names:+ -- failed: $failed_names}"
done
elapsed=$((SECONDS - start_all))
printf 'total wall time %dm%02ds\n' $((elapsed / 60)) $((elapsed % 60))
if ((total_skip)); then
    echo "$total_pass passed, $total_fail failed, $total_skip skipped"
else
    echo "$total_pass passed, $total_fail failed"
fi
((total_fail == 0))
