#!/usr/bin/env bash
# Bakes the demo scene: installs dependencies, builds the default preset, generates the demo scene
# (a textured blob on a pedestal, a camera and a photo), renders the camera's plain view, then
# projects the photo through the camera into the blob's texture (texels the camera does not see stay
# transparent), and writes the blob with its new texture as a glTF binary. Prints the files' paths.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then ./scripts/install-deps.sh; else sudo ./scripts/install-deps.sh; fi
cmake --preset default
cmake --build --preset default -j "$(nproc)" --target pryn-render pryn-scenegen

bin=build/default/hostapp/render
out=build/demo
mkdir -p "$out"
"$bin/pryn-scenegen" demo "$out" >/dev/null
"$bin/pryn-render" "$out/demo.gltf" -o "$out/view.png" --camera Camera --quiet
"$bin/pryn-render" "$out/demo.gltf" -o "$out/bake.png" --camera Camera --object Blob \
  --project "$out/photo.png" --size 1024x1024 --samples 4 --passes coverage,visibility,facing \
  --export-model "$out/blob.glb"
# Both cameras' photos blended into one texture.
"$bin/pryn-render" "$out/demo.gltf" -o "$out/both.png" --object Blob --view "Camera=$out/photo.png" \
  --view "Camera2=$out/photo2.png" --size 1024x1024 --samples 4 --passes weight,view --quiet

echo
echo "Camera view:  $(pwd)/$out/view.png"
echo "Photo:        $(pwd)/$out/photo.png"
echo "Passes:       $(pwd)/$out/bake.coverage.png $(pwd)/$out/bake.visibility.png $(pwd)/$out/bake.facing.png"
echo "Baked image:  $(pwd)/$out/bake.png"
echo "Baked model:  $(pwd)/$out/blob.glb (open it in any glTF viewer)"
echo "Two views:    $(pwd)/$out/both.png (passes both.weight.png, both.view.exr)"
