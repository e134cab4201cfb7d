// End-to-end tests of what a bake keeps of the camera's view: occlusion and facing in alpha, the
// facing of the texel's own surface, and the baked model written as glTF binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>

#include "e2e_support.h"
#include "scene_import.h"
#include "shapes.h"

namespace pryn::e2e {
namespace {

// Runs pryn-render on generated scenes and checks what a bake records. The occlusion test writes a
// sphere, with an optional card in front of it, bakes it with coverage, visibility, facing and
// weight passes, and judges each band texel against the cosine computed from the sphere's UV
// layout and the eye's position. The export tests bake with --export-model, walk the GLB container
// by hand with readGlb, check its structure, then import the source scene and the model and
// compare world-space triangles, UVs and texture pixels. A point that is NaN must stop the run
// before any file is written.
std::string at(const std::string& dir, const std::string& file) { return dir + "/" + file; }

// ---- A unit sphere seen from one side

constexpr int kRings = 48, kSegments = 96;
// The camera's position; sphereScene aims the camera from here and analyticFacing measures
// directions to it, so the two must agree.
const Vector64 kEye{0, 0, 4};

// The sphere (flat quads, no bump), a camera on +z looking at it and, optionally, a card that
// hides part of its front.
scenegen::Scene sphereScene(bool occluder) {
  scenegen::Scene s;
  // The ring and segment counts are the ones sphereBandPoint is given, so the analytic UV layout
  // matches the mesh's.
  s.meshes = {scenegen::makeBumpySphere(kRings, kSegments, 0)};
  s.meshes[0].material = 0;
  s.materials = {{"White", {1, 1, 1, 1}, ""}};
  // A field of view of 0.7 radians and an aspect ratio of 1.
  s.cameras = {{0.7, 1.0}};
  s.addNode({"Sphere", Matrix64{}, 0, -1, {}});
  s.addNode({"Camera", scenegen::lookAt(kEye, {0, 0, 0}, {0, 1, 0}), -1, 0, {}});
  if (occluder) {
    scenegen::Mesh card;
    // The card stands at z = 1.8, between the eye at z = 4 and the sphere's front at z = 1, and
    // covers the quarter where x and y run from 0 to 0.6.
    card.points = {{0.0, 0.0, 1.8}, {0.6, 0.0, 1.8}, {0.6, 0.6, 1.8}, {0.0, 0.6, 1.8}};
    card.faces = {{0, 1, 2, 3}};
    s.meshes.push_back(card);
    s.addNode({"Card", Matrix64{}, 1, -1, {}});
  }
  return s;
}

// The cosine between the sphere's normal and the direction to the camera at the band texel
// (x, y) of an n × n bake, from the sphere's UV layout; false for texels outside the bands and
// on their seams.
bool analyticFacing(int x, int y, int n, double& cosine) {
  Vector64 p;
  // Texels outside the bands or on their seams are left unjudged.
  if (!sphereBandPoint(x, y, n, kRings, kSegments, p)) return false;
  Vector64 toCamera = kEye - p;
  toCamera.Normalize();
  // On the unit sphere a point is its own outward normal, so the cosine is a dot product: at p =
  // (0, 0, 1), toCamera is (0, 0, 1) and the cosine is 1.
  cosine = Dot(p, toCamera);
  return true;
}

struct OcclusionCase {
  const char* name;
  std::vector<std::string> args;
  bool occluder;
  // The alpha a texel must have, from its analytic cosine and its visibility; NAN: not judged.
  double (*alpha)(double cosine, float visibility);
};

TEST(Occlusion, SphereSeenFromOneSide) {
  constexpr double kSure = 0.1;  // the facets' normals stray from the sphere's by up to ~0.05
  // Alpha must be 0 where the surface clearly faces away or is hidden, and 1 where it clearly
  // faces the camera and is fully visible; texels near the silhouette or partly visible get NaN
  // and are not judged.
  const auto mask = [](double c, float vis) { return c < -kSure || vis == 0 ? 0.0 : c > kSure && vis == 1 ? 1.0 : NAN; };
  const OcclusionCase cases[] = {
      {"mask by default", {}, false, mask},
      {"mask with an occluder in front", {}, true, mask},
      {"ignore: filled with what the ray meets first", {"--occlusion", "ignore"}, false, [](double, float) { return 1.0; }},
      {"falloff from 30 to 60 degrees", {"--falloff", "30,60"}, false,
       [](double c, float vis) {
         if (c < -kSure || vis == 0) return 0.0;
         // A partly visible texel is not judged.
         if (vis != 1) return static_cast<double>(NAN);
         const double angle = std::acos(c) * 180 / std::numbers::pi;
         // Alpha falls linearly from 1 at 30° to 0 at 60°: at 45° it is (60 − 45) / 30 = 0.5, and
         // at 70° the clamp gives 0.
         return std::clamp((60 - angle) / 30, 0.0, 1.0);
       }},
  };
  const int n = 128;
  int index = 0;
  for (const OcclusionCase& c : cases) {
    const std::string dir = freshDir("occlusion" + std::to_string(index++));
    std::string error;
    ASSERT_TRUE(scenegen::writeGltf(at(dir, "sphere.gltf"), sphereScene(c.occluder), error)) << error;
    std::vector<std::string> args = {at(dir, "sphere.gltf"), "-o", at(dir, "bake.exr"), "--camera", "Camera", "--object", "Sphere",
                                     "--size", std::to_string(n) + "x" + std::to_string(n), "--margin", "0", "--passes",
                                     "coverage,visibility,facing,weight"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = render(args);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.command << "\n" << r.err;
    int w, h, nc;
    const std::vector<float> px = loadChannels(at(dir, "bake.exr"), w, h, nc);
    const std::vector<std::string> names = channels(at(dir, "bake.exr"));
    std::map<std::string, size_t> ch;
    for (size_t i = 0; i < names.size(); ++i) ch[names[i]] = i;
    // ch[name] in q would insert index 0 for a channel that is missing, so all three channels must
    // be there first.
    ASSERT_EQ(ch.count("facing") + ch.count("visibility") + ch.count("weight"), 3u) << c.name;
    int front = 0, back = 0, hidden = 0, wrongSign = 0;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        double cosine = 0;
        if (!analyticFacing(x, y, n, cosine)) continue;
        const auto q = [&](const char* name) { return px[(static_cast<size_t>(y) * w + x) * nc + ch[name]]; };
        const float vis = q("visibility");
        const std::string where = std::string(c.name) + ": texel " + std::to_string(x) + "," + std::to_string(y) + " cosine " +
                                  std::to_string(cosine) + " visibility " + std::to_string(vis);
        // Every band texel is covered, whether or not the camera sees it.
        ASSERT_EQ(q("coverage"), 1.0f) << where;
        // The facing pass is the texel's own surface, seen or not.
        if (std::abs(cosine) > kSure) {
          wrongSign += (q("facing") > 0) != (cosine > 0);
          EXPECT_NEAR(q("facing"), cosine, 0.06) << where;
        }
        front += cosine > kSure;
        back += cosine < -kSure;
        // Only the card can hide a texel that clearly faces the camera, so this count must be zero
        // without it.
        hidden += cosine > kSure && vis == 0;
        const double want = c.alpha(cosine, vis);
        if (!std::isnan(want)) {
          EXPECT_NEAR(q("A"), want, 0.12) << where;
        }
        // A texel's weight never exceeds its visibility.
        EXPECT_LE(q("weight"), vis) << where;
      }
    EXPECT_EQ(wrongSign, 0) << c.name << ": the facing's sign disagrees with the sphere's normal";
    // Both the front half and the back half must each hold at least an eighth of the texels.
    EXPECT_GT(front, n * n / 8) << c.name;
    EXPECT_GT(back, n * n / 8) << c.name;
    if (c.occluder) {
      EXPECT_GT(hidden, 100) << c.name << ": the card hides front texels";
    } else {
      EXPECT_EQ(hidden, 0) << c.name << ": nothing hides the sphere's front";
    }
  }
}

// ---- The baked model

struct GlbFile {
  nlohmann::json json;
  std::vector<unsigned char> bin;
};

uint32_t u32(const std::vector<unsigned char>& b, size_t at) {
  // The number is read little-endian; the last byte is widened to uint32_t before its shift by 24.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Reads a glTF binary's two chunks, checking the container's layout on the way.
bool readGlb(const std::string& path, GlbFile& glb) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Twenty-eight bytes hold the 12-byte header and the 8-byte headers of both chunks.
  EXPECT_GE(b.size(), 28u) << path;
  if (b.size() < 28) return false;
  EXPECT_EQ(std::memcmp(b.data(), "glTF", 4), 0) << path;
  EXPECT_EQ(u32(b, 4), 2u) << path << ": version";
  EXPECT_EQ(u32(b, 8), b.size()) << path << ": the header's length is the file's";
  const uint32_t jsonLength = u32(b, 12);
  EXPECT_EQ(u32(b, 16), 0x4E4F534Au) << path << ": the first chunk is JSON";
  EXPECT_EQ(jsonLength % 4, 0u) << path;
  // This makes sure the BIN chunk's 8-byte header lies inside the file before it is read.
  if (20 + size_t{jsonLength} + 8 > b.size()) return false;
  // With exceptions off, a parse failure gives a discarded value rather than throwing; this is
  // checked on the next line and again on return.
  glb.json = nlohmann::json::parse(b.begin() + 20, b.begin() + 20 + jsonLength, nullptr, false);
  EXPECT_FALSE(glb.json.is_discarded()) << path << ": the JSON chunk does not parse";
  const size_t binAt = 20 + jsonLength;
  const uint32_t binLength = u32(b, binAt);
  EXPECT_EQ(u32(b, binAt + 4), 0x004E4942u) << path << ": the second chunk is BIN";
  EXPECT_EQ(binLength % 4, 0u) << path;
  EXPECT_EQ(binAt + 8 + binLength, b.size()) << path;
  if (binAt + 8 + binLength > b.size()) return false;
  // The BIN data starts after its chunk's 8-byte header.
  glb.bin.assign(b.begin() + static_cast<long>(binAt + 8), b.begin() + static_cast<long>(binAt + 8 + binLength));
  return !glb.json.is_discarded();
}

// The structure a viewer relies on: every view inside the buffer, every accessor inside its view,
// POSITION's bounds those of its data, indices within the vertices, the texture an embedded PNG.
void checkStructure(const std::string& name, const GlbFile& g) {
  const nlohmann::json& j = g.json;
  ASSERT_EQ(j["asset"]["version"], "2.0") << name;
  ASSERT_EQ(j["buffers"].size(), 1u) << name;
  const size_t bufferLength = j["buffers"][0]["byteLength"];
  EXPECT_LE(bufferLength, g.bin.size()) << name;
  // The BIN chunk is padded to a multiple of 4, so a byteLength of 1001 gives a 1004-byte chunk.
  EXPECT_GT(bufferLength + 4, g.bin.size()) << name << ": the BIN chunk pads at most 3 bytes";
  for (const auto& v : j["bufferViews"])
    EXPECT_LE(v.value("byteOffset", size_t{0}) + v["byteLength"].get<size_t>(), bufferLength) << name << ": view " << v.dump();
  // An accessor's data starts at its view's offset plus its own offset inside the BIN data.
  const auto data = [&](size_t accessor) {
    const auto& a = j["accessors"][accessor];
    const auto& v = j["bufferViews"][a["bufferView"].get<size_t>()];
    return g.bin.data() + v.value("byteOffset", size_t{0}) + a.value("byteOffset", size_t{0});
  };
  const std::map<std::string, size_t> components = {{"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4}};
  for (const auto& a : j["accessors"]) {
    const auto& v = j["bufferViews"][a["bufferView"].get<size_t>()];
    // The size assumes tightly packed float or uint32 components and reads no byteStride.
    const size_t size = components.at(a["type"]) * 4 * a["count"].get<size_t>();  // all 4-byte components here
    EXPECT_LE(a.value("byteOffset", size_t{0}) + size, v["byteLength"].get<size_t>()) << name << ": accessor " << a.dump();
  }
  const auto& prim = j["meshes"][0]["primitives"][0];
  const size_t position = prim["attributes"]["POSITION"], normal = prim["attributes"]["NORMAL"], uv = prim["attributes"]["TEXCOORD_0"];
  const size_t count = j["accessors"][position]["count"];
  ASSERT_GT(count, 0u) << name;
  EXPECT_EQ(j["accessors"][normal]["count"], count) << name;
  EXPECT_EQ(j["accessors"][uv]["count"], count) << name;
  const auto* p = reinterpret_cast<const float*>(data(position));
  for (size_t k = 0; k < 3; ++k) {
    float lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < count; ++i) lo = std::min(lo, p[i * 3 + k]), hi = std::max(hi, p[i * 3 + k]);
    // The bounds are compared exactly, so they must be those of the float data itself.
    EXPECT_EQ(j["accessors"][position]["min"][k].get<float>(), lo) << name << ": POSITION min " << k;
    EXPECT_EQ(j["accessors"][position]["max"][k].get<float>(), hi) << name << ": POSITION max " << k;
  }
  const auto* n = reinterpret_cast<const float*>(data(normal));
  for (size_t i = 0; i < count; ++i)
    ASSERT_NEAR(n[i * 3] * n[i * 3] + n[i * 3 + 1] * n[i * 3 + 1] + n[i * 3 + 2] * n[i * 3 + 2], 1.0, 1e-5) << name << ": normal " << i;
  const size_t indices = prim["indices"];
  // 5125 is glTF's unsigned 32-bit integer type, which the uint32_t reading below relies on.
  EXPECT_EQ(j["accessors"][indices]["componentType"], 5125) << name;
  EXPECT_EQ(j["accessors"][indices]["count"].get<size_t>() % 3, 0u) << name;
  const auto* idx = reinterpret_cast<const uint32_t*>(data(indices));
  for (size_t i = 0; i < j["accessors"][indices]["count"].get<size_t>(); ++i) ASSERT_LT(idx[i], count) << name << ": index " << i;
  // The texture is reached through the primitive's material, then its texture, its image and the
  // image's buffer view.
  const size_t texture = j["materials"][prim["material"].get<size_t>()]["pbrMetallicRoughness"]["baseColorTexture"]["index"];
  const auto& image = j["images"][j["textures"][texture]["source"].get<size_t>()];
  EXPECT_EQ(image["mimeType"], "image/png") << name;
  const auto& view = j["bufferViews"][image["bufferView"].get<size_t>()];
  const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_EQ(std::memcmp(g.bin.data() + view.value("byteOffset", size_t{0}), signature, 8), 0) << name << ": not a PNG";
}

// Returns the first polygon object with this name, or nullptr if there is none.
const host::Object* polygonNamed(const render::ImportedScene& s, const std::string& name) {
  for (const host::Object* o : s.doc->allObjects())
    if (o->type == C4D_OBJECT_POLYGON && o->name == name) return o;
  return nullptr;
}

// The object's triangles as the lens cuts them: world-space corners and their UVs.
struct Corner {
  Vector64 p, uv;
};
// Each polygon becomes the fan (0,1,2),(0,2,3), and one with c == d gives only the first triangle.
// Corners go through the global matrix, so a transformed parent is compared in world space.
// Without a UVW tag every UV is zero.
std::vector<Corner> triangles(const host::Object& o) {
  std::vector<Corner> out;
  const Matrix64 m = o.global();
  const auto* uvw = o.tagAs<host::UVWTag>(C4D_TAG_UVW);
  for (size_t i = 0; i < o.polygons().size(); ++i) {
    const CPolygon& p = o.polygons()[i];
    const int32_t idx[4] = {p.a, p.b, p.c, p.d};
    // UVW entries are indexed by polygon, in the same order as polygons().
    const UVWStruct t = uvw ? uvw->entries[i] : UVWStruct{};
    const Vector64 uv[4] = {t.a, t.b, t.c, t.d};
    const int corners[2][3] = {{0, 1, 2}, {0, 2, 3}};
    for (int half = 0; half < (p.c == p.d ? 1 : 2); ++half)
      for (int k : corners[half]) out.push_back({m * o.points()[static_cast<size_t>(idx[k])], uv[k]});
  }
  return out;
}

TEST(ExportModel, ValidGlbThatImportsBackWithTheBakeAsTexture) {
  const struct {
    const char* name;
    FixtureOptions options;
  } cases[] = {{"box", {}}, {"box under a transformed parent", {.parent = true}}, {"bumpy blob with n-gon caps", {.blob = true}}};
  int index = 0;
  for (const auto& c : cases) {
    const std::string dir = freshDir("export" + std::to_string(index++));
    // Writes the checker texture that the fixture's material refers to by name.
    writePng(at(dir, c.options.texture), 64, 64, scenegen::Pattern::Checker);
    std::string error;
    ASSERT_TRUE(scenegen::writeGltf(at(dir, "scene.gltf"), fixture(c.options), error)) << error;
    const std::string object = c.options.blob ? "Blob" : "Box";
    const RunResult r = render({at(dir, "scene.gltf"), "-o", at(dir, "bake.png"), "--camera", "Camera", "--object", object,
                                "--size", "96x96", "--export-model", at(dir, "model.glb")});
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.command << "\n" << r.err;
    // Standard output must name the written model.
    EXPECT_NE(r.out.find("model " + at(dir, "model.glb")), std::string::npos) << c.name << ": " << r.out;
    GlbFile glb;
    ASSERT_TRUE(readGlb(at(dir, "model.glb"), glb)) << c.name;
    checkStructure(c.name, glb);

    // Through our importer (assimp's glTF reader): the same world-space triangles and UVs, and the bake as texture.
    render::ImportedScene original, exported;
    ASSERT_TRUE(render::importScenes({at(dir, "scene.gltf")}, original, error)) << error;
    ASSERT_TRUE(render::importScenes({at(dir, "model.glb")}, exported, error)) << c.name << ": " << error;
    const host::Object* a = polygonNamed(original, object);
    const host::Object* b = polygonNamed(exported, object);
    ASSERT_TRUE(a && b) << c.name << ": object \"" << object << "\" in both scenes";
    // The triangles are compared index by index, so the exported model must keep the polygon order
    // and the corner order.
    const std::vector<Corner> want = triangles(*a), got = triangles(*b);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) {
      const Vector64 d = got[i].p - want[i].p;
      ASSERT_LT(std::sqrt(Dot(d, d)), 1e-5) << c.name << ": corner " << i << " of the triangles";
      ASSERT_NEAR(got[i].uv.x, want[i].uv.x, 1e-6) << c.name << ": u of corner " << i;
      ASSERT_NEAR(got[i].uv.y, want[i].uv.y, 1e-6) << c.name << ": v of corner " << i;
    }
    ASSERT_EQ(exported.textures.size(), 1u) << c.name;
    const render::Image bake = load(at(dir, "bake.png"));
    const render::Image& tex = exported.textures[0];
    ASSERT_EQ(std::make_pair(tex.width, tex.height), std::make_pair(bake.width, bake.height)) << c.name;
    // Texture and bake must agree in every byte: the model's texture is the bake itself.
    for (size_t i = 0; i < bake.rgba.size(); ++i) ASSERT_EQ(tex.rgba[i], bake.rgba[i]) << c.name << ": texture value " << i;
  }
}

// An object with a point that is not finite is refused before anything is written: no bake, no model.
TEST(ExportModel, AnObjectWithPointsNotFiniteIsRefusedBeforeAnyFile) {
  const std::string dir = freshDir("export_broken");
  std::string error;
  // The camera comes from its own glTF file, because the OBJ file holds only the object.
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "camera.gltf"), cameraOnly({}), error)) << error;
  // Two good faces, one on a NaN point.
  std::ofstream(at(dir, "broken.obj")) << "o Broken\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv nan 0.5 0\n"
                                          "vt 0 0\nvt 0.5 0\nvt 0.5 0.5\nvt 0 0.5\n"
                                          "f 1/1 2/2 3/3\nf 1/1 3/3 4/4\nf 1/1 5/2 3/3\n";
  const RunResult r = render({at(dir, "broken.obj"), at(dir, "camera.gltf"), "-o", at(dir, "bake.png"), "--camera", "Camera",
                              "--object", "Broken", "--size", "32x32", "--export-model", at(dir, "model.glb")});
  // Refused data ends the run with code 3, not with the usage code 2.
  EXPECT_EQ(r.code, 3) << r.command << "\n" << r.err;
  EXPECT_NE(r.err.find("object \"Broken\" has data that is not finite (NaN or infinite): 1 point"), std::string::npos) << r.err;
  // Neither the bake nor the model may exist after the refusal.
  EXPECT_FALSE(exists(at(dir, "bake.png")));
  EXPECT_FALSE(exists(at(dir, "model.glb")));
}

}  // namespace
}  // namespace pryn::e2e
