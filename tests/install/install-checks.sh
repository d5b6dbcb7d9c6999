#!/usr/bin/env bash
# One install/consume check, as a CTest test of tests/install/CMakeLists.txt runs it:
#   install-checks.sh <check> <arguments...>
# Each check looks at a prefix into which one or more Qt versions' builds were installed side by
# side (Qt 5 keeps the original names, Qt 6 adds a suffix), or runs a host built against it. It
# prints what is wrong and exits 1, or exits 0.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The installed names of one Qt version's build.
names_for() {
    if [[ $1 == 5 ]]; then
        LIBNAME=kelzoagent PACKAGE=KelzoAgent PCNAME=kelzoagent INCSUB="" COLLECTOR=kelzo-collector-qt5
    else
        LIBNAME=kelzoagent-qt$1 PACKAGE=KelzoAgentQt$1 PCNAME=kelzoagent-qt$1 INCSUB=KelzoAgentQt$1 COLLECTOR=kelzo-collector
    fi
}

# libdir_of <prefix> <qt>: where that version's library was installed (lib, lib64, lib/<triplet>).
libdir_of() {
    names_for "$2"
    local lib
    lib=$(find "$1" -name "lib$LIBNAME.so" | head -n1)
    [[ -n $lib ]] || { echo "no lib$LIBNAME.so under $1" >&2; return 1; }
    dirname "$lib"
}

