#!/bin/sh
# Finds the HDF5 C and C++ libraries and prints two lines:
#   HDF5_CPPFLAGS=<preprocessor flags>
#   HDF5_LIBS=<linker flags for the C++ binding and the C library>
# Looks in order at pkg-config, at h5cc's own compile line, then at the usual
# Debian locations. Exits non-zero, with a message naming the Debian package,
# when the headers or libraries are missing or older than 1.10.3 (the first
# release with whole-chunk reads and writes).
# Environment: HDF5_CPPFLAGS and HDF5_LIBS, when both are set, are used as
# they are; CXX and CXXFLAGS choose the compiler for the checks.

CXX=${CXX:-$(R CMD config CXX 2>/dev/null)}
CXX=${CXX:-c++}

cppflags=""
libs=""
if [ -n "${HDF5_CPPFLAGS}" ] && [ -n "${HDF5_LIBS}" ]; then
  cppflags=${HDF5_CPPFLAGS}
  libs=${HDF5_LIBS}
elif pkg-config --exists hdf5 2>/dev/null; then
  cppflags=$(pkg-config --cflags hdf5)
  libdirs=$(pkg-config --libs-only-L hdf5)
  libs="${libdirs} -lhdf5_cpp $(pkg-config --libs-only-l hdf5)"
elif command -v h5cc >/dev/null 2>&1; then
  # "h5cc -show" prints the compiler line h5cc would run.
  show=$(h5cc -show 2>/dev/null)
  for w in ${show}; do
    case "$w" in
      -I*|-D*) cppflags="${cppflags} $w" ;;
      -L*) libs="${libs} $w" ;;
    esac
  done
  libs="${libs} -lhdf5_cpp -lhdf5"
else
  for d in /usr/include/hdf5/serial /usr/include; do
    if [ -f "$d/H5Cpp.h" ]; then cppflags="-I$d"; break; fi
  done
  for d in /usr/lib/x86_64-linux-gnu/hdf5/serial /usr/lib/aarch64-linux-gnu/hdf5/serial /usr/lib64 /usr/lib; do
    if [ -f "$d/libhdf5_cpp.so" ] || [ -f "$d/libhdf5_cpp.a" ]; then libs="-L$d -lhdf5_cpp -lhdf5"; break; fi
  done
fi

fail() {
  echo "zelqa: $1" >&2
  echo "zelqa: install HDF5's C and C++ libraries and headers (Debian/Ubuntu: apt-get install libhdf5-dev)," >&2
  echo "zelqa: or set HDF5_CPPFLAGS and HDF5_LIBS." >&2
  exit 1
}

tmp=${TMPDIR:-/tmp}/zelqa-hdf5-$$
mkdir -p "$tmp" || fail "cannot create a temporary folder"
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/v.cpp" <<'EOF'
#include <H5Cpp.h>
#if !defined(H5_VERS_MAJOR) || (H5_VERS_MAJOR * 10000 + H5_VERS_MINOR * 100 + H5_VERS_RELEASE) < 11003
#error HDF5 1.10.3 or later is required
#endif
int main() { H5::H5Library::dontAtExit(); return H5Dread_chunk == 0; }
EOF
# shellcheck disable=SC2086
if ! ${CXX} ${CXXFLAGS} ${cppflags} -E "$tmp/v.cpp" -o "$tmp/v.i" 2>"$tmp/err"; then
  if grep -q "1.10.3" "$tmp/err"; then
    fail "HDF5 1.10.3 or later is required"
  fi
  fail "the HDF5 C++ headers (H5Cpp.h) were not found"
fi
# shellcheck disable=SC2086
if ! ${CXX} ${CXXFLAGS} ${cppflags} "$tmp/v.cpp" -o "$tmp/v" ${libs} 2>"$tmp/err"; then
  fail "the HDF5 C and C++ libraries (libhdf5, libhdf5_cpp) were not found or do not link"
fi

echo "HDF5_CPPFLAGS=$(echo ${cppflags})"
echo "HDF5_LIBS=$(echo ${libs})"
