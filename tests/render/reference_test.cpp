// Against Blender: scenes made and rendered by Blender (shared/reference), imported from every
// format it exported them to. Our plain view's position pass must match Blender's render of each
// camera, and our bake's position pass Blender's POSITION bake of each UV map, in metres.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace pryn::e2e {
namespace {

const std::string kRef = PRYN_REFERENCE_DIR;

// Tolerances, from what the data supports (README of the reference set):
// - views: Blender's positions lie within 1e-4 m of the pixel-centre rays (9.2e-5 at worst); our
//   hits come from single-precision geometry of scenes a few metres across.
// - bakes: Blender samples texel (col, row) at (col + 0.501, row + 0.498), 0.0022 texel from the
//   centre where the lens aims, so a position may differ by 0.0022 times the world size of a texel
//   there (measured from Blender's neighbouring texels); 0.003 leaves a third for rounding.
constexpr double kViewTolerance = 2e-4;
constexpr double kBakeShift = 0.003;  // texels
constexpr double kBakeAbsolute = 1e-5;
constexpr double kGrazing = 0.25;  // |cos| of the angle between a bake ray and the surface normal

struct Raster {
  int width = 0, height = 0, channels = 0;
  std::vector<float> pixels;
  std::vector<std::string> names;
  float at(int x, int y, size_t c) const { return pixels[(static_cast<size_t>(y) * width + x) * channels + c]; }
  size_t channel(const std::string& name) const { return std::find(names.begin(), names.end(), name) - names.begin(); }
};

Raster read(const std::string& path) {
  Raster r;
  r.pixels = loadChannels(path, r.width, r.height, r.channels);
  r.names = channels(path);
  return r;
}

nlohmann::json sceneJson(const std::string& scene) {
  std::ifstream in(kRef + "/" + scene + ".json");
  return nlohmann::json::parse(in);
}

// Blender's camera as a glTF file of its own, for OBJ, which holds no cameras.
std::string cameraFile(const std::string& dir, const nlohmann::json& cam) {
  const auto& m = cam["world_matrix"];
  const auto col = [&](int c) { return Vector64{m[0][c].get<double>(), m[1][c].get<double>(), m[2][c].get<double>()}; };
  scenegen::Scene s;
  const double w = cam["resolution"][0], h = cam["resolution"][1];
  s.cameras = {{cam["vfov_rad"].get<double>(), w / h}};
  Matrix64 frame;
  frame.off = col(3);
  frame.v1 = col(0);
  frame.v2 = col(1);
  frame.v3 = col(2) * -1.0;  // the camera looks along its local -Z
  s.addNode({cam["name"], frame, -1, 0, {}});
  const std::string path = dir + "/" + cam["name"].get<std::string>() + ".gltf";
  std::string error;
  EXPECT_TRUE(scenegen::writeGltf(path, s, error)) << error;
  return path;
}

struct Format {
  const char* suffix;  // after the scene's name
  bool cameras;        // the file holds the cameras
  bool uvNames;        // UV maps keep their names
  bool allMaps;        // every UV map is exported
};
const Format kFormats[] = {
    {".glb", true, false, true},  {"_matrix.gltf", true, false, true}, {".fbx", true, true, true},
    {".dae", true, false, true},  {".obj", false, false, false},
};

// Pixels whose 3x3 neighbourhood is hit in both images and, in Blender's, lies on one smooth
// surface: a neighbour farther than a few pixel footprints away is across a silhouette.
bool interior(const Raster& ref, size_t refA, const Raster& ours, size_t ourHit, int x, int y, double footprint,
              const Vector64& p) {
  if (x < 1 || y < 1 || x + 1 >= ref.width || y + 1 >= ref.height) return false;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      if (!(ref.at(x + dx, y + dy, refA) > 0) || !(ours.at(x + dx, y + dy, ourHit) > 0)) return false;
      const Vector64 q{ref.at(x + dx, y + dy, 0), ref.at(x + dx, y + dy, 1), ref.at(x + dx, y + dy, 2)};
      const Vector64 d = q - p;
      if (std::sqrt(Dot(d, d)) > 4 * footprint) return false;
    }
  return true;
}

struct Outcome {
  size_t compared = 0, maskMismatchInside = 0, hitBoth = 0, hitEither = 0;
  double worst = 0;
};

