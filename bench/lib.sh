# Sourced by every bench/*/run.sh. Sets `root` (the repository) and `build`
# (BENCH_BUILD, default build/bench, relative to the repository; configured
# as a Release build when it is new), and offers `bench_build TARGET...`.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-build/bench}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

bench_build() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BENCH=ON >/dev/null
  fi
  cmake --build "$build" --target "$@" >/dev/null
}
