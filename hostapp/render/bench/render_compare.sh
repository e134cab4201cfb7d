#!/usr/bin/env bash
# Renders a fixed set of bakes and plain views with one pryn-render into a directory, so that two
# builds' outputs can be compared file by file (cmp) or pixel by pixel (oiiotool --diff).
#
#   hostapp/render/bench/render_compare.sh PRYN_RENDER SCENEGEN OUT_DIR
#
# With REFERENCE=tests/data/reference in the environment it also bakes a reference scene's second UV map.
set -euo pipefail
render="$1"
gen="$2"
out="$3"
mkdir -p "$out/scenes"
[ -f "$out/scenes/sphere.glb" ] || "$gen" sphere "$out/scenes" 120 120 glb >/dev/null
[ -f "$out/scenes/demo.gltf" ] || "$gen" demo "$out/scenes" >/dev/null
sphere="$out/scenes/sphere.glb"
demo="$out/scenes/demo.gltf"
passes=coverage,visibility,facing,position
run() {  # NAME ARGS...
  local name="$1"
  shift
  "$render" "$@" --quiet --threads 2 >/dev/null
}
for ext in png exr; do
  run s1 "$sphere" -o "$out/sphere-1spp.$ext" --camera Camera --object Sphere --size 512x512 --passes "$passes,direction"
  run s4 "$sphere" -o "$out/sphere-4spp.$ext" --camera Camera --object Sphere --size 256x256 --samples 4 --passes coverage,facing,position
  run s3 "$sphere" -o "$out/sphere-3spp.$ext" --camera Camera --object Sphere --size 200x300 --samples 3 --passes "$passes,weight,normal"
  run sf "$sphere" -o "$out/sphere-falloff.$ext" --camera Camera --object Sphere --size 300x300 --falloff 20,70 --passes "$passes,weight"
  run si "$sphere" -o "$out/sphere-ignore.$ext" --camera Camera --object Sphere --size 512x512 --margin 0 --occlusion ignore --passes "$passes"
  run sr "$sphere" -o "$out/sphere-region.$ext" --camera Camera --object Sphere --size 512x512 --region 100,50,400,300 --passes "$passes"
  run d1 "$demo" -o "$out/demo-blob.$ext" --camera Camera --object Blob --size 512x512 --passes "$passes,direction"
  run d2 "$demo" -o "$out/demo-pedestal.$ext" --camera Camera --object Pedestal --size 256x256 --samples 2 --passes "$passes"
  run dp "$demo" -o "$out/demo-photo.$ext" --camera Camera --object Blob --size 512x512 --project "$out/scenes/photo.png" --passes "$passes"
  run dv "$demo" -o "$out/demo-view.$ext" --camera Camera --size 400x300 --passes coverage,facing,position,normal
  run sv "$sphere" -o "$out/sphere-view.$ext" --camera Camera --size 300x300 --samples 4 --passes coverage,facing,position
done
for ext in png exr; do
  # Several views, each blend, the fill and the view pass; a baked model; a second UV map.
  run v2 "$demo" -o "$out/views-weighted.$ext" --object Blob --size 384x384 --passes weight,view,facing \
    --view Camera="$out/scenes/photo.png" --view Camera2="$out/scenes/photo2.png"
  run vb "$demo" -o "$out/views-best.$ext" --object Blob --size 256x256 --blend best --blend-power 3 --passes weight,view \
    --view Camera="$out/scenes/photo.png" --view Camera2
  run vf "$demo" -o "$out/views-fill.$ext" --object Pedestal --size 256x256 --fill-unseen --samples 4 \
    --view Camera --view Camera2="$out/scenes/photo2.png"
  run bm "$demo" -o "$out/demo-model.$ext" --camera Camera --object Blob --size 256x256 --export-model "$out/demo-model-$ext.glb"
  run bb "$sphere" -o "$out/sphere-bands.$ext" --camera Camera --object Sphere --size 300x500 --band-rows 64 --margin 8 --passes "$passes"
done
if [ -n "${REFERENCE:-}" ]; then  # the reference vase's second UV map, when its folder is given
  run uv "$REFERENCE/vase.glb" -o "$out/vase-uv1.exr" --camera Portrait --object Vase --uv 1 --size 256x256 --passes coverage
fi
"$render" "$sphere" -o "$out/sphere-16bit.png" --camera Camera --object Sphere --size 256x256 --bits 16 --quiet >/dev/null
"$render" "$sphere" -o "$out/sphere-tif.tif" --camera Camera --object Sphere --size 256x256 --bits 32 --passes "$passes" --quiet >/dev/null
