// Data a scene file gets wrong, as facts the scene layer gives: points and UVs that are not finite,
// and cameras that give no sensible view.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scene_import.h"
#include "scene_query.h"
#include "scratch.h"

namespace pryn::render {
namespace {

using nlohmann::json;
using testing::base64;
using testing::ScratchDir;

// Values used to spoil single coordinates in the case rows below.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Two triangles ("Bad" with these positions and UVs, "Good" beside it) and the given cameras, each
// camera a node {"camera": i} with the node's other members as given.
std::string sceneJson(const std::vector<float>& badData, const std::vector<json>& cameras, const std::vector<json>& cameraNodes) {
  // Data of the "Good" triangle: three VEC3 positions (36 bytes) then three VEC2 UVs (24 bytes),
  // 60 bytes in all, with the bad data placed after it from byte 60.
  const std::vector<float> good = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1};
  std::vector<float> all = good;
  all.insert(all.end(), badData.begin(), badData.end());
  // The floats are copied in host byte order, while glTF buffers are little-endian, so the bytes
  // are right only on a little-endian host.
  std::string bytes(all.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), all.data(), bytes.size());
  json j = {{"asset", {{"version", "2.0"}}}, {"scene", 0}};
  // Node 0 "Good" uses mesh 0, which reads the first 60 bytes; node 1 "Bad" uses mesh 1, which
  // reads the bytes from offset 60.
  json nodes = {{{"name", "Good"}, {"mesh", 0}}, {{"name", "Bad"}, {"mesh", 1}}};
  json roots = {0, 1};
  for (size_t i = 0; i < cameraNodes.size(); ++i) {
    json node = cameraNodes[i];
    // A camera's index is its node's position in cameraNodes, so cameras[i] belongs to
    // cameraNodes[i]. A node that has "children" is given no camera of its own.
    if (!node.contains("children")) node["camera"] = i;
    // The new node's index is the node count before the push, so the camera nodes get indices 2, 3
    // and so on, and each of them is also a scene root.
    roots.push_back(nodes.size());
    nodes.push_back(node);
  }
  // Parents list their children by index: a camera node's "children" names the nodes that follow it.
  j["scenes"] = {{{"nodes", roots}}};
  j["nodes"] = nodes;
  j["meshes"] = json::array();
  // Accessors 0 and 1 feed mesh 0 (Good), accessors 2 and 3 feed mesh 1 (Bad).
  for (int first : {0, 2}) {
    json primitive = {{"attributes", {{"POSITION", first}, {"TEXCOORD_0", first + 1}}}};
    j["meshes"].push_back({{"primitives", json::array({primitive})}});
  }
  // The buffer is embedded as a base64 data URI, so the scene needs no file beside it.
  j["buffers"] = {{{"byteLength", bytes.size()}, {"uri", "data:application/octet-stream;base64," + base64(bytes)}}};
  // The offsets 36, 60 and 96 assume badData is also 15 floats: 60 + 36 = 96, and 96 + 24 = 120
  // bytes in all.
  j["bufferViews"] = {{{"buffer", 0}, {"byteLength", 36}}, {{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 24}},
                      {{"buffer", 0}, {"byteOffset", 60}, {"byteLength", 36}}, {{"buffer", 0}, {"byteOffset", 96}, {"byteLength", 24}}};
  // 5126 is glTF's 32-bit float component type. POSITION accessors carry min and max because glTF
  // requires them.
  j["accessors"] = {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}},
                    {{"bufferView", 1}, {"componentType", 5126}, {"count", 3}, {"type", "VEC2"}},
                    {{"bufferView", 2}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}},
                    {{"bufferView", 3}, {"componentType", 5126}, {"count", 3}, {"type", "VEC2"}}};
  // The "cameras" array is left out entirely when no camera is given.
  if (!cameras.empty()) j["cameras"] = cameras;
  return j.dump();
}

// Returns the first object with that name, or nullptr when there is none.
const host::Object* named(const ImportedScene& scene, const std::string& name) {
  for (const host::Object* o : scene.doc->allObjects())
    if (o->name == name) return o;
  return nullptr;
}