TEST(Reference, EverySceneFormatAndCameraMatchesBlender) {
  const std::string dir = freshDir("reference");
  struct Target {
    std::string scene, object;
    std::vector<std::pair<std::string, int>> maps;  // name and index
  };
  const Target targets[] = {{"rig", "Ring", {{"UVMap", 0}}}, {"vase", "Vase", {{"UVMap", 0}, {"Alt", 1}}}};
  for (const Target& t : targets) {
    const nlohmann::json info = sceneJson(t.scene);
    for (const Format& f : kFormats) {
      const std::string file = kRef + "/" + t.scene + f.suffix;
      for (const auto& cam : info["cameras"]) {
        const std::string name = cam["name"];
        const int w = cam["resolution"][0], h = cam["resolution"][1];
        std::vector<std::string> files = {file};
        if (!f.cameras) files.push_back(cameraFile(dir, cam));
        const std::string row = t.scene + f.suffix + " camera " + name;

        // ---- The plain view against Blender's render.
        std::vector<std::string> args = files;
        const std::string view = dir + "/view.exr";
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        args.insert(args.end(), {"-o", view, "--camera", name, "--size", size, "--passes", "coverage,position", "--quiet"});
        const RunResult r = render(args);
        ASSERT_EQ(r.code, 0) << row << "\n" << r.command << "\n" << r.err;
        const Raster ours = read(view), ref = read(kRef + "/" + t.scene + "_" + name + "_view_pos.exr");
        ASSERT_EQ(ours.width, ref.width) << row;
        ASSERT_EQ(ours.height, ref.height) << row;
        const size_t hit = ours.channel("coverage"), px = ours.channel("position.X"), refA = ref.channel("A");
        ASSERT_LT(px + 2, ours.names.size()) << row;
        const Vector64 eye{cam["world_position"][0].get<double>(), cam["world_position"][1].get<double>(),
                           cam["world_position"][2].get<double>()};
        const double pixelAngle = 2 * std::tan(cam["hfov_rad"].get<double>() / 2) / w;
        Outcome o;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const bool a = ref.at(x, y, refA) > 0, b = ours.at(x, y, hit) > 0;
            o.hitBoth += a && b;
            o.hitEither += a || b;
            const Vector64 p{ref.at(x, y, 0), ref.at(x, y, 1), ref.at(x, y, 2)};
            const Vector64 toEye = p - eye;
            const double footprint = std::sqrt(Dot(toEye, toEye)) * pixelAngle;
            if (a != b) {
              // A pixel hit in one image only must be next to a silhouette in Blender's.
              bool mixed = false;
              for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                  const int xx = std::clamp(x + dx, 0, w - 1), yy = std::clamp(y + dy, 0, h - 1);
                  mixed = mixed || (ref.at(xx, yy, refA) > 0) != a;
                }
              o.maskMismatchInside += !mixed;
              continue;
            }
            if (!a || !interior(ref, refA, ours, hit, x, y, footprint, p)) continue;
            const Vector64 q{ours.at(x, y, px), ours.at(x, y, px + 1), ours.at(x, y, px + 2)};
            const Vector64 d = q - p;
            o.worst = std::max(o.worst, std::sqrt(Dot(d, d)));
            ++o.compared;
          }
        const double iou = o.hitEither ? static_cast<double>(o.hitBoth) / o.hitEither : 0;
        std::printf("[reference] view %-32s IoU %.5f  compared %6zu px  worst %.2e m\n", row.c_str(), iou, o.compared, o.worst);
        EXPECT_GT(o.compared, o.hitBoth / 2) << row;
        EXPECT_EQ(o.maskMismatchInside, 0u) << row << ": pixels hit in one image only, away from any silhouette";
        EXPECT_GT(iou, 0.98) << row;
        EXPECT_LE(o.worst, kViewTolerance) << row;

        // ---- The bake of every UV map the format keeps, against Blender's.
        for (const auto& [mapName, mapIndex] : t.maps) {
          if (mapIndex > 0 && !f.allMaps) continue;
          const std::string uv = f.uvNames ? mapName : std::to_string(mapIndex);
          const std::string bakeRow = row + " uv " + uv;
          std::vector<std::string> bargs = files;
          const std::string bake = dir + "/bake.exr";
          bargs.insert(bargs.end(), {"-o", bake, "--camera", name, "--object", t.object, "--uv", uv, "--size", "256x256",
                                     "--passes", "coverage,visibility,position,direction", "--quiet"});
          const RunResult br = render(bargs);
          ASSERT_EQ(br.code, 0) << bakeRow << "\n" << br.command << "\n" << br.err;
          const Raster b = read(bake);
          const std::string refFile = kRef + "/" + t.scene + "_" + t.object + "_bake_pos" + (mapIndex ? "_" + mapName : "") + ".exr";
          const Raster rb = read(refFile);
          ASSERT_EQ(b.width, rb.width) << bakeRow;
          const size_t cov = b.channel("coverage"), vis = b.channel("visibility"), bx = b.channel("position.X");
          const size_t dx0 = b.channel("direction.X");
          const size_t rbA = rb.channel("A");
          size_t compared = 0, covered = 0, edgeFree = 0, coverageInside = 0, grazing = 0;
          double worst = 0, worstShare = 0;
          for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
              const bool mine = b.at(x, y, cov) > 0, theirs = rb.at(x, y, rbA) > 0;
              covered += theirs;
              bool uniform = x > 0 && y > 0 && x < 255 && y < 255;
              for (int dy = -1; uniform && dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) uniform = uniform && (rb.at(x + dx, y + dy, rbA) > 0) == theirs;
              if (!uniform) continue;  // next to a UV edge
              ++edgeFree;
              if (mine != theirs) ++coverageInside;
              // Compared: texels the camera sees, away from its silhouettes (where a neighbouring facet
              // may stand a hair in front of the aimed point, within what visibility allows).
              bool seen = theirs;
              for (int dy = -1; seen && dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) seen = seen && b.at(x + dx, y + dy, vis) >= 1;
              if (!seen) continue;
              const Vector64 p{rb.at(x, y, 0), rb.at(x, y, 1), rb.at(x, y, 2)};
              const Vector64 q{b.at(x, y, bx), b.at(x, y, bx + 1), b.at(x, y, bx + 2)};
              const Vector64 d = q - p;
              double texel = 0;  // the world size of a texel here
              Vector64 n[4];
              int k = 0;
              for (const auto& [ox, oy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
                n[k] = Vector64{rb.at(x + ox, y + oy, 0), rb.at(x + ox, y + oy, 1), rb.at(x + ox, y + oy, 2)};
                texel = std::max(texel, std::sqrt(Dot(n[k] - p, n[k] - p)));
                ++k;
              }
              // A ray that grazes the surface meets it at a point that the last bit of its direction
              // moves far along the ray: such texels are the bake's silhouettes.
              const Vector64 du = n[0] - n[1], dv = n[2] - n[3];
              Vector64 normal{du.y * dv.z - du.z * dv.y, du.z * dv.x - du.x * dv.z, du.x * dv.y - du.y * dv.x};
              normal.Normalize();
              const Vector64 ray{b.at(x, y, dx0), b.at(x, y, dx0 + 1), b.at(x, y, dx0 + 2)};
              if (std::abs(Dot(normal, ray)) < kGrazing) {
                ++grazing;
                continue;
              }
              const double error = std::sqrt(Dot(d, d)), allowed = kBakeAbsolute + kBakeShift * texel;
              worst = std::max(worst, error);
              worstShare = std::max(worstShare, error / allowed);
              if (error > allowed) ADD_FAILURE() << bakeRow << ": texel " << x << "," << y << " is " << error << " m from Blender's (allowed "
                                                 << allowed << " m, a texel spans " << texel << " m)";
              ++compared;
            }
          std::printf("[reference] bake %-38s compared %6zu of %6zu covered texels (%zu grazing)  worst %.2e m (%.2f of allowed)\n",
                      bakeRow.c_str(), compared, covered, grazing, worst, worstShare);
          EXPECT_EQ(coverageInside, 0u) << bakeRow << ": texels covered in one bake only, away from UV edges";
          EXPECT_GT(compared, covered / 10) << bakeRow << ": too few visible texels to compare";
        }
      }
    }
  }
}

}  // namespace
}  // namespace pryn::e2e