# side-by-side <prefix> <qt versions...>: exactly the files of the versions installed, nothing
# internal, and no file that two versions would both own.
check_side_by_side() {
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

# layout <prefix> <qt>: that version's files, all present.
check_layout() {
    local prefix=$1 qt=$2 libdir
    libdir=$(libdir_of "$prefix" "$qt")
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
    # The development collector that the quick start runs.
    if ! { [[ -x $prefix/bin/$COLLECTOR ]] && "$prefix/bin/$COLLECTOR" --help >/dev/null; }; then
        echo "no working $prefix/bin/$COLLECTOR"; ok=1
    fi
    return $ok
}

# exports <prefix> <qt>: the installed library's exported symbols against its installed header.
check_exports() {
    local prefix=$1 qt=$2 libdir
    libdir=$(libdir_of "$prefix" "$qt")
    names_for "$qt"
    bash "$ROOT/tests/check-exports.sh" "$libdir/lib$LIBNAME.so.1.2.0" "lib$LIBNAME.so.1" \
        "$prefix/include${INCSUB:+/$INCSUB}/KelzoAgent/kelzoagent.h"
}

# version-file <prefix> <qt>: any 1.x at or above the asked version is accepted, another major
# version is not.
check_version_file() {
    local prefix=$1 qt=$2 libdir
    libdir=$(libdir_of "$prefix" "$qt")
    names_for "$qt"
    local file=$libdir/cmake/$PACKAGE/${PACKAGE}ConfigVersion.cmake script ok=0 want answer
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

# qml-and-docs <prefix> <qt>: the QML module beside the library, its plug-in finding that version's
# library by its own place, and the API reference, which shows the public API only.
check_qml_and_docs() {
    local prefix=$1 qt=$2 libdir ok=0
    libdir=$(libdir_of "$prefix" "$qt")
    names_for "$qt"
    local moddir=$libdir/qt$qt/qml/Kelzo/Agent docdir=$prefix/share/doc/$PACKAGE/html
    [[ -f $moddir/qmldir && -f $moddir/libkelzoagentqmlplugin.so ]] || { echo "QML module incomplete in $moddir"; ok=1; }
    # Read whole before it is searched: the loader writes line by line, and under pipefail a grep -q
    # that stops at the match would fail the check whenever ldd is still writing.
    local deps
    deps=$(ldd "$moddir/libkelzoagentqmlplugin.so" 2>&1) || true
    grep -q "lib$LIBNAME.so.1 => $prefix/" <<<"$deps" ||
        { echo "the plug-in does not find the installed library:"; echo "$deps"; ok=1; }
    # The type description that Qt Creator and qmllint read, on both Qt versions.
    if ! { [[ -f $moddir/plugins.qmltypes ]] && grep -q '"Kelzo.Agent/KelzoAgent 1.0"' "$moddir/plugins.qmltypes" &&
        grep -qx 'typeinfo plugins.qmltypes' "$moddir/qmldir"; }; then
        echo "the QML module in $moddir has no plugins.qmltypes describing KelzoAgent"; ok=1
    fi
    [[ -f $docdir/index.html && -f $docdir/classKelzoAgent.html ]] || { echo "API reference not installed in $docdir"; ok=1; }
    # Qt Help beside it wherever Qt's qhelpgenerator is installed (not qtchooser's front alone).
    local qhg
    for qhg in /usr/lib/qt6/libexec/qhelpgenerator /usr/lib/qt6/bin/qhelpgenerator /usr/lib/qt5/bin/qhelpgenerator; do
        if [[ -x $qhg ]]; then
            [[ -s $prefix/share/doc/$PACKAGE/$PACKAGE.qch ]] || { echo "no $prefix/share/doc/$PACKAGE/$PACKAGE.qch though $qhg is there"; ok=1; }
            break
        fi
    done
    # The classes' private side (a friend of the facade, the QML class's helpers) is the library's own.
    local private
    private=$(grep -l -w -E 'friend|KelzoAgentPrivate' "$docdir"/*.html 2>/dev/null || true)
    [[ -z $private ]] || { echo "the API reference shows the classes' private side in:"; echo "$private"; ok=1; }
    # It names only headers that are installed: the QML class has none.
    local uninstalled
    uninstalled=$(grep -l 'kelzoagentqml\.h' "$docdir"/*.html 2>/dev/null || true)
    [[ -z $uninstalled ]] || { echo "the API reference names a header that is not installed in:"; echo "$uninstalled"; ok=1; }
    return $ok
}

# links <executable> <qt>: the host links the library by its SONAME.
check_links() {
    names_for "$2"
    local dynamic
    dynamic=$(readelf -d "$1")
    grep -q "NEEDED.*\[lib$LIBNAME.so.1\]" <<<"$dynamic" || { echo "$1 does not need lib$LIBNAME.so.1:"; echo "$dynamic"; return 1; }
}

# run-host <executable>: runs a consumer in a scratch directory, shows and checks its batch.
check_run_host() {
    local scratch out rc=0
    scratch=$(mktemp -d)
    out=$( (cd "$scratch" && timeout 60 "$1") 2>&1) || rc=$?
    rm -rf "$scratch"
    printf '%s\n' "$out" | head -n 40
    ((rc == 0)) && grep -q '"Events"' <<<"$out" && grep -q 'ConsumerStarted' <<<"$out"
}

# run-qml-host <executable> <prefix> <qt>: the QML host finds the installed module on the import
# path; its batch holds the C++ event and the QML ones, in one EventId sequence.
check_run_qml_host() {
    local exe=$1 libdir scratch out rc=0
    libdir=$(libdir_of "$2" "$3")
    local imports=$libdir/qt$3/qml
    scratch=$(mktemp -d)
    out=$( (cd "$scratch" && QML2_IMPORT_PATH="$imports" QML_IMPORT_PATH="$imports" timeout 60 "$exe") 2>&1) || rc=$?
    rm -rf "$scratch"
    printf '%s\n' "$out" | head -n 40
    ((rc == 0)) && grep -q 'ConsumerStarted' <<<"$out" && grep -q 'ConsumerQmlReady' <<<"$out" &&
        grep -q '"EventId" : 2' <<<"$out"
}

# pc-version <prefix> <qt>: pkg-config finds that version's .pc file in the prefix, as 1.2.0.
check_pc_version() {
    local libdir version
    libdir=$(libdir_of "$1" "$2")
    names_for "$2"
    version=$(PKG_CONFIG_PATH="$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" pkg-config --modversion "$PCNAME")
    [[ $version == 1.2.0 ]] || { echo "pkg-config says $PCNAME is version $version"; return 1; }
}

# header-alone <prefix> <qt>: the public header alone, with nothing on the include path but the
# installed prefix and that Qt version's Core, under the strictest flags a host might use; and
# nothing it pulls in comes from another Qt module.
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

# wrong-qt <prefix> <qt>: a project that uses the other Qt major version and asks for this
# version's package is refused at configure time, with a message that names the package it needs;
# the same project asking for that package configures.
check_wrong_qt() {
    local prefix=$1 qt=$2 other want work out rc=0 ok=0
    other=$((qt == 5 ? 6 : 5))
    names_for "$other"
    want=$PACKAGE
    names_for "$qt"
    work=$(mktemp -d)
    mkdir -p "$work/src"
    cat >"$work/src/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(WrongQt LANGUAGES CXX)
find_package(Qt$other REQUIRED COMPONENTS Core)
find_package(\${KELZO_PACKAGE} 1.2 REQUIRED)
EOF
    out=$(cmake -S "$work/src" -B "$work/wrong" -DCMAKE_PREFIX_PATH="$prefix" -DKELZO_PACKAGE="$PACKAGE" 2>&1) || rc=$?
    if ((rc == 0)); then
        echo "a Qt $other project configured with $PACKAGE:"; echo "$out"; ok=1
    elif ! grep -q "use find_package($want)" <<<"$out"; then
        echo "a Qt $other project was refused $PACKAGE without naming $want:"; echo "$out"; ok=1
    fi
    # The package that fits, where it is installed, is taken.
    if find "$prefix" -name "${want}Config.cmake" | grep -q .; then
        out=$(cmake -S "$work/src" -B "$work/right" -DCMAKE_PREFIX_PATH="$prefix" -DKELZO_PACKAGE="$want" 2>&1) ||
            { echo "a Qt $other project could not use $want:"; echo "$out"; ok=1; }
    fi
    rm -rf "$work"
    return $ok
}

# qt-qml-dir <build tree> <qt>: installed with Qt's own prefix (into a DESTDIR), the QML module goes
# into Qt's QML directory, where every QML host looks, and not into <libdir>/qtN/qml.
check_qt_qml_dir() {
    local tree=$1 qt=$2 qtprefix qmldir stage ok=0
    if [[ $qt == 5 ]]; then
        qtprefix=$(/usr/lib/qt5/bin/qmake -query QT_INSTALL_PREFIX)
        qmldir=$(/usr/lib/qt5/bin/qmake -query QT_INSTALL_QML)
    else
        qtprefix=$(qtpaths6 --query QT_INSTALL_PREFIX)
        qmldir=$(qtpaths6 --query QT_INSTALL_QML)
    fi
    stage=$(mktemp -d)
    DESTDIR=$stage cmake --install "$tree" --prefix "$qtprefix" --component Runtime >/dev/null ||
        { echo "install into $stage$qtprefix failed"; rm -rf "$stage"; return 1; }
    [[ -f $stage$qmldir/Kelzo/Agent/qmldir && -f $stage$qmldir/Kelzo/Agent/libkelzoagentqmlplugin.so ]] ||
        { echo "with the prefix $qtprefix the QML module is not in Qt's $qmldir:"; (cd "$stage" && find . -name qmldir); ok=1; }
    rm -rf "$stage"
    return $ok
}

# without-doxygen <source> <qt>: a configure on a machine without Doxygen goes on, says once that
# the reference is left out, and has no docs target.
check_without_doxygen() {
    local source=$1 qt=$2 work out rc=0 ok=0
    work=$(mktemp -d)
    out=$(cmake -S "$source" -B "$work" -DKELZO_QT_MAJOR_VERSION="$qt" -DKELZO_BUILD_TESTS=OFF \
        -DKELZO_BUILD_EXAMPLES=OFF -DKELZO_BUILD_COLLECTOR=OFF -DKELZO_BUILD_QML=OFF \
        -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON 2>&1) || rc=$?
    if ((rc != 0)); then
        echo "configure without Doxygen failed:"; echo "$out"; ok=1
    elif [[ $(grep -ci doxygen <<<"$out") != 1 ]] || ! grep -q 'the API reference (target docs) is not built' <<<"$out"; then
        echo "configure without Doxygen did not say it once:"; grep -i doxygen <<<"$out"; ok=1
    elif cmake --build "$work" --target help | grep -qw docs; then
        echo "configure without Doxygen still has a docs target"; ok=1
    fi
    rm -rf "$work"
    return $ok
}

# fresh <directories...>: removes what an earlier run left, so that every run installs and
# configures anew.
check_fresh() {
    rm -rf "$@"
    mkdir -p "$@"
}

check=${1:?usage: install-checks.sh <check> <arguments...>}
shift
case $check in
    fresh) check_fresh "$@" ;;
    side-by-side) check_side_by_side "$@" ;;
    layout) check_layout "$@" ;;
    exports) check_exports "$@" ;;
    version-file) check_version_file "$@" ;;
    qml-and-docs) check_qml_and_docs "$@" ;;
    links) check_links "$@" ;;
    run-host) check_run_host "$@" ;;
    run-qml-host) check_run_qml_host "$@" ;;
    pc-version) check_pc_version "$@" ;;
    header-alone) check_header_alone "$@" ;;
    wrong-qt) check_wrong_qt "$@" ;;
    qt-qml-dir) check_qt_qml_dir "$@" ;;
    without-doxygen) check_without_doxygen "$@" ;;
    *) echo "unknown check '$check'" >&2; exit 2 ;;
esac
