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

# Builds TARGET, has it write its inputs to a scratch folder, runs it (with
# any further arguments), and hands its figures and the same inputs to
# NODE_SCRIPT, which prints both sides and their ratio.
bench_beside_node() {
  local target=$1 node_script=$2 bin tmp
  local extra=("${@:3}")
  bench_build "$target"
  bin="$(find "$build" -name "$target" -type f -perm -u+x | head -n 1)"
  if [ -z "$bin" ]; then
    echo "$target was not built in $build" >&2
    return 1
  fi
  tmp="$(mktemp -d)"
  "$bin" --dump-inputs="$tmp" &&
    "$bin" --benchmark_min_time=1 "${extra[@]}" --benchmark_out="$tmp/ours.json" --benchmark_out_format=json &&
    node "$node_script" "$tmp" "$tmp/ours.json"
  local rc=$?
  rm -rf "$tmp"
  return $rc
}
