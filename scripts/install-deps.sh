#!/usr/bin/env bash
# Installs what building, testing and running the agent needs on Debian 12. Run as root (or with
# sudo at hand). Idempotent: only missing packages are installed, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
    build-essential            # g++, make, and binutils' nm/readelf for the export check
    g++
    cmake
    pkg-config                 # the pkg-config way of consuming an installed agent
    qtbase5-dev                # Qt 5 Core, Network, Sql, Test, moc
    libqt5sql5-sqlite          # the QSQLITE driver of the offline store
    qtpositioning5-dev
    libqt5positioning5-plugins # the position sources that location tests start for real
    qtsystems5-dev             # QtSystemInfo: device and operator facts
    qt6-base-dev               # Qt 6 Core, Network (with its network-information plugins), Sql, Test, DBus
    libqt6sql6-sqlite          # the QSQLITE driver for Qt 6
    qt6-positioning-dev
    libqt6positioning6-plugins # the Qt 6 position sources
    dbus-daemon                # the private system bus of the NetworkManager and ModemManager tests
    libbenchmark-dev
    rapidjson-dev              # benchmarks only: the batch text's speed against RapidJSON's writer
    nlohmann-json3-dev         # tests read batches back with a parser independent of our writer
    zlib1g-dev                 # tests serve compressed answers
    openssl                    # tests make their own certificates for TLS over loopback
    ca-certificates
    clang                      # libFuzzer
    libclang-rt-14-dev         # clang's fuzzer and sanitizer runtimes
    chromium                   # headless, for the test of the collector's inspector page
    curl                       # a real HTTP client for the collector's tests
    doxygen                    # the API reference (docs target, docs_warnings test)
    qt6-documentation-tools    # qhelpgenerator: the API reference as Qt Help (.qch)
    qtdeclarative5-dev         # Qt 5 Qml and Quick Test: the QML module Kelzo.Agent and its test
    qtdeclarative5-dev-tools   # qmlplugindump: the Qt 5 module's plugins.qmltypes
    qml-module-qttest          # QtTest's TestCase for the QML test (Qt 5)
    qml-module-qtquick2        # QtQuick, which TestCase imports (Qt 5)
    qt6-declarative-dev        # the same for Qt 6: qt_add_qml_module, Qml, Quick Test
    qt6-declarative-dev-tools  # qmltyperegistrar and qmlcachegen that qt_add_qml_module runs
    qml6-module-qttest
    qml6-module-qtquick
    qml6-module-qtquick-window     # QtTest's TestCase depends on it (Qt 6)
    qml6-module-qtqml              # QtQml, which QtQuick and the QML host import (Qt 6)
    qml6-module-qtqml-workerscript # imported by QtQml (Qt 6)
    qml6-module-qtqml-models       # imported by QtQml (Qt 6)
    g++-aarch64-linux-gnu      # cross builds for 64-bit ARM devices (scripts/cross-test.sh)
    g++-arm-linux-gnueabihf    # and for 32-bit ARM devices
)

installed() {
    [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
    echo "install-deps: all ${#packages[@]} packages present"
    exit 0
fi

as_root=()
if ((EUID != 0)); then
    command -v sudo >/dev/null || { echo "install-deps: must run as root to install: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null

for p in "${missing[@]}"; do
    installed "$p" || { echo "install-deps: $p is still not installed" >&2; exit 1; }
done
echo "install-deps: done"
