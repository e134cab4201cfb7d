// The per-format rules that turn a scene file's camera angle into a field of view.

#include <gtest/gtest.h>

#include <string>

#include "camera_rules.h"

namespace pryn::render {
namespace {

// Each row holds the inputs to fieldOfViewFromFile and the result expected from them. Exactly one
// of horizontal and vertical is non-zero in every row, and 0 marks the side that is left unset.
// The rows for assimp 5.2 and 4.9 expect the angle divided back by the aspect as the vertical
// angle: 0.9 / 1.5 = 0.6 and 0.4 / 0.5 = 0.8.
TEST(CameraRules, FieldOfViewByFormat) {
  const struct {
    const char* what;
    SceneFormat format;
    bool blender;
    double aspect, angle;
    int major, minor;
    // keptAspect is the aspect the result must carry. For glTF an aspect that is not positive (0
    // or -2) comes back as 0, and FBX and other formats keep a 0 aspect as 0.
    double horizontal, vertical, keptAspect;
    bool warns;
  } cases[] = {
      {"glTF with aspect", SceneFormat::Gltf, false, 1.5, 0.9, 5, 3, 0.9, 0, 1.5, false},
      {"glTF with aspect, newer assimp", SceneFormat::Gltf, false, 1.5, 0.9, 6, 0, 0.9, 0, 1.5, false},
      {"glTF without aspect", SceneFormat::Gltf, false, 0, 0.7, 5, 3, 0, 0.7, 0, true},
      {"glTF negative aspect", SceneFormat::Gltf, false, -2, 0.7, 5, 3, 0, 0.7, 0, true},
      {"glTF, assimp 5.2 stores yfov x aspect", SceneFormat::Gltf, false, 1.5, 0.9, 5, 2, 0, 0.9 / 1.5, 1.5, false},
      {"glTF, assimp 4.9 stores yfov x aspect", SceneFormat::Gltf, true, 0.5, 0.4, 4, 9, 0, 0.4 / 0.5, 0.5, false},
      {"glTF portrait", SceneFormat::Gltf, false, 0.5, 0.4, 5, 3, 0.4, 0, 0.5, false},
      {"FBX landscape", SceneFormat::Fbx, false, 1.5, 0.8, 5, 3, 0.8, 0, 1.5, false},
      {"FBX landscape by Blender", SceneFormat::Fbx, true, 1.5, 0.8, 5, 3, 0.8, 0, 1.5, false},
      {"FBX square", SceneFormat::Fbx, false, 1, 0.8, 5, 3, 0.8, 0, 1, false},
      {"FBX without aspect", SceneFormat::Fbx, false, 0, 0.8, 5, 3, 0.8, 0, 0, false},
      {"FBX portrait by Blender", SceneFormat::Fbx, true, 0.75, 0.8, 5, 3, 0, 0.8, 0.75, false},
      {"FBX portrait by another tool", SceneFormat::Fbx, false, 0.75, 0.8, 5, 3, 0.8, 0, 0.75, true},
      {"COLLADA landscape", SceneFormat::Collada, false, 1.5, 0.6, 5, 2, 0.6, 0, 1.5, false},
      {"COLLADA portrait by Blender", SceneFormat::Collada, true, 0.75, 0.6, 5, 2, 0, 0.6, 0.75, false},
      {"COLLADA portrait by another tool", SceneFormat::Collada, false, 0.75, 0.6, 5, 2, 0.6, 0, 0.75, true},
      {"other format portrait", SceneFormat::Other, false, 0.75, 0.6, 5, 3, 0.6, 0, 0.75, false},
      {"other format without aspect", SceneFormat::Other, true, 0, 0.6, 5, 3, 0.6, 0, 0, false},
  };
  for (const auto& c : cases) {
    // The string starts non-empty so that rows expecting no warning also prove the call empties
    // it; a call that left it untouched would read as a warning.
    std::string warning = "left over";
    // The same string is passed by pointer on every row, and its state after the call is the only
    // sign of a warning.
    const FieldOfView fov = fieldOfViewFromFile(c.format, c.blender, c.aspect, c.angle, c.major, c.minor, &warning);
    // Describes the inputs of the row, so that a failing expectation names the case it came from.
    const std::string in = std::string(c.what) + ": aspect " + std::to_string(c.aspect) + ", angle " +
                           std::to_string(c.angle) + ", assimp " + std::to_string(c.major) + "." +
                           std::to_string(c.minor) + (c.blender ? ", by Blender" : "");
    // Doubles are compared exactly, so a derived angle such as 0.9 / 1.5 must come out bit for bit
    // equal to the same division done here.
    EXPECT_EQ(fov.horizontalFov, c.horizontal) << in;
    EXPECT_EQ(fov.verticalFov, c.vertical) << in;
    EXPECT_EQ(fov.aspect, c.keptAspect) << in;
    EXPECT_EQ(!warning.empty(), c.warns) << in << ": warning \"" << warning << "\"";
    // Without a place for the warning, the same field of view.
    const FieldOfView quiet = fieldOfViewFromFile(c.format, c.blender, c.aspect, c.angle, c.major, c.minor, nullptr);
    EXPECT_EQ(quiet.horizontalFov, fov.horizontalFov) << in;
    EXPECT_EQ(quiet.verticalFov, fov.verticalFov) << in;
  }
}

// The caller puts the file and the camera's name before the text: it reads on from there.
TEST(CameraRules, WarningsReadOnFromTheCameraName) {
  std::string warning;
  // Expects exactly this text with no prefix, because the caller adds the file and the camera's
  // name in front of it.
  fieldOfViewFromFile(SceneFormat::Gltf, false, 0, 0.7, 5, 3, &warning);
  EXPECT_EQ(
      warning,
      "has no aspect ratio; its vertical angle is kept and the image's shape sets the horizontal one (glTF's rule)");
  // The same string from the glTF call is reused, so this expectation also proves the new text
  // replaces the old one instead of being appended.
  fieldOfViewFromFile(SceneFormat::Collada, false, 0.5, 0.7, 5, 3, &warning);
  EXPECT_EQ(warning,
            "has a portrait aspect and the file does not say which side its angle spans; it is taken as the horizontal "
            "angle (the format's rule)");
}

}  // namespace
}  // namespace pryn::render
