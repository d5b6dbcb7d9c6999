#!/usr/bin/env bash
# Checks that every quoted include in src/ and tools/ runs down the layers, never up or sideways:
#
#   agent    -> core events
#   core     -> events json delivery store probes
#   delivery -> store
#   json     -> events
#   store, probes, events -> nothing of ours
#   qml      -> agent's public header only
#   tools    -> nothing of the library
#
# The build already refuses most wrong includes (each area's only include root is its own folder),
# but a relative path ("../core/x.h") or a header that happens to share a name would get past it.
# Usage: check-layering.sh <source root>; prints each offending include and exits 1 if there is any.
set -euo pipefail

ROOT=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$ROOT"

declare -A allowed=(
    [agent]="core events"
    [core]="events json delivery store probes"
    [delivery]="store"
    [json]="events"
    [store]=""
    [probes]=""
    [events]=""
    [qml]="agent"
)
public_header="kelzoagent.h"

# The area that owns each header name under src/.
declare -A owner=()
while IFS= read -r header; do
    name=${header##*/}
    area=${header#src/}
    area=${area%%/*}
    if [[ -n ${owner[$name]:-} && ${owner[$name]} != "$area" ]]; then
        echo "header name $name is in both src/${owner[$name]} and src/$area: an include cannot say which"
        failed=1
    fi
    owner[$name]=$area
done < <(find src -name '*.h' | sort)

failed=${failed:-0}
while IFS= read -r file; do
    case $file in
        src/*) from=${file#src/}; from=${from%%/*} ;;
        tools/*) from=tools ;;
    esac
    while IFS= read -r line; do
        number=${line%%:*}
        target=$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/' <<<"$line")
        if [[ $target == */* ]]; then
            echo "$file:$number: includes \"$target\" by a path; areas include each other's headers by name"
            failed=1
            continue
        fi
        to=${owner[$target]:-}
        # Generated files (moc output, the export header) and the tools' own headers.
        [[ -z $to || $to == "$from" ]] && continue
        if [[ $from == tools ]]; then
            echo "$file:$number: the tools use nothing of the library (\"$target\" is in src/$to)"
            failed=1
        elif [[ $from == qml && ( $to != agent || $target != "$public_header" ) ]]; then
            echo "$file:$number: the QML module uses only the public header (\"$target\" is in src/$to)"
            failed=1
        elif [[ " ${allowed[$from]-} " != *" $to "* ]]; then
            echo "$file:$number: src/$from may not include \"$target\" of src/$to (it may include: ${allowed[$from]:-nothing of ours})"
            failed=1
        fi
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$file" || true)
done < <(find src tools -name '*.h' -o -name '*.cpp' | sort)

if ((failed)); then
    exit 1
fi
echo "every include runs down the layers"