TEST(NonFinite, PointsAndUvsOfAPolygonObject) {
  const struct {
    const char* name;
    std::vector<float> data;  // three positions, three UVs
    // The expected counts: non-finite points, polygons with a non-finite UV, and polygons affected
    // by either. A polygon with both counts once, as the "both" row shows.
    size_t points, uvPolygons, polygons;
  } cases[] = {
      {"finite", {0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1}, 0, 0, 0},
      {"a NaN point", {kNan, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1}, 1, 0, 1},
      {"two infinite points", {0, 0, 1, kInf, 0, 1, 0, -kInf, 1, 0, 0, 1, 0, 0, 1}, 2, 0, 1},
      {"a NaN UV", {0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, kNan, 0, 1}, 0, 1, 1},
      {"both", {kNan, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, kInf, 1}, 1, 1, 1},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // Each case gets a fresh scratch folder and a scene with no cameras.
    const std::string file = dir.write("nan.gltf", sceneJson(c.data, {}, {}));
    ImportedScene scene;
    std::string error;
    ASSERT_TRUE(importScenes({file}, scene, error)) << c.name << ": " << error;
    const host::Object* bad = named(scene, "Bad");
    ASSERT_TRUE(bad) << c.name;
    const NonFinite n = nonFinite(scene, *bad);
    EXPECT_EQ(n.points, c.points) << c.name;
    EXPECT_EQ(n.uvPolygons, c.uvPolygons) << c.name;
    EXPECT_EQ(n.polygons, c.polygons) << c.name;
    // Nothing above these triangles has a matrix, so no row may report a non-finite world matrix.
    EXPECT_FALSE(n.matrix) << c.name;
    EXPECT_EQ(n.any(), c.polygons > 0) << c.name;
    // The clean triangle in the same file must stay unflagged, which shows the check is made per
    // object.
    EXPECT_FALSE(nonFinite(scene, *named(scene, "Good")).any()) << c.name;
    std::string warnings;
    for (const std::string& w : scene.warnings) warnings += w + "\n";
    // The import itself must warn once per affected object, with the file path in front. Every bad
    // row here spoils its single polygon.
    const std::string said = file + ": 1 polygon of \"Bad\" with points or UV coordinates that are not finite (NaN or "
                                    "infinite) left out of tracing";
    EXPECT_EQ(warnings.find(said) != std::string::npos, c.polygons > 0) << c.name << ":\n" << warnings;
  }
  // A world matrix that is not finite (a parent's), on an object made here.
  ImportedScene scene;
  // A document built by hand, without importing, so the matrices can hold values that no file
  // could give.
  scene.doc = std::make_unique<host::Document>();
  auto parent = std::make_unique<host::Object>(C4D_OBJECT_NULL, "P");
  // A NaN in the parent's local matrix makes the child's world matrix non-finite. The child's
  // points still count 0, so a matrix fault is reported through matrix and not through points.
  parent->local.v1.x = std::numeric_limits<double>::quiet_NaN();
  host::Object& p = scene.doc->addObject(std::move(parent));
  const host::Object& child =
      scene.doc->addObject(host::makePolygonObject("C", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}}, nullptr), &p);
  const NonFinite n = nonFinite(scene, child);
  EXPECT_TRUE(n.matrix);
  EXPECT_TRUE(n.any());
  EXPECT_EQ(n.points, 0u);
  // A point that overflows in the world: a huge one under a scale.
  auto scaled = std::make_unique<host::Object>(C4D_OBJECT_NULL, "S");
  // The parent scales x by 1e10. The child's 1e300 becomes 1e310 in the world, past the double
  // maximum (about 1.8e308), so it turns infinite while the matrix itself stays finite.
  scaled->local.v1.x = 1e10;
  host::Object& s = scene.doc->addObject(std::move(scaled));
  const host::Object& huge =
      scene.doc->addObject(host::makePolygonObject("H", {{1e300, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}}, nullptr), &s);
  const NonFinite h = nonFinite(scene, huge);
  EXPECT_FALSE(h.matrix);
  EXPECT_EQ(h.points, 1u);
  EXPECT_EQ(h.polygons, 1u);
}

