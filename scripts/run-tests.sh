#!/usr/bin/env bash
# Builds and runs every check of the project, one stage after another, each stage in its own build
# directory under build-tests/ (or $KELZO_TEST_BUILD_ROOT):
#   a  RelWithDebInfo build of the library, tests, examples, tools and benchmarks; every CTest suite;
#      a very short run of every benchmark program, so that each checks its result once
#   b  AddressSanitizer + UndefinedBehaviorSanitizer (Debug, UBSan not recoverable, leak detection on
#      with tests/lsan.supp): every CTest suite
#   c  ThreadSanitizer: the suites labelled "concurrency" (suppressions in tests/tsan.supp)
#   d  libFuzzer (clang): fuzz_jsonwriter for $KELZO_FUZZ_SECONDS seconds (60); skipped while
#      tests/fuzz does not exist
#   e  install into a temporary prefix and consume it as a host would: CMake package, pkg-config,
#      add_subdirectory, and the public header compiled alone against Qt 5 Core
#
# The closing line "N passed, N failed" counts checks: every CTest test of stages a-c, every
# benchmark program's short run, the fuzz run and every install/consume check; a stage that cannot
# configure or build counts as one failed check. The exit status is non-zero when any check failed.
#
# Environment: KELZO_TEST_BUILD_ROOT, KELZO_STAGES (default "a b c d e"), KELZO_JOBS (default nproc),
# KELZO_FUZZ_SECONDS (default 60).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_ROOT=${KELZO_TEST_BUILD_ROOT:-$ROOT/build-tests}
STAGES=${KELZO_STAGES:-a b c d e}
JOBS=${KELZO_JOBS:-$(nproc)}
FUZZ_SECONDS=${KELZO_FUZZ_SECONDS:-60}

mkdir -p "$BUILD_ROOT"
BUILD_ROOT=$(cd "$BUILD_ROOT" && pwd)
RESULTS="$BUILD_ROOT/results.txt"
: >"$RESULTS"

# Qt Test and the demo need no display; nothing may wait for a terminal.
export QT_QPA_PLATFORM=offscreen
exec </dev/null

# --- helpers (run inside a stage's subshell) -----------------------------------------------------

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

configure() {
    local dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" -DKELZO_BUILD_TESTS=ON "$@"
}

