#!/usr/bin/env bash
# Builds and runs every check of the project, one stage after another, for each Qt major version
# (Qt 6, then Qt 5.15), each stage in its own build directory under build-tests/ (or
# $KELZO_TEST_BUILD_ROOT), named after the stage and the version (a-qt6-relwithdebinfo, ...):
#   a  RelWithDebInfo build of the library, tests, examples, tools and benchmarks; every CTest suite;
#      a very short run of every benchmark program, so that each checks its result once
#   b  AddressSanitizer + UndefinedBehaviorSanitizer (Debug, UBSan not recoverable, leak detection on
#      with tests/lsan.supp): every CTest suite
#   c  ThreadSanitizer: the suites labelled "concurrency" (suppressions in tests/tsan.supp)
#   d  libFuzzer (clang): fuzz_jsonwriter for $KELZO_FUZZ_SECONDS seconds (60) in all, shared
#      among the Qt versions (the writer's code is the same on both, Qt's strings are not); skipped while
#      tests/fuzz does not exist
#   e  install every Qt version's build (stage a's) into one temporary prefix, side by side, and
#      consume each as a host would: CMake package, pkg-config, add_subdirectory, and the public
#      header compiled alone against that version's Qt Core
#
# The closing line "N passed, N failed" counts checks: every CTest test of stages a-c, every
# benchmark program's short run, the fuzz runs and every install/consume check, for each Qt version;
# a stage that cannot configure or build counts as one failed check. The exit status is non-zero
# when any check failed.
#
# Environment: KELZO_TEST_BUILD_ROOT, KELZO_STAGES (default "a b c d e"), KELZO_QT_VERSIONS (default
# "6 5"), KELZO_JOBS (default nproc), KELZO_FUZZ_SECONDS (default 60, in all).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_ROOT=${KELZO_TEST_BUILD_ROOT:-$ROOT/build-tests}
STAGES=${KELZO_STAGES:-a b c d e}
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

# Line tables (-g1) are all that backtraces and sanitizer reports use, at a fraction of the compile
# time of full debug information; the whole run must fit CI's 30 minutes on two cores.
configure() {
    local dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" -DKELZO_QT_MAJOR_VERSION="$QT" -DKELZO_BUILD_TESTS=ON \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1" "$@"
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
    echo "$BUILD_ROOT/a-qt$1-relwithdebinfo"
}

# configure_a <qt> <dir>
configure_a() {
    local QT=$1
    configure "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELZO_BUILD_EXAMPLES=ON -DKELZO_BUILD_BENCHMARKS=ON
}

stage_a() {
    local a=$ID dir
    dir=$(a_dir "$QT")
    must $a "configure" configure_a "$QT" "$dir"
    must $a "build" build "$dir"
    echo "compiler warnings: $(warnings "$dir")"
    local ok=0
    run_ctest $a "$dir" || ok=1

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
    local b=$ID dir="$BUILD_ROOT/b-qt$QT-asan-ubsan"
    # The sanitizer builds are unity builds: the library's folders and the tools compile as a few
    # units each, a quarter to a third less compile time on two cores (the suites are one file each
    # and stay as they are). What the sanitizers check does not depend on how sources are grouped
    # into units, with one exception kept: the initialization-order check below sees one unit's
    # initializer reach another unit's global, and the library's one static object (the agent's
    # logger) is in a file of its own. Stage a, which stage e installs, stays a file-by-file build.
    must $b "configure" configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DKELZO_SANITIZE="address;undefined" \
        -DKELZO_BUILD_EXAMPLES=ON -DKELZO_BUILD_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD=ON
    must $b "build" build "$dir"
    # check_initialization_order: the logger is built during static initialization from string
    # constants of other files, which is exactly what that check watches.
    ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1" \
    LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        run_ctest $b "$dir"
}

stage_c() {
    local c=$ID dir="$BUILD_ROOT/c-qt$QT-tsan"
    # A unity build, as in stage b.
    must $c "configure" configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELZO_SANITIZE=thread \
        -DKELZO_BUILD_EXAMPLES=ON -DKELZO_BUILD_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD=ON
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
        must $c "build" build "$dir" "${wanted[@]}"
    else
        must $c "build" build "$dir"
    fi
    run_ctest $c "$dir" -L concurrency
}

