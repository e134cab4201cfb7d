/*
 * Turns the camera angle and aspect that the importer reports into a FieldOfView. It decides by
 * format, exporter and importer version which side of the image the angle spans, and hands back
 * through `warning` what the caller should report.
 */
#include "camera_rules.h"

namespace pryn::render {

FieldOfView fieldOfViewFromFile(SceneFormat format, bool writtenByBlender, double aspect, double angle, int assimpMajor,
                                int assimpMinor, std::string* warning) {
  std::string said;
  FieldOfView fov;
  fov.aspect = aspect > 0 ? aspect : 0;
  // Portrait needs a known aspect below 1, so an aspect of 0 (none given) is never portrait.
  const bool portrait = fov.aspect > 0 && fov.aspect < 1;
  switch (format) {
    case SceneFormat::Gltf:
      if (fov.aspect == 0) {
        fov.verticalFov = angle;
        said = "has no aspect ratio; its vertical angle is kept and the image's shape sets the horizontal one "
               "(glTF's rule)";
      } else if (assimpMajor < 5 || (assimpMajor == 5 && assimpMinor < 3)) {
        // Before assimp 5.3 the glTF importer stored yfov × aspect, which the true angle is not.
        fov.verticalFov = angle / fov.aspect;
      } else {
        fov.horizontalFov = angle;
      }
      break;
    case SceneFormat::Fbx:
    case SceneFormat::Collada:
      if (portrait && writtenByBlender) {
        fov.verticalFov = angle;
      } else {
        fov.horizontalFov = angle;
        if (portrait)
          said = "has a portrait aspect and the file does not say which side its angle spans; it is taken as the "
                 "horizontal angle (the format's rule)";
      }
      break;
    case SceneFormat::Other:
      fov.horizontalFov = angle;
      break;
  }
  // An empty `said` clears the caller's string, so a reused string never keeps another camera's
  // message.
  if (warning) *warning = said;
  return fov;
}

}  // namespace pryn::render
