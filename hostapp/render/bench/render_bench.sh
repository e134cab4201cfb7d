#!/usr/bin/env bash
# Bakes a generated sphere into 1024² and 2048² images, one sample per pixel, on all cores, with this
# build's pryn-render and, when given, another one (an older build, for a before/after view), runs of
# the two interleaved so that other load on the machine falls on both alike. Each run prints
# pryn-render's summary line (stage times, rays per second), the wall time and the peak memory from
# /usr/bin/time; the medians over the runs close each case. The second set of cases leaves out the
# margin and the occlusion mask (what an older build without them did). Not a test: not in ctest.
#
#   hostapp/render/bench/render_bench.sh [BUILD_DIR [BASELINE_PRYN_RENDER [RUNS [BANDS]]]]
#
# BUILD_DIR defaults to build/default; RUNS to 5; BANDS (the sphere's bands and segments) to 355,
# about 252,000 triangles. The sphere goes as glTF binary. The baseline finds its own module.
# With LARGE=1 in the environment it also bakes 4096x4096 (four bands, one written while the next
# renders) and a 2,000,000-triangle sphere at 2048x2048 (a photogrammetry-sized mesh).
set -euo pipefail
cd "$(dirname "$0")/../../.."
build="${1:-build/default}"
baseline="${2:-}"
runs="${3:-5}"
bands="${4:-355}"
bin="$build/hostapp/render"
out="$build/render-bench"
mkdir -p "$out"
"$bin/pryn-scenegen" sphere "$out" "$bands" "$bands" glb >/dev/null
scene="$out/sphere.glb"

programs=("new=$bin/pryn-render")
[ -n "$baseline" ] && programs+=("old=$baseline")

median() { sort -g | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

# One case: SIZE, this build's extra options, the baseline's; every program RUNS times, interleaved.
bench() {
  local size="$1" newOptions="$2" oldOptions="$3" scene="${4:-$scene}"
  echo "== ${size}, 1 spp, $(basename "$(dirname "$scene")")/$(basename "$scene") ${newOptions:+(new: $newOptions; old: $oldOptions)}"
  for ((r = 1; r <= runs; ++r)); do
    for p in "${programs[@]}"; do
      local name="${p%%=*}" program="${p#*=}"
      local log="$out/$name-$size-$r.txt" options
      [ "$name" = new ] && options="$newOptions" || options="$oldOptions"
      # shellcheck disable=SC2086  # the options split into words
      /usr/bin/time -v "$program" "$scene" -o "$out/bake-$name.png" --camera Camera --object Sphere --size "$size" \
        --samples 1 --quiet $options >"$log.out" 2>"$log"
      local wall rss
      wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; print s}' "$log")
      rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
      echo "$name $wall $rss" >>"$out/results-$size.txt"
      printf '%s  wall %.2f s  peak %d MB  %s\n' "$name" "$wall" "$((rss / 1024))" "$(sed 's/^pryn-render: [^|]*| //' "$log.out")"
    done
  done
  for p in "${programs[@]}"; do
    local name="${p%%=*}"
    printf '%s median: wall %s s, peak %s MB\n' "$name" \
      "$(awk -v n="$name" '$1 == n {print $2}' "$out/results-$size.txt" | median)" \
      "$(awk -v n="$name" '$1 == n {print int($3 / 1024)}' "$out/results-$size.txt" | median)"
  done
  rm -f "$out/results-$size.txt"
}

for size in 1024x1024 2048x2048; do bench "$size" "" ""; done
# An older build without --occlusion: only its margin goes.
for size in 1024x1024 2048x2048; do bench "$size" "--margin 0 --occlusion ignore" "--margin 0"; done
if [ "${LARGE:-0}" = 1 ]; then
  bench 4096x4096 "" ""
  mkdir -p "$out/large"
  "$bin/pryn-scenegen" sphere "$out/large" 1000 1000 glb >/dev/null
  bench 2048x2048 "" "" "$out/large/sphere.glb"
fi
