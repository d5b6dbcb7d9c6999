#!/usr/bin/env bash
# Every code sample of README.md, docs/*.md and the public header's documentation, compiled against
# one installed Qt version's build, and the complete programs among them run against the installed
# development collector:
#   samples.sh <source tree> <prefix> <qt>
#
# Each ```cpp, ```qml and ```cmake block must follow a marker line that says what it is:
#   <!-- sample: <project>/<file> [qt5|qt6] -->  a file of a project that is built and run (a
#       project without its own main.cpp builds quickstart/main.cpp); a tag limits it to one Qt
#   <!-- sample: fragment -->        C++ statements, compiled as the body of a function that has
#       a QString apiKey (#include lines go before it)
#   <!-- sample: qml-fragment -->    a QML document, loaded by a QML engine and closed again
#   <!-- sample: qml-program -->     a QML document that is a whole host: it must end by itself and
#       deliver its batch
#   <!-- sample: configure-only -->  CMake lines of a host whose target is myapp, with the agent's
#       source tree as third_party/kelzo-agent: configured, not built (the build is the
#       add_subdirectory check's)
# A block without a marker fails the check, so that no sample goes unchecked. In the public header
# every @code{.cpp} block is a fragment, every @code{.qml} block a qml-fragment when it starts with
# an import, else QML statements, run as a document's Component.onCompleted (with a string
# apiKey). Samples that post to http://127.0.0.1:8088/ are pointed at the collector that this
# check starts; every QML sample runs with the collector as its post URL, so none posts elsewhere.
set -euo pipefail

ROOT=${1:?usage: samples.sh <source tree> <prefix> <qt>}
PREFIX=${2:?}
QT=${3:?}
ROOT=$(cd "$ROOT" && pwd)
PREFIX=$(cd "$PREFIX" && pwd)
if [[ $QT == 5 ]]; then
    COLLECTOR=kelzo-collector-qt5 INCSUB=""
else
    COLLECTOR=kelzo-collector INCSUB=KelzoAgentQt$QT
fi
LIB=$(find "$PREFIX" -name "libkelzoagent$([[ $QT == 5 ]] || echo "-qt$QT").so" | head -n1)
[[ -n $LIB ]] || { echo "no Qt $QT agent under $PREFIX"; exit 1; }
LIBDIR=$(dirname "$LIB")
IMPORTS=$LIBDIR/qt$QT/qml

