#!/usr/bin/env bash
# Builds the two packages into dist/:
#   dist/belvoran-VERSION-x64.msi    Windows installer (msitools' wixl, packaging/belvoran.wxs)
#   dist/belvoran_VERSION_amd64.deb  Debian package (the linux build's install layout, dpkg-deb)
# VERSION is the project version in the top CMakeLists.txt. Installs what it needs from Debian
# packages; builds only the program (and its window module) of the `windows` and `linux`
# presets, so after the test run, which builds both presets whole, nothing is rebuilt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
umask 022
scripts/deps.sh --package

version=$(sed -n 's/^project(belvoran VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "package.sh: no project version in CMakeLists.txt" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p dist
msi=dist/belvoran-$version-x64.msi
deb=dist/belvoran_${version}_amd64.deb
rm -f dist/belvoran-*-x64.msi dist/belvoran_*_amd64.deb  # one version in dist/ at a time

# Only the programs are built, so the tests' and benchmarks' libraries need not be installed.
only_program=(-DBELVORAN_TESTS=OFF -DBELVORAN_BENCH=OFF -DBELVORAN_TOOLS=OFF)
cmake --preset windows "${only_program[@]}" >/dev/null
cmake --build --preset windows --target belvoran
cmake --preset linux "${only_program[@]}" >/dev/null
cmake --build --preset linux --target belvoran belvoran_gtk

# The MSI. wixl takes its sources by names relative to the folder it runs in.
mkdir "$work/msi"
cp packaging/belvoran.wxs build/windows/icon/belvoran.ico "$work/msi/"
x86_64-w64-mingw32-strip -o "$work/msi/belvoran.exe" build/windows/belvoran.exe
(cd "$work/msi" && wixl -a x64 -D Version="$version" -o "$root/$msi" belvoran.wxs)

# The Debian package: the install layout under /usr, stripped, staged where dpkg-shlibdeps
# expects a package's files (debian/PACKAGE under the folder it runs in).
stage=$work/shlibs/debian/belvoran
DESTDIR=$stage cmake --install build/linux --prefix /usr --strip >/dev/null
doc=$stage/usr/share/doc/belvoran
gzip -9n "$stage/usr/share/man/man1/belvoran.1"
# The changelog's date is the last commit's, so the same tree gives the same package.
stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
gzip -9n >"$doc/changelog.gz" <<END
belvoran ($version) stable; urgency=medium

  * Release $version.

 -- Belvoran developers <belvoran@belvoran.invalid>  $(date -u -R -d "@$stamp")
END
# What the program needs (Depends) and what only its window module needs (Recommends): the
# headless program installs and runs without GTK.
mkdir "$stage/DEBIAN"  # marks the package's root for dpkg-shlibdeps
printf 'Source: belvoran\n\nPackage: belvoran\nArchitecture: amd64\n' >"$work/shlibs/debian/control"
shlibs() {  # shlibs FIELD FILE: the field's value, as dpkg-shlibdeps computes it
  (cd "$work/shlibs" && dpkg-shlibdeps -O -d"$1" -e"$2") | sed -n "s/^shlibs:$1=//p"
}
depends=$(shlibs Depends debian/belvoran/usr/lib/belvoran/belvoran)
recommends=$(shlibs Recommends debian/belvoran/usr/lib/belvoran/libbelvoran-gtk.so)
sed -e "s/@PROJECT_VERSION@/$version/" \
    -e "s/@INSTALLED_SIZE@/$(du -sk --apparent-size "$stage/usr" | cut -f1)/" \
    -e "s/@DEPENDS@/$depends/" -e "s/@RECOMMENDS@/$recommends/" \
    packaging/control.in >"$stage/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null

ls -l "$msi" "$deb"
