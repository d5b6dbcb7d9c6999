#!/usr/bin/env bash
# Checks the binary surface that a host links against:
#   - every symbol the shared library exports belongs to KelzoAgent or to the KelzoDeliveryStatus
#     it hands out (no internal class such as the
#     logger, the JSON writer or the store becomes something a host could call, or could break by
#     its own symbols of the same name);
#   - every public static call declared in the public header is exported with that exact signature
#     (a declared call that the library lacks fails only at the host's link);
#   - nothing the library uses is left unresolved, and the SONAME is the expected one.
# Usage: check-exports.sh <libkelzoagent.so> [<expected soname>] [<public header>]
set -euo pipefail

lib=${1:?usage: check-exports.sh <libkelzoagent.so> [<expected soname>] [<public header>]}
want_soname=${2:-}
header=${3:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/src/agent/kelzoagent.h}
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

[[ -f $lib ]] || { echo "FAIL: no such library: $lib"; exit 1; }
[[ -f $header ]] || { echo "FAIL: no such header: $header"; exit 1; }

# Demangled names of the defined dynamic symbols that another object can bind to, without address
# and type letter. A lower-case letter other than "u" (GNU unique, which is global) marks a local
# symbol: sanitizer builds leave some in the dynamic table for their own relocations, made local by
# the version script.
exported=$(nm -D --defined-only -C "$lib" | grep -E '^[0-9a-fA-F]* *[A-Zu] ' | sed -E 's/^[0-9a-fA-F]* *[A-Za-z] //')
[[ -n $exported ]] || fail "the library exports nothing"

# Allowed: the class itself and what the compiler makes for it; the end-of-section markers that the
# linker always defines; the bookkeeping symbols that sanitizer instrumentation adds in those builds,
# and the copies of Qt's own classes' RTTI that UBSan's vptr check makes the compiler emit (Qt
# exports the same symbols, so they merge with Qt's rather than adding to what we offer).
allowed='^(KelzoAgent::|(vtable|typeinfo|typeinfo name|guard variable) for KelzoAgent($|::)|((non-)?virtual )?thunk to KelzoAgent::)'
# The delivery status object that KelzoAgent::deliveryStatus() hands out, with its signals.
allowed+='|^(KelzoDeliveryStatus::|(vtable|typeinfo|typeinfo name) for KelzoDeliveryStatus$|non-virtual thunk to KelzoDeliveryStatus::)'
allowed+='|^(_init|_fini|__bss_start|_edata|_end)$'
allowed+='|^__(asan|odr_asan|ubsan|tsan|lsan|sancov|sanitizer)'
allowed+='|^typeinfo (name )?for Q[A-Za-z0-9_]*$'
leaks=$(grep -Ev "$allowed" <<<"$exported" || true)
if [[ -n $leaks ]]; then
    fail "symbols exported beyond KelzoAgent:"
    sed 's/^/    /' <<<"$leaks"
fi

for anchor in 'KelzoAgent::staticMetaObject' 'KelzoAgent::metaObject() const' 'vtable for KelzoAgent' \
    'KelzoAgent::deliveryStatus()' \
    'KelzoDeliveryStatus::staticMetaObject' 'KelzoDeliveryStatus::metaObject() const' 'vtable for KelzoDeliveryStatus' \
    'KelzoDeliveryStatus::undeliveredEvents() const' 'KelzoDeliveryStatus::batchAccepted(int)' \
    'KelzoDeliveryStatus::batchRefused(int, int, QString const&)' 'KelzoDeliveryStatus::batchStored(int)' \
    'KelzoDeliveryStatus::batchSetAside(int, QString const&)' 'KelzoDeliveryStatus::undeliveredEventsChanged()' \
    'KelzoDeliveryStatus::~KelzoDeliveryStatus()'; do
    grep -Fxq "$anchor" <<<"$exported" || fail "missing export: $anchor"
done

# The public static calls of the header, as the demangler spells them: "KelzoAgent::name(T1, T2)".
# Comments are dropped, declarations joined across lines, parameter names removed.
declared=$(sed -n '/^public:/,/^private:/p' "$header" | sed -E 's://.*$::' | tr '\n' ' ' |
    sed -E 's:/\*([^*]|\*+[^*/])*\*+/: :g' | tr ';' '\n' |
    awk '/(^|[ \t])static[ \t]/ {
        line = $0
        sub(/^.*[ \t]static[ \t]+/, "", line)
        open = index(line, "(")
        head = substr(line, 1, open - 1)
        params = substr(line, open + 1)
        sub(/\)[^)]*$/, "", params)
        n = split(head, words, /[ \t*&]+/)
        name = words[n]
        # Split the parameters on commas outside template brackets.
        out = ""; depth = 0; cur = ""
        for (i = 1; i <= length(params); i++) {
            c = substr(params, i, 1)
            if (c == "<") depth++
            if (c == ">") depth--
            if (c == "," && depth == 0) { out = out emit(cur) ", "; cur = ""; continue }
            cur = cur c
        }
        out = out emit(cur)
        sub(/, $/, "", out)
        print "KelzoAgent::" name "(" out ")"
    }
    function emit(p) {
        gsub(/^[ \t]+|[ \t]+$/, "", p)
        if (p == "" || p == "void") return ""
        sub(/[ \t]+[A-Za-z_][A-Za-z0-9_]*$/, "", p)
        gsub(/[ \t]+/, " ", p)
        gsub(/,/, ", ", p)
        gsub(/,  /, ", ", p)
        return p
    }')
[[ -n ${KELZO_CHECK_EXPORTS_DEBUG:-} ]] && printf "%s\n" "$declared"
[[ $(wc -l <<<"$declared") -ge 10 ]] || fail "could not read the public calls of $header"
while IFS= read -r call; do
    [[ -z $call ]] && continue
    grep -Fxq "$call" <<<"$exported" || fail "declared but not exported: $call"
done <<<"$declared"

unresolved=$(ldd -r "$lib" 2>&1 | grep 'undefined symbol' | grep -Ev '__(asan|ubsan|tsan|lsan|sancov|sanitizer)' || true)
if [[ -n $unresolved ]]; then
    fail "symbols the library uses but nothing provides:"
    sed -E 's/^[[:space:]]*/    /' <<<"$unresolved" | c++filt
fi

if [[ -n $want_soname ]]; then
    soname=$(readelf -d "$lib" | sed -n -E 's/.*Library soname: \[(.*)\].*/\1/p')
    [[ $soname == "$want_soname" ]] || fail "SONAME is '$soname', expected '$want_soname'"
fi

count=$(grep -c . <<<"$exported" || true)
if ((failures)); then
    echo "check-exports: $failures problem(s) in $lib ($count exported symbols)"
    exit 1
fi
echo "check-exports: OK, $count exported symbols, all KelzoAgent or KelzoDeliveryStatus; $(grep -c . <<<"$declared") public calls present"
