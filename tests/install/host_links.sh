#!/usr/bin/env bash
# Installs the libraries into a private prefix and builds a host program three ways against
# the installed files only: by hand, through find_package(Corvane) and through pkg-config;
# each build is run.
set -euo pipefail
build_dir=$1
host_source=$2
extra_flags=${3:-}

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

echo "== by hand"
# shellcheck disable=SC2086
c++ -std=c++20 $extra_flags -I"$prefix/include/corvane" "$host_source" \
  -L"$prefix/lib" -lwirelane -lsealvault -Wl,-rpath,"$prefix/lib" -pthread -o "$prefix/host"
"$prefix/host"

echo "== find_package(Corvane)"
mkdir -p "$prefix/host-cmake"
cp "$host_source" "$prefix/host-cmake/host.cpp"
cat > "$prefix/host-cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(CorvaneHost CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Corvane 0.1 REQUIRED)
add_executable(host host.cpp)
target_compile_options(host PRIVATE $extra_flags)
target_link_options(host PRIVATE $extra_flags)
target_link_libraries(host PRIVATE Corvane::wirelane)
CMAKE
cmake -S "$prefix/host-cmake" -B "$prefix/host-cmake/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/host-cmake/build" >/dev/null
"$prefix/host-cmake/build/host"

echo "== pkg-config corvane-wirelane"
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 $extra_flags "$host_source" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs corvane-wirelane) \
  -o "$prefix/host-pc"
"$prefix/host-pc"
