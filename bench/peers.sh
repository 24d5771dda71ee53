#!/usr/bin/env bash
# Builds the transforms' peers that Debian ships as source only, into DIR (the
# bench build tree's peers/), once: a second run finds each one's stamp and
# leaves it.
#   fftw-native/   FFTW 3.3.10 from Debian's source package, configured for this
#                  processor (every SIMD level it has, fused multiply-adds,
#                  -O3 -march=native), static; lib/libfftw3.a as built and
#                  lib/libfftw3_native.a with every symbol fftw_* renamed
#                  fftwn_*, so that one program links it beside Debian's
#                  libfftw3 (fftw_native.h declares its API under that prefix).
#   kissfft/       KissFFT from Debian's source package, built by its own CMake
#                  project for doubles (Debian ships only the float library),
#                  -O3 -march=native, static: lib/libkissfft-double.a.
# Needs root the first time: it adds deb-src entries beside the system's
# sources and installs dpkg-dev.
set -euo pipefail
dir=$(realpath -m "$1")
jobs=${JOBS:-4}
mkdir -p "$dir/src"

need_sources() {
    if apt-get source --print-uris fftw3 > /dev/null 2>&1; then
        return
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "bench: no deb-src entries for apt-get source; add them or run as root" >&2
        exit 1
    fi
    # The same archives as the binary packages, for source packages.
    local list=/etc/apt/sources.list.d
    if [ -f "$list/debian.sources" ]; then
        sed 's/^Types: deb$/Types: deb-src/' "$list/debian.sources" > "$list/debian-src.sources"
    else
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$list/debian-src.list"
    fi
    apt-get update -qq
}

need_dpkg_dev() {
    if ! command -v dpkg-source > /dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dpkg-dev > /dev/null
    fi
}

# $(fetch PACKAGE): the unpacked source tree of Debian's source package, patched.
fetch() {
    local tree
    tree=$(find "$dir/src" -maxdepth 1 -type d -name "$1-*" | head -n 1)
    if [ -z "$tree" ]; then
        (cd "$dir/src" && apt-get source -qq "$1" > /dev/null 2>&1) ||
            (cd "$dir/src" && apt-get source "$1" >&2)
        tree=$(find "$dir/src" -maxdepth 1 -type d -name "$1-*" | head -n 1)
    fi
    echo "$tree"
}

if [ ! -f "$dir/fftw-native/stamp" ]; then
    need_sources
    need_dpkg_dev
    src=$(fetch fftw3)
    rm -rf "$dir/fftw-build" "$dir/fftw-native"
    mkdir -p "$dir/fftw-build"
    echo "bench: building FFTW for this processor (several minutes, once)" >&2
    (cd "$dir/fftw-build" &&
        "$src/configure" --prefix="$dir/fftw-native" --enable-static --disable-shared \
            --disable-fortran --disable-doc --enable-avx512 --enable-avx2 --enable-avx \
            --enable-sse2 --enable-fma CFLAGS="-O3 -march=native" > configure.log &&
        make -j "$jobs" > make.log 2>&1 && make install > install.log)
    lib="$dir/fftw-native/lib"
    nm --defined-only -g "$lib/libfftw3.a" | awk '$3 ~ /^fftw_/ { print $3, "fftwn_" substr($3, 6) }' |
        sort -u > "$dir/fftw-build/renames.txt"
    if nm --defined-only -g "$lib/libfftw3.a" | awk 'NF == 3 && $3 !~ /^fftw_/' | grep -q .; then
        echo "bench: FFTW defines symbols outside its prefix; they would clash" >&2
        exit 1
    fi
    objcopy --redefine-syms="$dir/fftw-build/renames.txt" "$lib/libfftw3.a" "$lib/libfftw3_native.a"
    cp "$dir/fftw-build/config.log" "$dir/fftw-native/config.log"
    touch "$dir/fftw-native/stamp"
fi

if [ ! -f "$dir/kissfft/stamp" ]; then
    need_sources
    need_dpkg_dev
    src=$(fetch kissfft)
    rm -rf "$dir/kissfft-build" "$dir/kissfft"
    # KissFFT's own build and flags (-ffast-math among them), for doubles.
    cmake -S "$src" -B "$dir/kissfft-build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_FLAGS="-O3 -march=native" -DCMAKE_INSTALL_PREFIX="$dir/kissfft" \
        -DCMAKE_INSTALL_LIBDIR=lib -DKISSFFT_DATATYPE=double -DKISSFFT_STATIC=ON \
        -DKISSFFT_TEST=OFF -DKISSFFT_TOOLS=OFF -DKISSFFT_PKGCONFIG=OFF > /dev/null
    cmake --build "$dir/kissfft-build" -j "$jobs" > "$dir/kissfft-build/build.log" 2>&1
    cmake --install "$dir/kissfft-build" > /dev/null
    touch "$dir/kissfft/stamp"
fi
