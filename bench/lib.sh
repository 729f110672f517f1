# Sourced by every bench/*/run.sh. Sets `root` (the repository) and `build`
# (BENCH_BUILD, default build/bench, relative to the repository; configured
# as a Release build when it is new), and offers `bench_build TARGET...`
# (BENCH_JOBS: how many build jobs, default the build tool's own choice).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-build/bench}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

bench_build() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BENCH=ON >/dev/null
  fi
  cmake --build "$build" ${BENCH_JOBS:+-j "$BENCH_JOBS"} --target "$@" >/dev/null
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

# An Xvfb of the benchmark's own, with a private HOME and XDG folders in a
# scratch folder (`bench_scratch`); both go when the script ends.
bench_xvfb() {
  bench_scratch="$(mktemp -d)"
  trap 'kill "$bench_xvfb_pid" 2>/dev/null || true; rm -rf "$bench_scratch"' EXIT
  exec 3> "$bench_scratch/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null &
  bench_xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do [ -s "$bench_scratch/display" ] && break; sleep 0.05; done
  [ -s "$bench_scratch/display" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$bench_scratch/display")"
  export HOME="$bench_scratch/home" XDG_DATA_HOME="$bench_scratch/home/data" XDG_CACHE_HOME="$bench_scratch/home/cache"
  export XDG_CONFIG_HOME="$bench_scratch/home/config" XDG_RUNTIME_DIR="$bench_scratch/home/run" GDK_BACKEND=x11
  unset WAYLAND_DISPLAY
  mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}
