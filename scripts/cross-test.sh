#!/usr/bin/env bash
# Cross-builds the agent and its tests for ARM devices and runs the tests under user-mode emulation:
#
#   bash scripts/cross-test.sh [target...]     targets: arm64-qt6 armhf-qt6 armhf-qt5 arm64-qt5
#
# Default targets: arm64-qt6 armhf-qt6 armhf-qt5. For each target it makes a Debian 12 sysroot of
# that architecture (scripts/make-sysroot.sh: downloaded and unpacked, never installed over this
# machine's packages), configures with cmake/KelzoCrossToolchain.cmake, builds the library and its
# suites, and runs every suite with CTest under qemu-user, the sysroot as the loader's prefix; the
# suites' child hosts run under the same emulator. qemu-user comes from Debian 12's backports
# (release 10): Debian 12's own release 7.2 cannot start child processes for Qt (it reports pidfd
# support but refuses clone(CLONE_PIDFD), which QProcess uses); it is unpacked into the cross folder
# like the sysroots, not installed. The cross compilers are Debian's (scripts/install-deps.sh).
#
# Environment:
#   KELZO_CROSS_ROOT   where sysroots, qemu and builds go (default build-tests/cross)
#   KELZO_CROSS_TESTS  a CTest regular expression: only these suites are built and run (default: all)
#   KELZO_JOBS         parallel jobs (default nproc)
# Prints one line per target, "cross <target>: N of M passed", and exits non-zero when any failed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CROSS_ROOT=${KELZO_CROSS_ROOT:-$ROOT/build-tests/cross}
JOBS=${KELZO_JOBS:-$(nproc)}
TESTS=${KELZO_CROSS_TESTS:-}
targets=("$@")
((${#targets[@]})) || targets=(arm64-qt6 armhf-qt6 armhf-qt5)
mkdir -p "$CROSS_ROOT"
CROSS_ROOT=$(cd "$CROSS_ROOT" && pwd)

# --- qemu-user from Debian 12's backports, unpacked -------------------------------------------------

# The Debian archive this machine's apt already uses (its main suite's address), so that the
# backports suite is fetched from the same place.
debian_archive() {
    local uri
    uri=$(awk '/^URIs:/ { uri = $2 } /^Suites:/ && / bookworm( |$)/ { print uri; exit }' \
        /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
    if [[ -z $uri && -f /etc/apt/sources.list ]]; then
        uri=$(awk '$1 == "deb" && $3 == "bookworm" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
            /etc/apt/sources.list)
    fi
    [[ -n $uri ]] || { echo "cross-test: no Debian 12 archive in this machine's apt sources" >&2; return 1; }
    echo "$uri"
}

ensure_qemu() {
    local dir="$CROSS_ROOT/qemu"
    if [[ -x $dir/usr/bin/qemu-aarch64 && -x $dir/usr/bin/qemu-arm ]]; then
        return 0
    fi
    local state="$CROSS_ROOT/qemu.apt" archive
    archive=$(debian_archive)
    mkdir -p "$state/sources" "$state/lists/partial" "$state/cache/archives/partial"
    touch "$state/status"
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$archive" >"$state/sources/backports.sources"
    local opts=(
        -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$state/sources"
        -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
        -o "Dir::Cache=$state/cache" -o "Dir::Cache::Archives=$state/cache/archives" -o "Debug::NoLocking=1"
    )
    apt-get "${opts[@]}" update -q >"$state/update.log" 2>&1 || { cat "$state/update.log" >&2; return 1; }
    (cd "$state/cache/archives" && apt-get "${opts[@]}" download -q qemu-user/bookworm-backports) \
        >"$state/download.log" 2>&1 || { cat "$state/download.log" >&2; return 1; }
    rm -rf "$dir"
    dpkg-deb -x "$(ls "$state"/cache/archives/qemu-user_*.deb | head -n1)" "$dir"
    [[ -x $dir/usr/bin/qemu-aarch64 && -x $dir/usr/bin/qemu-arm ]] ||
        { echo "cross-test: the qemu-user package has no qemu-aarch64/qemu-arm" >&2; return 1; }
}

# --- one target ----------------------------------------------------------------------------------

run_target() {
    local target=$1 arch qt triple qemu
    case $target in
        arm64-qt6) arch=arm64 qt=6 ;;
        arm64-qt5) arch=arm64 qt=5 ;;
        armhf-qt6) arch=armhf qt=6 ;;
        armhf-qt5) arch=armhf qt=5 ;;
        *) echo "cross-test: unknown target '$target'" >&2; return 2 ;;
    esac
    case $arch in
        arm64) triple=aarch64-linux-gnu qemu=qemu-aarch64 ;;
        armhf) triple=arm-linux-gnueabihf qemu=qemu-arm ;;
    esac
    local sysroot="$CROSS_ROOT/sysroot-$arch" dir="$CROSS_ROOT/build-$target"
    bash "$ROOT/scripts/make-sysroot.sh" "$arch" "$sysroot"

    # The library, its suites and the child hosts they start; no QML module, examples, docs or
    # benchmarks, which the native stages cover.
    cmake -S "$ROOT" -B "$dir" --toolchain "$ROOT/cmake/KelzoCrossToolchain.cmake" \
        -DKELZO_TARGET_TRIPLE="$triple" -DKELZO_SYSROOT="$sysroot" -DKELZO_QT_MAJOR_VERSION="$qt" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$CROSS_ROOT/qemu/usr/bin/$qemu;-L;$sysroot" \
        -DKELZO_BUILD_TESTS=ON -DKELZO_BUILD_EXAMPLES=OFF -DKELZO_BUILD_DOCS=OFF -DKELZO_BUILD_QML=OFF -DKELZO_BUILD_COLLECTOR=OFF \
        -DKELZO_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }

    local build_targets=()
    if [[ -n $TESTS ]]; then
        # Each suite is a target of its own name; the child hosts are built with the suites that
        # start them (they are their dependencies).
        local suite
        while IFS= read -r suite; do
            [[ -n $suite ]] && build_targets+=(--target "$suite")
        done < <(cd "$dir" && ctest -N -R "$TESTS" | sed -n -E 's/^[[:space:]]*Test[[:space:]]+#[0-9]+: ([^ ]+).*/\1/p' |
            grep -E '^tst_')
        ((${#build_targets[@]})) || { echo "cross-test: no suite matches '$TESTS'" >&2; return 1; }
    fi
    cmake --build "$dir" -j"$JOBS" "${build_targets[@]}" >"$dir/build.log" 2>&1 ||
        { grep -E -B2 -A8 'error' "$dir/build.log" | head -n 80; return 1; }

    local selection=()
    [[ -n $TESTS ]] && selection=(-R "$TESTS")
    # A session of its own: nothing a suite's children do to their process group reaches the caller.
    local rc=0
    (cd "$dir" && setsid -w ctest -j"$JOBS" --timeout 600 --output-on-failure --no-tests=error "${selection[@]}") \
        >"$dir/ctest.log" 2>&1 </dev/null || rc=$?
    local line
    line=$(sed -n -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' "$dir/ctest.log" | tail -n1)
    if [[ -z $line ]]; then
        cat "$dir/ctest.log"
        echo "cross $target: ctest ran no test or did not finish (exit $rc)"
        return 1
    fi
    local failed total
    read -r failed total <<<"$line"
    if ((failed)); then
        sed -n -E '/The following tests FAILED/,$p' "$dir/ctest.log"
        grep -E -A5 '^(FAIL!|QFATAL)|\*\*\*(Failed|Timeout|Exception)' "$dir/ctest.log" | head -n 100 || true
    fi
    echo "cross $target: $((total - failed)) of $total passed"
    ((failed == 0 && rc == 0))
}

ensure_qemu
status=0
for target in "${targets[@]}"; do
    start=$(date +%s)
    run_target "$target" || status=1
    echo "cross $target: $(($(date +%s) - start)) s"
done
exit $status
