#!/usr/bin/env bash
# Runs the test suite against HDF5 1.14 (not part of CI). The next Debian
# release ships HDF5 1.14, but its binaries need a newer C library than this
# machine's: this script downloads that release's hdf5 source package (a
# private apt configuration, tools/private-apt.sh: the machine's own apt state
# stays untouched), builds its C and C++ libraries only (no tests, tools,
# high-level, Fortran or Java libraries) with the flags Debian's serial flavour
# uses, into a private prefix, then builds the package against it into a test
# library of its own and runs tools/test.sh with that HDF5 first on the
# loader's path. Before the suite it prints which libhdf5 a small probe
# loads and the version it reports; after the suite, the libhdf5 the
# package's shared object loads.
#
#   bash tools/test-hdf5-1.14.sh [filter]
#
# Environment: ZELQA_HDF5_PREFIX (default .hdf5-1.14/ in the work tree: the
# build is kept and reused while it is there), ZELQA_HEADERS_SUITE (default
# trixie), HDF5_BUILD_JOBS (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
suite=${ZELQA_HEADERS_SUITE:-trixie}
base=${ZELQA_HDF5_PREFIX:-$root/.hdf5-1.14}
prefix=$base/install
jobs=${HDF5_BUILD_JOBS:-6}

if [ ! -f "$prefix/lib/libhdf5_cpp.so" ]; then
  rm -rf "$base/source" "$base/build" "$base/apt"
  mkdir -p "$base/source" "$base/build"
  # shellcheck source=tools/private-apt.sh
  . tools/private-apt.sh
  private_apt_setup "$base/apt" "$suite" "deb deb-src"
  PRIVATE_APT+=(-o "APT::Sandbox::User=root" -q)
  echo "== Downloading the hdf5 source package of $suite"
  apt-get "${PRIVATE_APT[@]}" update > "$base/apt-update.log" 2>&1 \
    || { tail -5 "$base/apt-update.log"; echo "the Debian archive ($suite) cannot be reached"; exit 2; }
  ( cd "$base/source" && apt-get "${PRIVATE_APT[@]}" source hdf5 > ../apt-source.log 2>&1 ) \
    || { tail -5 "$base/apt-source.log"; exit 2; }
  src=$(find "$base/source" -maxdepth 1 -mindepth 1 -type d -name 'hdf5-*' | head -1)
  echo "== Building $(basename "$src") into $prefix ($jobs jobs)"
  # Debian's serial flavour is thread-safe and has the C++ API; both need
  # --enable-unsupported together. Debian builds with szip as well, which the
  # package never uses.
  ( cd "$base/build" && "$src/configure" --prefix="$prefix" \
      --enable-shared --disable-static --enable-build-mode=production \
      --with-pthread --enable-threadsafe --enable-unsupported --enable-cxx \
      --with-zlib --with-default-api-version=v114 \
      --disable-hl --disable-fortran --disable-java --disable-tests --disable-tools \
      > "$base/configure.log" 2>&1 ) \
    || { tail -30 "$base/configure.log"; exit 1; }
  for d in src c++/src; do
    make -C "$base/build/$d" -j"$jobs" > "$base/make.log" 2>&1 || { tail -30 "$base/make.log"; exit 1; }
    make -C "$base/build/$d" install > "$base/install.log" 2>&1 || { tail -30 "$base/install.log"; exit 1; }
  done
  rm -rf "$base/build" "$base/source"
fi

# The package and the test-only modules build against this HDF5
# (tools/hdf5-flags.sh takes both variables as they are) and load it first.
export HDF5_CPPFLAGS="-I$prefix/include"
export HDF5_LIBS="-L$prefix/lib -lhdf5_cpp -lhdf5"
export LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export ZELQA_TEST_LIB="$base/testlib"
# A module cache of its own: modules built against another HDF5 must not be
# reused.
export ZELQA_TEST_CACHE="$base/module-cache"
mkdir -p "$ZELQA_TEST_LIB" "$ZELQA_TEST_CACHE"

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat > "$probe/v.cpp" <<'EOF'
#include <H5Cpp.h>
#include <cstdio>
int main() {
  unsigned maj, min, rel;
  H5get_libversion(&maj, &min, &rel);
  std::printf("HDF5 library loaded: %u.%u.%u (headers %d.%d.%d)\n", maj, min, rel, H5_VERS_MAJOR, H5_VERS_MINOR,
              H5_VERS_RELEASE);
  return 0;
}
EOF
# shellcheck disable=SC2086
$(R CMD config CXX) $HDF5_CPPFLAGS "$probe/v.cpp" -o "$probe/v" $HDF5_LIBS
"$probe/v"
echo "probe: $(ldd "$probe/v" | grep -E 'libhdf5(_cpp)?\.so' | tr -s ' \t' ' ' | tr '\n' ';')"

set +e
bash tools/test.sh "$@"
status=$?
# The libhdf5 that the package's shared object, as tools/test.sh installed
# it, resolves to; then the suite's result again.
so="$ZELQA_TEST_LIB/zelqa/libs/zelqa.so"
[ -f "$so" ] && echo "zelqa.so: $(ldd "$so" | grep -E 'libhdf5(_cpp)?\.so' | tr -s ' \t' ' ' | tr '\n' ';')"
tail -1 "$ZELQA_TEST_LIB/test-output.log" 2>/dev/null
exit "$status"
