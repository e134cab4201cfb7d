#!/usr/bin/env bash
# Bakes a generated bumpy sphere of about 500,000 triangles into a 2048 x 2048 image, one sample per
# pixel, on all cores; prints pryn-render's summary line (stage times, rays per second) and the peak
# memory from /usr/bin/time. The sphere goes as glTF binary (triangles) and as OBJ (quads, which the
# lens triangulates).
#
#   hostapp/render/bench/render_bench.sh [BUILD_DIR]      (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/../../.."
build="${1:-build/default}"
bin="$build/hostapp/render"
out="$build/render-bench"
mkdir -p "$out"

# 500 bands of 500 quads (500,000 triangles) and two 500-cornered caps (996 triangles once fanned).
for ext in glb obj; do
  "$bin/pryn-scenegen" sphere "$out" 500 500 "$ext" >/dev/null
  echo "== sphere.$ext"
  scene=("$out/sphere.$ext")
  [ "$ext" = obj ] && scene+=("$out/camera.gltf")  # OBJ holds no camera
  /usr/bin/time -v "$bin/pryn-render" "${scene[@]}" -o "$out/bake-$ext.png" --camera Camera --object Sphere \
    --size 2048x2048 --samples 1 --quiet 2>"$out/time-$ext.txt"
  grep -E "Maximum resident set size|Elapsed \(wall clock\)" "$out/time-$ext.txt"
done