# build <dir> [targets...]: keeps the compiler's output in <dir>/build.log for the warning count.
build() {
    local dir=$1
    shift
    local args=()
    (($#)) && args=(--target "$@")
    cmake --build "$dir" -j"$JOBS" "${args[@]}" 2>&1 | tee "$dir/build.log"
}

warnings() {
    local n
    n=$(grep -c 'warning:' "$1/build.log" 2>/dev/null || true)
    echo "${n:-0}"
}

# run_ctest <stage> <dir> [ctest args...]: every test counts as one check.
run_ctest() {
    local stage=$1 dir=$2
    shift 2
    local log="$dir/ctest.log" rc=0
    (cd "$dir" && ctest -j"$JOBS" --output-on-failure --no-tests=error "$@") 2>&1 | tee "$log" || rc=$?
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
    # A failure that ctest counted but whose name we could not read still counts.
    local named
    named=$(wc -w <<<"$names")
    for ((i = named; i < failed; i++)); do record "$stage" fail "ctest (unnamed failure)"; done
    echo "ctest: $((total - failed)) of $total passed"
    ((failed == 0 && rc == 0))
}

# --- stages ----------------------------------------------------------------------------------------

stage_a() {
    local dir="$BUILD_ROOT/a-relwithdebinfo"
    must a "configure" configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKELZO_BUILD_EXAMPLES=ON -DKELZO_BUILD_BENCHMARKS=ON
    must a "build" build "$dir"
    echo "compiler warnings: $(warnings "$dir")"
    local ok=0
    run_ctest a "$dir" || ok=1

    # Benchmarks measure nothing here; each program runs every benchmark for a moment so that the
    # result check each one makes is exercised, in a scratch directory for any files it writes.
    local bench scratch
    while IFS= read -r bench; do
        [[ -n $bench ]] || continue
        scratch=$(mktemp -d "$dir/bench-run.XXXXXX")
        local out="$scratch/output.txt" rc=0
        (cd "$scratch" && timeout 300 "$bench" --benchmark_min_time=0.01) >"$out" 2>&1 || rc=$?
        if ((rc == 0)) && ! grep -q 'ERROR OCCURRED' "$out"; then
            record a pass "benchmark $(basename "$bench")"
        else
            cat "$out"
            record a fail "benchmark $(basename "$bench") (exit $rc)"
            ok=1
        fi
        rm -rf "$scratch"
    done < <(find "$dir/benchmarks" -maxdepth 1 -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
    return $ok
}

stage_b() {
    local dir="$BUILD_ROOT/b-asan-ubsan"
    must b "configure" configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DKELZO_SANITIZE="address;undefined" \
        -DKELZO_BUILD_EXAMPLES=ON -DKELZO_BUILD_BENCHMARKS=OFF
    must b "build" build "$dir"
    # check_initialization_order: the logger is built during static initialization from string
    # constants of other files, which is exactly what that check watches.
    ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1" \
    LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        run_ctest b "$dir"
}

stage_c() {
    local dir="$BUILD_ROOT/c-tsan"
    must c "configure" configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELZO_SANITIZE=thread \
        -DKELZO_BUILD_EXAMPLES=ON -DKELZO_BUILD_BENCHMARKS=OFF
    # Build only the suites that run here, when each is a target of its own name (as kelzo_add_test
    # makes them); otherwise everything.
    local suites targets
    suites=$(cd "$dir" && ctest -N -L concurrency | sed -n -E 's/^[[:space:]]*Test[[:space:]]+#[0-9]+: ([^ ]+).*/\1/p')
    targets=$(cmake --build "$dir" --target help | sed -n -E 's/^\.\.\. ([^ ]+).*/\1/p')
    local wanted=() all_targets=1 s
    for s in $suites; do
        if grep -Fxq "$s" <<<"$targets"; then wanted+=("$s"); else all_targets=0; fi
    done
    if ((all_targets && ${#wanted[@]})); then
        must c "build" build "$dir" "${wanted[@]}"
    else
        must c "build" build "$dir"
    fi
    run_ctest c "$dir" -L concurrency
}

stage_d() {
    if [[ ! -f $ROOT/tests/fuzz/CMakeLists.txt ]]; then
        record d skip "fuzz_jsonwriter (tests/fuzz does not exist yet)"
        return 0
    fi
    command -v clang++ >/dev/null || { record d fail "clang++ not found"; return 1; }
    local dir="$BUILD_ROOT/d-fuzz"
    must d "configure" env CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKELZO_BUILD_TESTS=OFF -DKELZO_BUILD_FUZZERS=ON -DKELZO_BUILD_EXAMPLES=OFF -DKELZO_BUILD_BENCHMARKS=OFF
    must d "build" build "$dir" fuzz_jsonwriter
    local fuzzer
    fuzzer=$(find "$dir" -type f -name fuzz_jsonwriter -perm -u+x | head -n1)
    [[ -n $fuzzer ]] || { record d fail "fuzz_jsonwriter was not built"; return 1; }

    # New inputs go to a scratch corpus; the checked-in seeds are only read.
    local corpus="$dir/corpus" artifacts="$dir/artifacts"
    rm -rf "$corpus" "$artifacts"
    mkdir -p "$corpus" "$artifacts"
    local options=() seeds=() dict
    [[ -d $ROOT/tests/fuzz/corpus ]] && seeds+=("$ROOT/tests/fuzz/corpus")
    dict=$(find "$ROOT/tests/fuzz" -maxdepth 1 -name '*.dict' | head -n1)
    [[ -n $dict ]] && options+=("-dict=$dict")
    local rc=0
    (cd "$dir" && "$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "${options[@]}" "$corpus" "${seeds[@]}") || rc=$?
    if ((rc == 0)); then
        record d pass "fuzz_jsonwriter for ${FUZZ_SECONDS}s"
    else
        ls -l "$artifacts"
        record d fail "fuzz_jsonwriter (exit $rc, crash inputs in $artifacts)"
        return 1
    fi
}

# build_host <source dir> <build dir> [cmake args...]: configures and builds a consumer project.
build_host() {
    local src=$1 dir=$2
    shift 2
    cmake -S "$src" -B "$dir" "$@" && cmake --build "$dir" -j"$JOBS"
}

pc_version_is() {
    [[ $(pkg-config --modversion kelzoagent) == "$1" ]]
}

# check <what> <command...>: one install/consume check.
check() {
    local what=$1
    shift
    if "$@"; then
        record e pass "$what"
        return 0
    fi
    record e fail "$what"
    return 1
}

# run_host <executable>: runs a consumer in a scratch directory, shows and checks its batch.
run_host() {
    local scratch out rc=0
    scratch=$(mktemp -d)
    out=$( (cd "$scratch" && timeout 60 "$1") 2>&1) || rc=$?
    rm -rf "$scratch"
    printf '%s\n' "$out" | head -n 40
    ((rc == 0)) && grep -q '"Events"' <<<"$out" && grep -q 'ConsumerStarted' <<<"$out"
}

# run_qml_host <executable> <qml import dir>: the QML host finds the installed module on the import
# path; its batch holds the C++ event and the QML ones, in one EventId sequence.
run_qml_host() {
    local scratch out rc=0
    scratch=$(mktemp -d)
    out=$( (cd "$scratch" && QML2_IMPORT_PATH="$2" QML_IMPORT_PATH="$2" timeout 60 "$1") 2>&1) || rc=$?
    rm -rf "$scratch"
    printf '%s\n' "$out" | head -n 40
    ((rc == 0)) && grep -q 'ConsumerStarted' <<<"$out" && grep -q 'ConsumerQmlReady' <<<"$out" &&
        grep -q '"EventId" : 2' <<<"$out"
}

# The QML module beside the library, its plug-in finding the library by its own place, and the
# API reference.
check_qml_and_docs() {
    local prefix=$1 moddir=$2 ok=0
    [[ -f $moddir/qmldir && -f $moddir/libkelzoagentqmlplugin.so ]] || { echo "QML module incomplete in $moddir"; ok=1; }
    ldd "$moddir/libkelzoagentqmlplugin.so" | grep -q "libkelzoagent.so.1 => $prefix/" ||
        { echo "the plug-in does not find the installed library:"; ldd "$moddir/libkelzoagentqmlplugin.so"; ok=1; }
    [[ -f $prefix/share/doc/KelzoAgent/html/index.html && -f $prefix/share/doc/KelzoAgent/html/classKelzoAgent.html ]] ||
        { echo "API reference not installed in $prefix/share/doc/KelzoAgent/html"; ok=1; }
    return $ok
}

check_layout() {
    local prefix=$1 libdir=$2
    local ok=0
    [[ -L $libdir/libkelzoagent.so && $(readlink "$libdir/libkelzoagent.so") == libkelzoagent.so.1 ]] || { echo "libkelzoagent.so is not a link to libkelzoagent.so.1"; ok=1; }
    [[ -L $libdir/libkelzoagent.so.1 && $(readlink "$libdir/libkelzoagent.so.1") == libkelzoagent.so.1.2.0 ]] || { echo "libkelzoagent.so.1 is not a link to libkelzoagent.so.1.2.0"; ok=1; }
    [[ -f $libdir/libkelzoagent.so.1.2.0 && ! -L $libdir/libkelzoagent.so.1.2.0 ]] || { echo "libkelzoagent.so.1.2.0 missing"; ok=1; }
    local headers
    headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
    [[ $headers == "./KelzoAgent/kelzoagent.h ./KelzoAgent/kelzoagent_export.h " ]] || { echo "installed headers: $headers"; ok=1; }
    local f
    for f in KelzoAgentConfig.cmake KelzoAgentConfigVersion.cmake KelzoAgentTargets.cmake; do
        [[ -f $libdir/cmake/KelzoAgent/$f ]] || { echo "missing $libdir/cmake/KelzoAgent/$f"; ok=1; }
    done
    [[ -f $libdir/pkgconfig/kelzoagent.pc ]] || { echo "missing $libdir/pkgconfig/kelzoagent.pc"; ok=1; }
    # Internal static libraries are linked into the shared one and never installed.
    if find "$prefix" -name '*.a' | grep -q .; then echo "static libraries installed: $(find "$prefix" -name '*.a')"; ok=1; fi
    return $ok
}

# Any 1.x at or above the asked version is accepted, another major version is not.
check_version_file() {
    local file=$1 script ok=0 want answer
    script=$(mktemp --suffix=.cmake)
    cat >"$script" <<'EOF'
include("${VERSION_FILE}")
message("${PACKAGE_VERSION_COMPATIBLE}")
EOF
    for want in 1.0:TRUE 1.2:TRUE 1.2.0:TRUE 1.3:FALSE 2.0:FALSE 0.9:FALSE; do
        answer=$(cmake -DVERSION_FILE="$file" -DPACKAGE_FIND_VERSION="${want%%:*}" \
            -DPACKAGE_FIND_VERSION_MAJOR="${want%%.*}" -P "$script" 2>&1)
        [[ $answer == "${want##*:}" ]] || { echo "asking for ${want%%:*}: compatible=$answer"; ok=1; }
    done
    rm -f "$script"
    return $ok
}

# The public header alone, with nothing on the include path but the installed prefix and Qt 5 Core,
# under the strictest flags a host might use; and nothing it pulls in comes from another Qt module.
check_header_alone() {
    local prefix=$1 work src deps
    work=$(mktemp -d)
    src="$work/host.cpp"
    cat >"$src" <<'EOF'
#include <KelzoAgent/kelzoagent.h>

int main()
{
    KelzoAgent::onEvent(QStringLiteral("HeaderAlone"));
    return KelzoAgent::ViewBatch().isEmpty() ? 1 : 0;
}
EOF
    local qt_flags flags
    read -ra qt_flags <<<"$(pkg-config --cflags Qt5Core)"
    flags=(-std=c++17 -fPIC -Wall -Wextra -Wpedantic -Werror -DQT_NO_CAST_FROM_ASCII
        -DQT_NO_CAST_TO_ASCII -DQT_NO_KEYWORDS -DQT_NO_FOREACH -DQT_NO_URL_CAST_FROM_STRING
        -I"$prefix/include" "${qt_flags[@]}")
    local ok=0
    c++ "${flags[@]}" -fsyntax-only "$src" || ok=1
    # shellcheck disable=SC1003 # the backslash is the line continuation of make rules
    deps=$(c++ "${flags[@]}" -M "$src" 2>/dev/null | tr -s ' \\' '\n' || true)
    local foreign
    foreign=$(grep -E '/Qt(Network|Sql|Positioning|SystemInfo|Gui|Widgets)/' <<<"$deps" || true)
    [[ -z $foreign ]] || { echo "the public header pulls in other Qt modules:"; echo "$foreign"; ok=1; }
    rm -rf "$work"
    return $ok
}

stage_e() {
    local dir="$BUILD_ROOT/e-install" prefix="$BUILD_ROOT/e-install/prefix"
    # A packager's build: the library alone, Release, installed with a prefix chosen only at install
    # time, so the package files must find their own place.
    must e "configure" cmake -S "$ROOT" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release \
        -DKELZO_BUILD_TESTS=OFF -DKELZO_BUILD_EXAMPLES=OFF -DKELZO_BUILD_BENCHMARKS=OFF
    must e "build" build "$dir/build" kelzoagent kelzoagentqmlplugin docs
    rm -rf "$prefix"
    must e "install" cmake --install "$dir/build" --prefix "$prefix"
    local lib libdir
    lib=$(find "$prefix" -name libkelzoagent.so | head -n1)
    [[ -n $lib ]] || { record e fail "install: no libkelzoagent.so under $prefix"; return 1; }
    libdir=$(dirname "$lib")

    local ok=0
    check "installed layout" check_layout "$prefix" "$libdir" || ok=1
    check "exported symbols of the installed library" \
        bash "$ROOT/tests/check-exports.sh" "$libdir/libkelzoagent.so.1.2.0" libkelzoagent.so.1 \
        "$prefix/include/KelzoAgent/kelzoagent.h" || ok=1
    check "version file: SameMajorVersion" check_version_file "$libdir/cmake/KelzoAgent/KelzoAgentConfigVersion.cmake" || ok=1
    local qmlmodule
    qmlmodule=$(dirname "$(find "$prefix" -path '*/qml/Kelzo/Agent/qmldir' | head -n1)")
    check "installed QML module and API reference" check_qml_and_docs "$prefix" "$qmlmodule" || ok=1

    rm -rf "$dir/consumer-cmake" "$dir/consumer-pkgconfig" "$dir/consumer-subdir"
    if check "find_package(KelzoAgent 1.2): configure and build examples/consumer" \
        build_host "$ROOT/examples/consumer" "$dir/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix"; then
        check "find_package(KelzoAgent 1.2): run" run_host "$dir/consumer-cmake/kelzo-consumer" || ok=1
        check "find_package(KelzoAgent 1.2): run the QML host" \
            run_qml_host "$dir/consumer-cmake/kelzo-consumer-qml" "$(dirname "$(dirname "$qmlmodule")")" || ok=1
    else
        ok=1
    fi

    export PKG_CONFIG_PATH="$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
    check "pkg-config: kelzoagent is version 1.2.0" pc_version_is 1.2.0 || ok=1
    if check "pkg-config: configure and build examples/consumer" \
        build_host "$ROOT/examples/consumer" "$dir/consumer-pkgconfig" -DKELZO_CONSUMER_USE_PKGCONFIG=ON; then
        check "pkg-config: run" run_host "$dir/consumer-pkgconfig/kelzo-consumer" || ok=1
    else
        ok=1
    fi

    if check "add_subdirectory: configure and build tests/subdir-consumer" \
        build_host "$ROOT/tests/subdir-consumer" "$dir/consumer-subdir" -DKELZO_SOURCE_DIR="$ROOT"; then
        check "add_subdirectory: run" run_host "$dir/consumer-subdir/subdir-consumer" || ok=1
    else
        ok=1
    fi

    check "public header alone with Qt 5 Core" check_header_alone "$prefix" || ok=1
    return $ok
}

# --- driver ----------------------------------------------------------------------------------------

declare -A TITLE=(
    [a]="RelWithDebInfo build, all tests, benchmark smoke"
    [b]="ASan+UBSan build, all tests"
    [c]="TSan build, concurrency tests"
    [d]="libFuzzer fuzz_jsonwriter"
    [e]="install and consume"
)
declare -A WALL

start_all=$SECONDS
for s in $STAGES; do
    [[ -n ${TITLE[$s]:-} ]] || { echo "unknown stage '$s' (stages: a b c d e)" >&2; exit 2; }
    echo
    echo "=== stage $s: ${TITLE[$s]} ==="
    start=$SECONDS
    set +e
    (set -e; "stage_$s") 2>&1 | tee "$BUILD_ROOT/stage-$s.log"
    rc=${PIPESTATUS[0]}
    set -e
    WALL[$s]=$((SECONDS - start))
    # A stage that stopped without saying why still fails.
    if ((rc != 0)) && ! grep -q "^$s fail " "$RESULTS"; then
        record "$s" fail "stage stopped (exit $rc)"
    fi
done

echo
echo "=== summary ==="
total_pass=0
total_fail=0
total_skip=0
for s in $STAGES; do
    p=$(grep -c "^$s pass " "$RESULTS" || true)
    f=$(grep -c "^$s fail " "$RESULTS" || true)
    k=$(grep -c "^$s skip " "$RESULTS" || true)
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
    failed_names=$(sed -n "s/^$s fail //p" "$RESULTS" | paste -sd ';' - | sed 's/;/; /g')
    printf 'stage %s (%s): %s, %d passed, %d failed, %d skipped, %dm%02ds%s\n' \
        "$s" "${TITLE[$s]}" "$verdict" "$p" "$f" "$k" $((WALL[$s] / 60)) $((WALL[$s] % 60)) \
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
