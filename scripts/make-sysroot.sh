#!/usr/bin/env bash
# Makes a Debian 12 sysroot for cross-building and testing the agent on an ARM device:
#   make-sysroot.sh <arm64|armhf> <dir>
# The target architecture's packages of everything the library and its tests need are resolved by
# apt against this machine's package sources, downloaded and unpacked into <dir>. Nothing is
# installed on this machine: apt runs with a package state and cache of its own beside <dir> (an
# empty dpkg status, so the whole dependency closure is fetched, libc included), and the packages
# are only extracted. Run again, it reuses the downloads and extracts afresh only when the list
# changed.
set -euo pipefail

arch=${1:?usage: make-sysroot.sh <arm64|armhf> <dir>}
dest=${2:?usage: make-sysroot.sh <arm64|armhf> <dir>}
case $arch in
    arm64 | armhf) ;;
    *) echo "make-sysroot: unknown architecture '$arch' (arm64 or armhf)" >&2; exit 2 ;;
esac

# What a cross build of the library, its tests and its benchmarks links against, for both Qt
# versions; the QML module and the docs are not cross-built.
packages=(
    libc6-dev libstdc++-12-dev
    qtbase5-dev libqt5sql5-sqlite qtpositioning5-dev libqt5positioning5-plugins qtsystems5-dev
    qt6-base-dev libqt6sql6-sqlite qt6-positioning-dev libqt6positioning6-plugins
    nlohmann-json3-dev zlib1g-dev
    libbenchmark-dev rapidjson-dev
)

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
state="$dest.apt"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
touch "$state/status"

apt_opts=(
    -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
    -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
    -o "Dir::Cache=$state/cache" -o "Dir::Cache::Archives=$state/cache/archives"
    -o "Debug::NoLocking=1" -o "APT::Install-Recommends=0"
)
export DEBIAN_FRONTEND=noninteractive
if [[ ! -s $state/lists.stamp ]] || (($(date +%s) - $(stat -c %Y "$state/lists.stamp") > 86400)); then
    apt-get "${apt_opts[@]}" update -q >"$state/update.log" 2>&1 || { cat "$state/update.log" >&2; exit 1; }
    date >"$state/lists.stamp"
fi
apt-get "${apt_opts[@]}" install -y -q --download-only "${packages[@]}" </dev/null >"$state/download.log" 2>&1 ||
    { tail -n 30 "$state/download.log" >&2; exit 1; }

list=$(cd "$state/cache/archives" && ls -1 ./*.deb | sort)
if [[ -f $dest/.packages && $(cat "$dest/.packages") == "$list" ]]; then
    echo "make-sysroot: $dest is up to date ($(wc -l <<<"$list") packages)"
    exit 0
fi
find "$dest" -mindepth 1 -maxdepth 1 ! -name .packages -exec rm -rf {} +
while IFS= read -r deb; do
    dpkg-deb -x "$state/cache/archives/$deb" "$dest"
done <<<"$list"

# Debian's packages link some libraries by absolute paths (/lib/...): point them into the sysroot,
# so the linker and qemu's loader find the sysroot's copies, not this machine's.
while IFS= read -r link; do
    target=$(readlink "$link")
    if [[ $target == /* ]]; then
        ln -sfnr "$dest$target" "$link"
    fi
done < <(find "$dest" -type l)
# Debian 12 is merged-/usr: /lib is /usr/lib. The packages may ship files in both.
for d in lib bin sbin; do
    if [[ -d $dest/$d && ! -L $dest/$d ]]; then
        cp -a "$dest/$d/." "$dest/usr/$d/" && rm -rf "${dest:?}/$d"
    fi
    [[ -e $dest/$d ]] || ln -s "usr/$d" "$dest/$d"
done
echo "$list" >"$dest/.packages"
echo "make-sysroot: $dest has $(wc -l <<<"$list") $arch packages"
