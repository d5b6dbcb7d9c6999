#!/usr/bin/env bash
# Builds the Kelzo agent with its demo host and development collector, then shows the delivery
# story end to end: a session stored offline, and a later session that posts the stored batch
# first and then its own events to a collector on 127.0.0.1. It ends with the address of the
# collector's inspector page, which shows what was received.
#
# Installs nothing: run scripts/install-deps.sh first. Environment:
#   KELZO_BUILD_DIR   build directory (default: build/ in the source tree)
#   KELZO_JOBS        parallel build jobs (default: the number of processors)
#   KELZO_QT          Qt major version to build against, 6 or 5 (default: 6, or what the build
#                     directory was configured with)
#   KELZO_DEMO_KEEP   set to 1 to leave the collector running (to look at its inspector page) and
#                     keep the demo's working directory instead of removing it
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KELZO_BUILD_DIR:-$root/build}"
jobs="${KELZO_JOBS:-$(nproc 2>/dev/null || echo 4)}"

say() { printf '\n== %s\n' "$*"; }
fail() { printf 'demo.sh: %s\n' "$*" >&2; exit 1; }

command -v cmake >/dev/null || fail "cmake not found; run scripts/install-deps.sh first"

say "Configuring and building (Release) in $build_dir"
qt_choice=()
[[ -n "${KELZO_QT:-}" ]] && qt_choice=(-DKELZO_QT_MAJOR_VERSION="$KELZO_QT")
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKELZO_BUILD_EXAMPLES=ON "${qt_choice[@]}"
cmake --build "$build_dir" --target kelzo-collector kelzo-demo -j "$jobs"

collector="$build_dir/tools/kelzo-collector/kelzo-collector"
demo="$build_dir/examples/kelzo-demo/kelzo-demo"
[[ -x "$collector" ]] || fail "no collector at $collector"
[[ -x "$demo" ]] || fail "no demo at $demo"

work="$(mktemp -d "${TMPDIR:-/tmp}/kelzo-demo.XXXXXX")"
app_dir="$work/app"
collector_pid=""

keep="${KELZO_DEMO_KEEP:-0}"
inspector=""
finished=0

cleanup() {
    if [[ "$keep" == 1 && -n "$collector_pid" ]] && kill -0 "$collector_pid" 2>/dev/null; then
        printf '\nThe collector keeps running (process %s); stop it with: kill %s\n' "$collector_pid" "$collector_pid"
    elif [[ -n "$collector_pid" ]] && kill -0 "$collector_pid" 2>/dev/null; then
        kill -TERM "$collector_pid" 2>/dev/null || true
        wait "$collector_pid" 2>/dev/null || true
    fi
    if [[ "$keep" == 1 ]]; then
        printf '\nKept the demo files in %s\n' "$work"
    else
        rm -rf "$work"
    fi
    if ((finished)); then
        if [[ "$keep" == 1 ]]; then
            printf '\nInspector: %s\n' "$inspector"
        else
            printf '\nInspector: %s (stopped with the demo; KELZO_DEMO_KEEP=1 keeps it running)\n' "$inspector"
        fi
    fi
}
trap cleanup EXIT

say "Starting the development collector on a free port"
"$collector" --jsonl "$work/received.jsonl" >"$work/collector.out" 2>"$work/collector.err" &
collector_pid=$!
url=""
for _ in $(seq 1 100); do
    url="$(sed -n '1s/^Listening on //p' "$work/collector.out")"
    [[ -n "$url" ]] && break
    kill -0 "$collector_pid" 2>/dev/null || fail "the collector stopped: $(cat "$work/collector.err")"
    sleep 0.1
done
[[ -n "$url" ]] || fail "the collector printed no address within 10 s"
inspector="${url%/AppAnalytics/}/"
echo "Collector listening on $url"

say "Run 1: the demo offline in a fresh directory ($app_dir)"
"$demo" --dir "$app_dir" || fail "the offline run failed (exit status $?)"
[[ -f "$app_dir/KelzoAnalytics.db1" ]] || fail "the offline run left no KelzoAnalytics.db1"
[[ ! -s "$work/received.jsonl" ]] || fail "the offline run posted something"

say "Run 2: the demo again, posting to the collector (batch text omitted, it looks as above)"
"$demo" --dir "$app_dir" --post-url "$url" | awk '/^\{$/ { skip = 1 } !skip { print } /^\}$/ { skip = 0 }' \
    || fail "the posting run failed"

say "What the collector received"
# The demo has ended and its posts with it; the collector prints a batch before answering it.
batches="$(grep -c '^Batch ' "$work/collector.out" || true)"
grep '^Batch ' "$work/collector.out" || true
[[ "$batches" == 2 ]] || fail "expected 2 batches, the collector received $batches"
# Each demo run marks its session start with the parameter delivery=offline or delivery=post.
first="$(sed -n 1p "$work/received.jsonl")"
second="$(sed -n 2p "$work/received.jsonl")"
[[ "$first" == *'{"Name":"delivery","Value":"offline"}'* ]] || fail "batch 1 is not the stored batch of run 1"
[[ "$second" == *'{"Name":"delivery","Value":"post"}'* ]] || fail "batch 2 is not the events of run 2"
echo "Batch 1 is the batch that run 1 stored offline; batch 2 holds the events of run 2."

# What the inspector's API says must match what the collector printed.
if command -v curl >/dev/null; then
    listed="$(curl -s --noproxy '*' --max-time 10 "${inspector}api/batches" || true)"
    [[ "$listed" == *'"accepted":2'* ]] || fail "the inspector does not list the 2 batches: $listed"
fi

if [[ "$keep" == 1 ]]; then
    say "The collector keeps running; its inspector shows the batches"
else
    say "Stopping the collector"
    kill -TERM "$collector_pid"
    wait "$collector_pid" || fail "the collector did not stop cleanly"
    collector_pid=""
    cat "$work/collector.err"
fi
echo "Done."
finished=1
