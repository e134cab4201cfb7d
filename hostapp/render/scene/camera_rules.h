#pragma once

// How a scene file's camera angle becomes a field of view, by format; pure, so it is tested without a file.

#include <string>

#include "camera.h"

namespace pryn::render {

enum class SceneFormat { Gltf, Fbx, Collada, Other };

// The field of view of a camera as the importer (version assimpMajor.assimpMinor) reports it: its
// angle (mHorizontalFOV, radians) and aspect (width / height, <= 0 when the file gives none).
// glTF fixes the vertical angle; FBX and COLLADA give the horizontal one, except that Blender's
// exporters write the angle across its sensor, which its automatic sensor fit lays along the larger
// image side: the height of a portrait image. `warning`, when given, is set to what the caller
// reports after the camera's name (e.g. "has no aspect ratio; ..."), or cleared.
FieldOfView fieldOfViewFromFile(SceneFormat format, bool writtenByBlender, double aspect, double angle, int assimpMajor,
                                int assimpMinor, std::string* warning);

}  // namespace pryn::render