stage_d() {
    local d=$ID
    if [[ ! -f $ROOT/tests/fuzz/CMakeLists.txt ]]; then
        record $d skip "fuzz_jsonwriter (tests/fuzz does not exist yet)"
        return 0
    fi
    command -v clang++ >/dev/null || { record $d fail "clang++ not found"; return 1; }
    local dir="$BUILD_ROOT/d-qt$QT-fuzz"
    must $d "configure" env CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -DKELZO_QT_MAJOR_VERSION="$QT" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKELZO_BUILD_TESTS=OFF -DKELZO_BUILD_FUZZERS=ON -DKELZO_BUILD_EXAMPLES=OFF -DKELZO_BUILD_BENCHMARKS=OFF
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

# build_host <source dir> <build dir> [cmake args...]: configures and builds a consumer project.
build_host() {
    local src=$1 dir=$2
    shift 2
    cmake -S "$src" -B "$dir" "$@" && cmake --build "$dir" -j"$JOBS"
}

# The installed names of one Qt version's build: Qt 5 keeps the original ones, Qt 6 adds a suffix,
# so that both live in one prefix.
names_for() {
    if [[ $1 == 5 ]]; then
        LIBNAME=kelzoagent PACKAGE=KelzoAgent PCNAME=kelzoagent INCSUB=""
    else
        LIBNAME=kelzoagent-qt$1 PACKAGE=KelzoAgentQt$1 PCNAME=kelzoagent-qt$1 INCSUB=KelzoAgentQt$1
    fi
}

pc_version_is() {
    [[ $(pkg-config --modversion "$1") == "$2" ]]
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

# check_qml_and_docs <prefix> <libdir> <qt>: the QML module beside the library, its plug-in finding
# that version's library by its own place, and the API reference.
check_qml_and_docs() {
    local prefix=$1 libdir=$2 qt=$3 ok=0
    names_for "$qt"
    local moddir=$libdir/qt$qt/qml/Kelzo/Agent docdir=$prefix/share/doc/$PACKAGE/html
    [[ -f $moddir/qmldir && -f $moddir/libkelzoagentqmlplugin.so ]] || { echo "QML module incomplete in $moddir"; ok=1; }
    # Read whole before it is searched: the loader writes line by line, and under pipefail a grep -q
    # that stops at the match would fail the check whenever ldd is still writing.
    local deps
    deps=$(ldd "$moddir/libkelzoagentqmlplugin.so" 2>&1) || true
    grep -q "lib$LIBNAME.so.1 => $prefix/" <<<"$deps" ||
        { echo "the plug-in does not find the installed library:"; echo "$deps"; ok=1; }
    [[ -f $docdir/index.html && -f $docdir/classKelzoAgent.html ]] || { echo "API reference not installed in $docdir"; ok=1; }
    return $ok
}

# check_layout <prefix> <libdir> <qt>: that version's files, all present.
check_layout() {
    local prefix=$1 libdir=$2 qt=$3
    names_for "$qt"
    local ok=0 lib=lib$LIBNAME
    [[ -L $libdir/$lib.so && $(readlink "$libdir/$lib.so") == $lib.so.1 ]] || { echo "$lib.so is not a link to $lib.so.1"; ok=1; }
    [[ -L $libdir/$lib.so.1 && $(readlink "$libdir/$lib.so.1") == $lib.so.1.2.0 ]] || { echo "$lib.so.1 is not a link to $lib.so.1.2.0"; ok=1; }
    [[ -f $libdir/$lib.so.1.2.0 && ! -L $libdir/$lib.so.1.2.0 ]] || { echo "$lib.so.1.2.0 missing"; ok=1; }
    local incdir=$prefix/include${INCSUB:+/$INCSUB} f
    for f in kelzoagent.h kelzoagent_export.h; do
        [[ -f $incdir/KelzoAgent/$f ]] || { echo "missing $incdir/KelzoAgent/$f"; ok=1; }
    done
    for f in ${PACKAGE}Config.cmake ${PACKAGE}ConfigVersion.cmake ${PACKAGE}Targets.cmake; do
        [[ -f $libdir/cmake/$PACKAGE/$f ]] || { echo "missing $libdir/cmake/$PACKAGE/$f"; ok=1; }
    done
    [[ -f $libdir/pkgconfig/$PCNAME.pc ]] || { echo "missing $libdir/pkgconfig/$PCNAME.pc"; ok=1; }
    return $ok
}

# check_prefix <prefix> <qt versions...>: exactly the files of the versions installed, nothing
# internal, and no file that two versions would both own.
check_prefix() {
    local prefix=$1
    shift
    local ok=0 expected=() qt
    for qt in "$@"; do
        names_for "$qt"
        local inc=include${INCSUB:+/$INCSUB}/KelzoAgent
        expected+=("$inc/kelzoagent.h" "$inc/kelzoagent_export.h")
    done
    local headers want
    headers=$(cd "$prefix" && find include -type f | sort | tr '\n' ' ')
    want=$(printf '%s\n' "${expected[@]}" | sort | tr '\n' ' ')
    [[ $headers == "$want" ]] || { echo "installed headers: $headers (expected $want)"; ok=1; }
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

# The public header alone, with nothing on the include path but the installed prefix and that Qt
# version's Core, under the strictest flags a host might use; and nothing it pulls in comes from
# another Qt module.
check_header_alone() {
    local prefix=$1 qt=$2 work src deps
    names_for "$qt"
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
    read -ra qt_flags <<<"$(pkg-config --cflags "Qt${qt}Core")"
    flags=(-std=c++17 -fPIC -Wall -Wextra -Wpedantic -Werror -DQT_NO_CAST_FROM_ASCII
        -DQT_NO_CAST_TO_ASCII -DQT_NO_KEYWORDS -DQT_NO_FOREACH -DQT_NO_URL_CAST_FROM_STRING
        -I"$prefix/include${INCSUB:+/$INCSUB}" "${qt_flags[@]}")
    local ok=0
    c++ "${flags[@]}" -fsyntax-only "$src" || ok=1
    # shellcheck disable=SC1003 # the backslash is the line continuation of make rules
    deps=$(c++ "${flags[@]}" -M "$src" 2>/dev/null | tr -s ' \\' '\n' || true)
    local foreign
    foreign=$(grep -E '/Qt(Network|Sql|Positioning|SystemInfo|DBus|Gui|Widgets)/' <<<"$deps" || true)
    [[ -z $foreign ]] || { echo "the public header pulls in other Qt modules:"; echo "$foreign"; ok=1; }
    rm -rf "$work"
    return $ok
}

# consume <prefix> <libdir> <qt>: the installed build of one Qt version, used three ways.
consume() {
    local prefix=$1 libdir=$2 qt=$3 dir="$BUILD_ROOT/e-install/consumers-qt$3" ok=0
    names_for "$qt"
    rm -rf "$dir"
    mkdir -p "$dir"
    check "Qt $qt: installed layout" check_layout "$prefix" "$libdir" "$qt" || ok=1
    check "Qt $qt: exported symbols of the installed library" \
        bash "$ROOT/tests/check-exports.sh" "$libdir/lib$LIBNAME.so.1.2.0" "lib$LIBNAME.so.1" \
        "$prefix/include${INCSUB:+/$INCSUB}/KelzoAgent/kelzoagent.h" || ok=1
    check "Qt $qt: version file: SameMajorVersion" \
        check_version_file "$libdir/cmake/$PACKAGE/${PACKAGE}ConfigVersion.cmake" || ok=1
    check "Qt $qt: installed QML module and API reference" check_qml_and_docs "$prefix" "$libdir" "$qt" || ok=1

    if check "Qt $qt: find_package($PACKAGE 1.2): configure and build examples/consumer" \
        build_host "$ROOT/examples/consumer" "$dir/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DKELZO_CONSUMER_QT="$qt"; then
        check "Qt $qt: find_package($PACKAGE 1.2): run" run_host "$dir/cmake/kelzo-consumer" || ok=1
        check "Qt $qt: find_package($PACKAGE 1.2): links lib$LIBNAME.so.1" \
            bash -c "readelf -d '$dir/cmake/kelzo-consumer' | grep -q 'NEEDED.*\[lib$LIBNAME.so.1\]'" || ok=1
        check "Qt $qt: find_package($PACKAGE 1.2): run the QML host" \
            run_qml_host "$dir/cmake/kelzo-consumer-qml" "$libdir/qt$qt/qml" || ok=1
    else
        ok=1
    fi

    local pcpath="$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
    PKG_CONFIG_PATH="$pcpath" check "Qt $qt: pkg-config: $PCNAME is version 1.2.0" pc_version_is "$PCNAME" 1.2.0 || ok=1
    if PKG_CONFIG_PATH="$pcpath" check "Qt $qt: pkg-config: configure and build examples/consumer" \
        build_host "$ROOT/examples/consumer" "$dir/pkgconfig" -DKELZO_CONSUMER_USE_PKGCONFIG=ON -DKELZO_CONSUMER_QT="$qt"; then
        check "Qt $qt: pkg-config: run" run_host "$dir/pkgconfig/kelzo-consumer" || ok=1
    else
        ok=1
    fi

    if check "Qt $qt: add_subdirectory: configure and build tests/subdir-consumer" \
        build_host "$ROOT/tests/subdir-consumer" "$dir/subdir" -DKELZO_SOURCE_DIR="$ROOT" -DKELZO_QT_MAJOR_VERSION="$qt"; then
        check "Qt $qt: add_subdirectory: run" run_host "$dir/subdir/subdir-consumer" || ok=1
    else
        ok=1
    fi

    check "Qt $qt: public header alone with Qt $qt Core" check_header_alone "$prefix" "$qt" || ok=1
    return $ok
}

stage_e() {
    local root="$BUILD_ROOT/e-install" prefix="$BUILD_ROOT/e-install/prefix" qt
    rm -rf "$prefix"
    # A packager's build per Qt version, installed with a prefix chosen only at install time, so the
    # package files must find their own place. All go into one prefix, as a distribution would ship
    # them side by side. The build is stage a's: configured with no prefix, optimised, with tests,
    # the way a distribution builds (and tests) before it installs; what is installed (the library,
    # its headers and package files, the QML module, the API reference) does not depend on the tests,
    # examples or benchmarks being configured. Built once, it is not built again for this stage;
    # without stage a, its three targets are built here.
    local tree BUILD_LOG
    mkdir -p "$root"
    for qt in $QT_VERSIONS; do
        BUILD_LOG="$root/build-qt$qt.log"
        tree=$(a_dir "$qt")
        if [[ ! -f $tree/CMakeCache.txt ]]; then
            must e "Qt $qt: configure" configure_a "$qt" "$tree"
        fi
        must e "Qt $qt: build" build "$tree" kelzoagent kelzoagentqmlplugin docs
        must e "Qt $qt: install" cmake --install "$tree" --prefix "$prefix"
    done
    local lib libdir
    lib=$(find "$prefix" -name 'libkelzoagent*.so' | head -n1)
    [[ -n $lib ]] || { record e fail "install: no libkelzoagent*.so under $prefix"; return 1; }
    libdir=$(dirname "$lib")

    local ok=0
    # shellcheck disable=SC2086 # one word per version
    check "one prefix holds Qt ${QT_VERSIONS// /, Qt } side by side" check_prefix "$prefix" $QT_VERSIONS || ok=1
    for qt in $QT_VERSIONS; do
        consume "$prefix" "$libdir" "$qt" || ok=1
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
)
declare -A WALL

# Stages a-d run once per Qt version ("a/qt6", "a/qt5", ...); e handles every version at once.
RUNS=()
for s in $STAGES; do
    [[ -n ${TITLE[$s]:-} ]] || { echo "unknown stage '$s' (stages: a b c d e)" >&2; exit 2; }
    if [[ $s == e ]]; then
        RUNS+=("e")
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