TEST(CameraFaults, CamerasThatGiveNoSensibleView) {
  using Kind = CameraFault::Kind;
  // A zfar of 0 or less leaves the far plane out, which glTF reads as an infinite projection.
  const auto perspective = [](double yfov, double znear, double zfar) {
    json p = {{"yfov", yfov}, {"znear", znear}};
    if (zfar > 0) p["zfar"] = zfar;
    return json{{"type", "perspective"}, {"perspective", p}};
  };
  const json sound = perspective(0.8, 0.1, 100);
  const struct {
    const char* name;
    json camera;
    json node;  // its members besides the camera
    Kind kind;
    // The angle the fault should report, checked only for FieldOfView rows and to within 1e-6.
    double angle;
  } cases[] = {
      {"sound", sound, json::object(), Kind::None, 0},
      {"sound, no far plane", perspective(0.8, 0.1, 0), json::object(), Kind::None, 0},
      {"field of view 0", perspective(0, 0.1, 100), json::object(), Kind::FieldOfView, 0},
      {"field of view negative", perspective(-0.5, 0.1, 100), json::object(), Kind::FieldOfView, -0.5},
      {"field of view 180 deg", perspective(M_PI, 0.1, 100), json::object(), Kind::FieldOfView, M_PI},
      {"field of view beyond 180 deg", perspective(4, 0.1, 100), json::object(), Kind::FieldOfView, 4},
      {"far plane before the near one", perspective(0.8, 5, 2), json::object(), Kind::ClipPlanes, 0},
      {"far plane at the near one", perspective(0.8, 2, 2), json::object(), Kind::ClipPlanes, 0},
      {"zero scale", sound, {{"scale", {0, 0, 0}}}, Kind::MatrixSingular, 0},
      {"flattened along one axis", sound, {{"scale", {1, 1, 0}}}, Kind::MatrixSingular, 0},
      {"a zero matrix", sound, {{"matrix", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, Kind::MatrixSingular, 0},
      {"projective matrix", sound, {{"matrix", {1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}, Kind::Projective, 0},
  };
  // In these rows an angle of 0 or less, or of π (180 degrees) or more, is a FieldOfView fault. A
  // far plane at or before the near one is a ClipPlanes fault. A scale with any zero axis, or an
  // all-zero matrix, is MatrixSingular. In the "projective matrix" row, 0.5 is the fourth element
  // of glTF's column-major matrix, so it sits in the bottom row and gives a Projective fault.
  for (const auto& c : cases) {
    ScratchDir dir;
    json node = c.node;
    node["name"] = "Cam";
    const std::string file = dir.write("cam.gltf", sceneJson({0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1}, {c.camera}, {node}));
    ImportedScene scene;
    std::string error;
    ASSERT_TRUE(importScenes({file}, scene, error)) << c.name << ": " << error;
    const host::Object* camera = nullptr;
    for (const host::Object* o : scene.doc->allObjects())
      if (o->type == C4D_OBJECT_CAMERA) camera = o;
    ASSERT_TRUE(camera) << c.name;
    const CameraFault fault = cameraFault(scene, *camera);
    // The kinds are cast to int so that a mismatch prints as numbers.
    EXPECT_EQ(static_cast<int>(fault.kind), static_cast<int>(c.kind)) << c.name;
    if (c.kind == Kind::FieldOfView) {
      EXPECT_NEAR(fault.angle, c.angle, 1e-6) << c.name;
    }
  }
  // A projective row on a parent; values no file can hold, on objects made here.
  ImportedScene scene;
  scene.doc = std::make_unique<host::Document>();
  host::Object& rig = scene.doc->addObject(std::make_unique<host::Object>(C4D_OBJECT_NULL, "Rig"));
  // Only the parent is marked projective, and the camera under it must still report Projective, so
  // the check looks at ancestors.
  scene.projective.insert(&rig);
  const host::Object& under = scene.doc->addObject(std::make_unique<host::Object>(C4D_OBJECT_CAMERA, "Under"), &rig);
  EXPECT_EQ(cameraFault(scene, under).kind, Kind::Projective);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  host::Object& loose = scene.doc->addObject(std::make_unique<host::Object>(C4D_OBJECT_CAMERA, "Loose"));
  // A camera with no entry in fieldsOfView has no fault.
  EXPECT_EQ(cameraFault(scene, loose).kind, Kind::None) << "the host's own default camera";
  // A NaN in the first member gives a FieldOfView fault whose angle is that NaN.
  scene.fieldsOfView[&loose] = {nan, 0, 1};
  EXPECT_EQ(cameraFault(scene, loose).kind, Kind::FieldOfView);
  EXPECT_TRUE(std::isnan(cameraFault(scene, loose).angle));
  // An infinite third member is reported as an Aspect fault.
  scene.fieldsOfView[&loose] = {0, 0.5, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(cameraFault(scene, loose).kind, Kind::Aspect);
  // Each later step first restores a sound value, so only one fault is present at a time.
  scene.fieldsOfView[&loose] = {0, 0.5, 1};
  // A NaN in the camera's own offset gives MatrixNotFinite; it is reset to 0 right after.
  loose.local.off.y = nan;
  EXPECT_EQ(cameraFault(scene, loose).kind, Kind::MatrixNotFinite);
  loose.local.off.y = 0;
  // A NaN near plane counts as a ClipPlanes fault.
  scene.clipPlanes[&loose] = {nan, 10};
  EXPECT_EQ(cameraFault(scene, loose).kind, Kind::ClipPlanes);
}

}  // namespace
}  // namespace pryn::render