WORK=$(mktemp -d)
collector_pid=""
cleanup() {
    [[ -n $collector_pid ]] && kill "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# --- extraction -----------------------------------------------------------------------------------
# Writes each sample to $WORK/samples/<n>.<lang> with its marker in <n>.marker and its place in
# <n>.where; prints unmarked blocks and fails.
mkdir -p "$WORK/samples"
awk -v out="$WORK/samples" '
    FNR == 1 { marker = ""; infence = 0 }
    infence && /^```/ { infence = 0; close(file); next }
    infence { print > file; next }
    /^```(cpp|qml|cmake)[[:space:]]*$/ {
        lang = substr($0, 4); sub(/[[:space:]]*$/, "", lang)
        if (marker == "") { printf "%s:%d: a ```%s block without a sample marker\n", FILENAME, FNR, lang; bad = 1 }
        n++; file = out "/" n "." lang
        printf "" > file
        print marker > (out "/" n ".marker"); close(out "/" n ".marker")
        print FILENAME ":" FNR > (out "/" n ".where"); close(out "/" n ".where")
        infence = 1; marker = ""; next
    }
    /^```/ { skip = !skip; marker = ""; next }
    skip { next }
    /^<!-- sample: .* -->$/ { marker = $0; sub(/^<!-- sample: /, "", marker); sub(/ -->$/, "", marker); next }
    /[^[:space:]]/ { marker = "" }
    END { exit bad }
' "$ROOT/README.md" "$ROOT"/docs/*.md

# The public header's @code blocks, numbered on from the Markdown samples.
awk -v out="$WORK/samples" -v n="$(find "$WORK/samples" -name '*.marker' | wc -l)" '
    /@code\{\.(cpp|qml)\}/ {
        lang = $0; sub(/.*@code\{\./, "", lang); sub(/\}.*/, "", lang)
        n++; file = out "/" n "." lang; printf "" > file; first = ""
        print FILENAME ":" FNR > (out "/" n ".where"); close(out "/" n ".where")
        incode = 1; next
    }
    incode && /@endcode/ {
        incode = 0; close(file)
        marker = lang == "cpp" ? "fragment" : (first ~ /^import / ? "qml-fragment" : "qml-statements")
        print marker > (out "/" n ".marker"); close(out "/" n ".marker")
        next
    }
    incode {
        line = $0; sub(/^[[:space:]]*\*( ( )?)?/, "", line)
        if (first == "" && line ~ /[^[:space:]]/) first = line
        print line > file
    }
' "$ROOT/src/agent/kelzoagent.h"

# --- the collector --------------------------------------------------------------------------------
JSONL=$WORK/batches.jsonl
: >"$JSONL"
"$PREFIX/bin/$COLLECTOR" --port 0 --jsonl "$JSONL" >"$WORK/collector.out" 2>"$WORK/collector.err" &
collector_pid=$!
for _ in $(seq 100); do
    grep -q '^Listening on ' "$WORK/collector.out" && break
    sleep 0.1
done
URL=$(sed -n 's/^Listening on //p' "$WORK/collector.out")
[[ $URL =~ ^http://127\.0\.0\.1:[0-9]+/AppAnalytics/$ ]] || { echo "the collector did not start:"; cat "$WORK/collector.err"; exit 1; }
BASE=${URL%AppAnalytics/}

# point <file> [url]: the sample's loopback collector is this check's, or the address given.
point() {
    sed -i "s#http://127\.0\.0\.1:8088/AppAnalytics/#${2:-$URL}#g; s#http://127\.0\.0\.1:8088/#$BASE#g" "$1"
}
# Fragments post too (a session start, postEvents()), but to a path the collector does not collect:
# only the whole programs may add batches to its file.
ASIDE=${BASE}not-collected/

# delivered <lines before> <what>: the collector took at least one more batch since.
delivered() {
    local before=$1 what=$2 now
    for _ in $(seq 50); do
        now=$(wc -l <"$JSONL")
        ((now > before)) && return 0
        sleep 0.1
    done
    echo "$what: the collector received no batch"
    return 1
}

FAILED=0
fail() {
    echo "FAIL $*"
    FAILED=1
}

read -ra QT_FLAGS <<<"$(pkg-config --cflags --libs "Qt${QT}Core" "Qt${QT}Network" "Qt${QT}Qml")"
INCLUDES=(-I"$PREFIX/include${INCSUB:+/$INCSUB}")

# --- the QML runner: a host that loads one document ----------------------------------------------
cat >"$WORK/qmlrunner.cpp" <<'EOF'
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstring>

// A warning about the document itself (an error thrown in a handler, a failed binding) is a
// failed sample, though the engine carries on.
static bool documentWarned = false;
static QtMessageHandler defaultHandler = nullptr;

static void watch(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QLatin1String(".main.qml:")))
        documentWarned = true;
    defaultHandler(type, context, message);
}

// qmlrunner <file> [--close]: loads the document; with --close it is closed as soon as the event
// loop runs, otherwise it ends when the document calls Qt.quit().
int main(int argc, char *argv[])
{
    defaultHandler = qInstallMessageHandler(watch);
    QCoreApplication app(argc, argv);
    QQmlEngine engine;
    QObject::connect(&engine, &QQmlEngine::quit, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    // Whatever the sample posts goes to the check's collector.
    QQmlComponent setup(&engine);
    setup.setData("import QtQml 2.15\nimport Kelzo.Agent 1.0\nQtObject { Component.onCompleted: KelzoAgent.postURL = \""
                  + qgetenv("KELZO_SAMPLE_POST_URL") + "\" }\n", QUrl());
    QObject *settings = setup.create();
    if (!settings) {
        std::fprintf(stderr, "%s\n", qPrintable(setup.errorString()));
        return 1;
    }
    QQmlComponent component(&engine, QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    QObject *object = component.create();
    if (!object) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    if (argc > 2 && std::strcmp(argv[2], "--close") == 0)
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    const int status = app.exec();
    delete object;
    delete settings;
    return documentWarned ? 2 : status;
}
EOF
c++ -std=c++17 -fPIC "$WORK/qmlrunner.cpp" -o "$WORK/qmlrunner" "${QT_FLAGS[@]}" || { echo "the QML runner does not build"; exit 1; }

# run <what> <command...>: in a scratch directory of its own (the store goes there), bounded.
run() {
    local what=$1 scratch rc=0
    shift
    scratch=$(mktemp -d -p "$WORK")
    (cd "$scratch" && QML2_IMPORT_PATH="$IMPORTS" QML_IMPORT_PATH="$IMPORTS" LD_LIBRARY_PATH="$LIBDIR" \
        KELZO_SAMPLE_POST_URL="${POST_URL:-$URL}" \
        QT_QPA_PLATFORM=offscreen timeout 60 "$@") >"$scratch.log" 2>&1 || rc=$?
    if ((rc != 0)); then
        fail "$what exited with $rc:"
        cat "$scratch.log"
        return 1
    fi
}

# --- each sample ----------------------------------------------------------------------------------
mkdir -p "$WORK/projects"
for marker_file in "$WORK"/samples/*.marker; do
    n=${marker_file%.marker}
    marker=$(<"$marker_file")
    where=$(<"$n.where")
    sample=""
    for f in "$n".cpp "$n".qml "$n".cmake; do
        [[ -f $f ]] && sample=$f
    done
    read -r kind tag <<<"$marker"
    case $kind in
        fragment)
            [[ $sample == *.cpp ]] || { fail "$where: only C++ can be a fragment"; continue; }
            {
                echo '#include <KelzoAgent/kelzoagent.h>'
                echo '#include <QtCore>'
                echo '#include <QtNetwork>'
                grep '^#include' "$sample" || true
                echo 'void sample(const QString &apiKey)'
                echo '{'
                echo '    (void)apiKey;'
                grep -v '^#include' "$sample" || true
                echo '}'
            } >"$n.fragment.cpp"
            c++ -std=c++17 -fPIC -fsyntax-only -Wall -Wextra -Werror -Wno-unused-variable "${INCLUDES[@]}" "${QT_FLAGS[@]}" \
                "$n.fragment.cpp" || fail "$where: the C++ fragment does not compile"
            ;;
        qml-fragment | qml-program | qml-statements)
            [[ $sample == *.qml ]] || { fail "$where: a $kind must be QML"; continue; }
            if [[ $kind == qml-statements ]]; then
                {
                    echo 'import QtQml 2.15'
                    echo 'import Kelzo.Agent 1.0'
                    echo 'QtObject {'
                    echo '    property string apiKey: "my-api-key"'
                    echo '    Component.onCompleted: {'
                    cat "$sample"
                    echo '    }'
                    echo '}'
                } >"$n.main.qml"
                kind=qml-fragment
            else
                cp "$sample" "$n.main.qml"
            fi
            before=$(wc -l <"$JSONL")
            if [[ $kind == qml-fragment ]]; then
                point "$n.main.qml" "$ASIDE"
                POST_URL=$ASIDE run "$where (QML)" "$WORK/qmlrunner" "$n.main.qml" --close || true
            else
                point "$n.main.qml"
                run "$where (QML host)" "$WORK/qmlrunner" "$n.main.qml" && { delivered "$before" "$where" || FAILED=1; }
            fi
            ;;
        configure-only)
            [[ $QT == 6 ]] || continue # the lines name the default build's target
            [[ $sample == *.cmake ]] || { fail "$where: configure-only is for CMake"; continue; }
            dir=$WORK/configure-$(basename "$n")
            mkdir -p "$dir/third_party"
            ln -s "$ROOT" "$dir/third_party/kelzo-agent"
            {
                echo 'cmake_minimum_required(VERSION 3.16)'
                echo 'project(myapp LANGUAGES CXX)'
                echo 'add_executable(myapp main.cpp)'
                cat "$sample"
            } >"$dir/CMakeLists.txt"
            echo 'int main() { return 0; }' >"$dir/main.cpp"
            cmake -S "$dir" -B "$dir/build" -DKELZO_BUILD_DOCS=OFF -DKELZO_BUILD_QML=OFF >"$dir.log" 2>&1 ||
                { fail "$where: the CMake lines do not configure:"; cat "$dir.log"; }
            ;;
        */*)
            [[ -z ${tag:-} || $tag == "qt$QT" ]] || continue
            project=${kind%%/*}
            mkdir -p "$WORK/projects/$project"
            cp "$sample" "$WORK/projects/$project/${kind#*/}"
            point "$WORK/projects/$project/${kind#*/}"
            echo "$where" >>"$WORK/projects/$project.where"
            ;;
        *) fail "$where: unknown sample marker '$marker'" ;;
    esac
done

# Projects: built against the prefix, their program run against the collector.
for dir in "$WORK"/projects/*/; do
    [[ -d $dir ]] || continue
    project=$(basename "$dir")
    where=$(tr '\n' ' ' <"$WORK/projects/$project.where")
    [[ -f $dir/main.cpp ]] || cp "$WORK/projects/quickstart/main.cpp" "$dir/main.cpp"
    [[ -f $dir/CMakeLists.txt ]] || { fail "$project ($where): no CMakeLists.txt"; continue; }
    if ! PKG_CONFIG_PATH="$LIBDIR/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" \
        cmake -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$PREFIX" >"$dir/configure.log" 2>&1; then
        fail "$project ($where): does not configure:"
        cat "$dir/configure.log"
        continue
    fi
    cmake --build "$dir/build" >"$dir/build.log" 2>&1 || { fail "$project ($where): does not build:"; cat "$dir/build.log"; continue; }
    before=$(wc -l <"$JSONL")
    run "$project ($where)" "$dir/build/myapp" && { delivered "$before" "$project ($where)" || FAILED=1; }
done

samples=$(find "$WORK/samples" -name '*.marker' | wc -l)
if ((FAILED)); then
    echo "collector output:"
    cat "$WORK/collector.out"
    exit 1
fi
echo "$samples samples checked; the collector received $(wc -l <"$JSONL") batches"
