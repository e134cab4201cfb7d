// The lens's render preparation, driven as the host drives it: through the function table, on scenes
// built in the stand-in host's core. The plug-in is linked in, so tests can read the node's tree.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Pryn.h"
#include "host.h"
#include "render_driver.h"
#include "scene.h"

extern "C" int32_t c4d_main(int32_t action, void* p1, void* p2, void* p3);

namespace {

using namespace pryn::host;

constexpr int32_t kLensId = 1039113;

// A unit quad in the z = 0 plane whose UVs equal its x and y: the lens aims at (u, v, 0).
std::unique_ptr<Object> unitQuad(const std::string& name = "quad") {
  const std::vector<UVWStruct> uvw{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
  return makePolygonObject(name, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 3}}, &uvw);
}

std::unique_ptr<Object> camera(const std::string& name, Vector64 position) {
  auto cam = std::make_unique<Object>(C4D_OBJECT_CAMERA, name);
  cam->local.off = position;
  return cam;
}

// n triangles on one UV triangle: only the count matters for the tree's depth.
std::unique_ptr<Object> triangles(int32_t n) {
  std::vector<CPolygon> polys(static_cast<size_t>(n), CPolygon{0, 1, 2, 2});
  std::vector<UVWStruct> uvw(static_cast<size_t>(n), UVWStruct{{0.1, 0.1, 0}, {0.2, 0.1, 0}, {0.1, 0.2, 0}, {0.1, 0.2, 0}});
  return makePolygonObject("tris", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, std::move(polys), &uvw);
}

class HostLensTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Host& host = Host::instance();
    host.reset();
    // The module believes it lies in the repository, so it finds the repository's "res".
    static const std::string path = std::string(PRYN_SOURCE_DIR) + "/pryn.so";
    // The path string is static so the pointer handed to the module stays valid after this
    // function returns; the three calls must each return 1, in this order, before any test adds a
    // node.
    ASSERT_EQ(c4d_main(1, host.table(), nullptr, const_cast<char*>(path.c_str())), 1);
    ASSERT_EQ(c4d_main(6, reinterpret_cast<void*>(uintptr_t{1}), nullptr, nullptr), 1);
    ASSERT_EQ(c4d_main(2, nullptr, nullptr, nullptr), 1);
  }
  // Called once after every test of the suite, with no check of its result.
  static void TearDownTestSuite() { c4d_main(3, nullptr, nullptr, nullptr); }

  void SetUp() override {
    Host::instance().clearConsole();
    // Every test gets a fresh lens node in the fixture's document; tests that need a second
    // document swap their node into vp so that prepare and ray act on it.
    vp = doc.addVideoPost(kLensId);
    ASSERT_NE(vp, nullptr);
  }

  // The host keeps the node's data as an opaque pointer; it is turned back into the plug-in's node
  // type, valid only while vp points at a lens video post.
  ZozevarareRavIrer& lens() const { return *static_cast<ZozevarareRavIrer*>(reinterpret_cast<NodeData*>(vp->nodeData)); }

  // Builds a render whose buffer is w × h and calls the node's Execute for one phase, opening or
  // closing; the result is the plug-in's status code, 0 on success and 2 when inputs are missing
  // in the tests below.
  int32_t execute(int32_t phase, bool open, int32_t w = 100, int32_t h = 100) {
    C4D_Render render;
    render.rgba = {w, h};
    C4D_VideoPostStruct vps{phase, open ? 1 : 0, &render};
    return vp->plugin.record.Execute(vp->nodeData, vp, &vps);
  }
  int32_t prepare(int32_t w = 100, int32_t h = 100) { return execute(C4D_VIDEOPOSTCALL_RENDER, true, w, h); }

  // The ray starts zeroed and CreateRay fills it for pixel (x, y).
  Ray ray(double x, double y) const {
    Ray r{};
    vp->plugin.record.CreateRay(vp->nodeData, &r, x, y);
    return r;
  }

  // The surface point a ray aims at, found where it meets the plane z = planeZ.
  static Vector64 hitOnPlane(const Ray& r, double planeZ) {
    // Solves p.z + t·v.z = planeZ; a ray parallel to the plane gives an infinite or NaN point, so
    // tests aim only at planes the ray crosses.
    const double t = (planeZ - r.p.z) / r.v.z;
    return r.p + r.v * t;
  }

  // Origin at zero and direction +y: the ray a node serves when it has nothing prepared or no
  // triangle contains the pixel.
  static bool isDefault(const Ray& r) { return r.p == Vector64{0, 0, 0} && r.v == Vector64{0, 1, 0}; }

  // Link slot 1000 takes the object and 1001 the camera; the other helper fills the camera slot
  // the same way.
  Object& link(std::unique_ptr<Object> object, Object* parent = nullptr) {
    Object& o = doc.addObject(std::move(object), parent);
    vp->data.setLink(1000, &o);
    return o;
  }
  Object& linkCamera(Vector64 position) {
    Object& c = doc.addObject(camera("cam", position));
    vp->data.setLink(1001, &c);
    return c;
  }

  Document doc;
  VideoPost* vp = nullptr;
};

TEST_F(HostLensTest, NewNodeIsALensWithIdentityMatricesAndAnEmptyTree) {
  EXPECT_EQ(vp->plugin.record.GetRenderInfo(vp->nodeData, vp), 1024);
  EXPECT_EQ(vp->plugin.record.Init(vp->nodeData, vp), 1);
  const ZozevarareRavIrer& n = lens();
  for (const Matrix64* m : {&n.camMatrix, &n.objMatrix}) {
    EXPECT_EQ(m->off, (Vector64{0, 0, 0}));
    EXPECT_EQ(m->v1, (Vector64{1, 0, 0}));
    EXPECT_EQ(m->v2, (Vector64{0, 1, 0}));
    EXPECT_EQ(m->v3, (Vector64{0, 0, 1}));
  }
  EXPECT_EQ(n.quadtree.getMaxLevel(), 7);
  EXPECT_EQ(n.quadtree.getMaxObjects(), 4);
  EXPECT_EQ(n.uvwCount, 0);
  EXPECT_EQ(n.bufferWidth, 0);
  EXPECT_TRUE(isDefault(ray(10, 10)));
}

// Every other phase, opened or closed, must return 0, print nothing, make no working copy and
// leave rays at the default; only the render phase's opening then changes them.
TEST_F(HostLensTest, OnlyTheOpeningOfTheRenderPhasePrepares) {
  link(unitQuad());
  linkCamera({0, 0, -10});
  const int64_t clones = Host::instance().liveClones();
  for (int32_t phase = 1; phase <= 5; ++phase)
    for (bool open : {true, false}) {
      if (phase == C4D_VIDEOPOSTCALL_RENDER && open) continue;
      SCOPED_TRACE("phase " + std::to_string(phase) + (open ? " open" : " close"));
      EXPECT_EQ(execute(phase, open), 0);
      EXPECT_TRUE(Host::instance().console().empty());
      EXPECT_EQ(Host::instance().liveClones(), clones);
      EXPECT_TRUE(isDefault(ray(50, 50)));
    }
  EXPECT_EQ(prepare(), 0);
  EXPECT_FALSE(isDefault(ray(50, 50)));
}

TEST_F(HostLensTest, MissingInputsPrintOneLineAndServeNoRays) {
  struct Case {
    const char* name;
    bool object, objectIsCamera, uvw, camera, cameraIsPolygon;
    const char* line;
  };
  // The expected lines show the order of the checks: the object first, then its UVW tag, then the
  // camera, so "no uvw tag nor camera" reports only the tag.
  const Case cases[] = {
      {"no links", false, false, true, false, false, "ZozevarareRavIrer: Polyobject missing"},
      {"no object", false, false, true, true, false, "ZozevarareRavIrer: Polyobject missing"},
      {"object is a camera", true, true, true, true, false, "ZozevarareRavIrer: Polyobject missing"},
      {"no uvw tag", true, false, false, true, false, "ZozevarareRavIrer: Polyobject has no uvw tag"},
      {"no uvw tag nor camera", true, false, false, false, false, "ZozevarareRavIrer: Polyobject has no uvw tag"},
      {"no camera", true, false, true, false, false, "ZozevarareRavIrer: Cam missing"},
      {"camera is a polygon object", true, false, true, true, true, "ZozevarareRavIrer: Cam missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d;
    VideoPost* v = d.addVideoPost(kLensId);
    ASSERT_NE(v, nullptr);
    // A good render first, so that a failure afterwards would have stale state to serve.
    Object& good = d.addObject(unitQuad("good"));
    Object& goodCam = d.addObject(camera("goodcam", {0, 0, -10}));
    v->data.setLink(1000, &good);
    v->data.setLink(1001, &goodCam);
    std::swap(vp, v);
    ASSERT_EQ(prepare(), 0);
    ASSERT_FALSE(isDefault(ray(50, 50)));

    std::unique_ptr<Object> object = c.objectIsCamera ? camera("o", {}) : unitQuad("o");
    // Without UVW the object becomes a bare triangle, which replaces the camera-as-object choice;
    // no case asks for both.
    if (!c.uvw) object = makePolygonObject("o", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}}, nullptr);
    Object& o = d.addObject(std::move(object));
    Object& cam = d.addObject(c.cameraIsPolygon ? unitQuad("c") : camera("c", {0, 0, -5}));
    vp->data.setLink(1000, c.object ? &o : nullptr);
    vp->data.setLink(1001, c.camera ? &cam : nullptr);
    Host::instance().clearConsole();
    EXPECT_EQ(prepare(), 2);
    EXPECT_EQ(Host::instance().console(), std::vector<std::string>{c.line});
    // Diagonal pixels from corner to middle all give the default ray, so the earlier good
    // preparation is not served after the failure.
    for (double x : {0.0, 25.0, 50.0, 99.0}) EXPECT_TRUE(isDefault(ray(x, x))) << "x = y = " << x;
    std::swap(vp, v);
  }
}

TEST_F(HostLensTest, DepthLimitFollowsTheEntryCount) {
  // Pairs of entry count and expected depth limit: 19 entries keep level 1 and 20 give level 2,
  // 320 give 3, 20480 give 4, and 100000 still give 4.
  const std::pair<int32_t, int32_t> cases[] = {{0, 1},     {19, 1},    {20, 2},     {319, 2},
                                               {320, 3},   {20479, 3}, {20480, 4},  {100000, 4}};
  for (const auto& [n, level] : cases) {
    Document d;
    VideoPost* v = d.addVideoPost(kLensId);
    Object& o = d.addObject(triangles(n));
    Object& cam = d.addObject(camera("c", {0, 0, -1}));
    v->data.setLink(1000, &o);
    v->data.setLink(1001, &cam);
    std::swap(vp, v);
    EXPECT_EQ(prepare(), 0) << n;
    EXPECT_EQ(lens().quadtree.getMaxLevel(), level) << n << " entries";
    EXPECT_EQ(lens().uvwCount, n);
    std::swap(vp, v);
  }
}

TEST_F(HostLensTest, DepthLimitNeverRisesOnOneNode) {
  Object& small = doc.addObject(triangles(10));
  Object& large = doc.addObject(triangles(100000));
  linkCamera({0, 0, -1});
  vp->data.setLink(1000, &small);
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(lens().quadtree.getMaxLevel(), 1);
  vp->data.setLink(1000, &large);
  // The second preparation, with 100000 entries, would get level 4 on a new node, but this node
  // keeps level 1 from the first.
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(lens().quadtree.getMaxLevel(), 1);
  std::vector<QuadtreeElement> all;
  lens().quadtree.retrieveAll(&all);
  EXPECT_EQ(all.size(), 100000u);  // one split at most: each triangle lies in one quadrant
}

TEST_F(HostLensTest, RaysAimAtTheObjectWhereItIsRendered) {
  // Parent moved and turned a quarter about z; the object moved again inside it.
  auto parent = std::make_unique<Object>(C4D_OBJECT_NULL, "parent");
  parent->local = Matrix64{{5, 2, 1}, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
  Object& p = doc.addObject(std::move(parent));
  Object& quad = link(unitQuad(), &p);
  quad.local.off = {1, 0, 0};
  linkCamera({0, 0, -10});
  // With a 200 × 100 buffer, pixel (u·200, v·100) stands for UV (u, v), since the lens divides
  // pixel coordinates by the buffer size.
  ASSERT_EQ(prepare(200, 100), 0);
  EXPECT_EQ(lens().bufferWidth, 200);
  EXPECT_EQ(lens().bufferHeight, 100);
  const struct {
    double u, v;
  } samples[] = {{0.25, 0.25}, {0.75, 0.5}, {0.1, 0.9}, {0.5, 0.5}};
  for (const auto& s : samples) {
    // Object point (u, v, 0) → parent (1 + u, v, 0) → world (5 − v, 2 + 1 + u, 1).
    const Vector64 expected{5 - s.v, 3 + s.u, 1};
    // The object's plane z = 0 lands at world z = 1 through the parent's offset, so hits are taken
    // there.
    const Vector64 hit = hitOnPlane(ray(s.u * 200, s.v * 100), 1);
    EXPECT_NEAR(hit.x, expected.x, 1e-6) << "u " << s.u << " v " << s.v;
    EXPECT_NEAR(hit.y, expected.y, 1e-6) << "u " << s.u << " v " << s.v;
  }
}

TEST_F(HostLensTest, QuadsAreTriangulatedAndStillMapUvToTheirSurface) {
  // A trapezoid whose UVs are a square: each triangle maps its own half affinely.
  const std::vector<UVWStruct> uvw{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
  link(makePolygonObject("trap", {{0, 0, 0}, {4, 0, 0}, {3, 2, 0}, {1, 2, 0}}, {{0, 1, 2, 3}}, &uvw));
  linkCamera({0, 0, -10});
  ASSERT_EQ(prepare(), 0);
  // One quad gives two UVW entries and two polygons, so the node holds triangles while the
  // document keeps the quad.
  EXPECT_EQ(lens().uvwCount, 2);
  EXPECT_EQ(lens().polygonCount, 2);
  const struct {
    double u, v, x, y;
  } samples[] = {
      {0.5, 0.25, 1.75, 0.5},  // in (a, b, c): weights (0.5, 0.25, 0.25)
      {0.25, 0.5, 1, 1},       // in (a, c, d): weights (0.5, 0.25, 0.25) of (0,0), (3,2), (1,2)
      {1, 1, 3, 2},            // corner c
  };
  for (const auto& s : samples) {
    // No transform here, so the surface stays in the plane z = 0.
    const Vector64 hit = hitOnPlane(ray(s.u * 100, s.v * 100), 0);
    EXPECT_NEAR(hit.x, s.x, 1e-6) << "u " << s.u << " v " << s.v;
    EXPECT_NEAR(hit.y, s.y, 1e-6) << "u " << s.u << " v " << s.v;
  }
  // The linked object itself keeps its quad.
  EXPECT_EQ(doc.findByName("trap")->polygons().size(), 1u);
}

TEST_F(HostLensTest, MovingTheCameraMovesTheOriginTurningItChangesNothing) {
  link(unitQuad());
  Object& cam = linkCamera({0, 0, -10});
  ASSERT_EQ(prepare(), 0);
  const Ray before = ray(30, 70);
  // Only the camera's axes change; the bitwise comparison below shows that its orientation never
  // reaches the ray.
  cam.local.v1 = {0, 0, 1};
  cam.local.v3 = {-1, 0, 0};
  ASSERT_EQ(prepare(), 0);
  const Ray turned = ray(30, 70);
  EXPECT_EQ(std::memcmp(&before, &turned, sizeof(Ray)), 0);
  cam.local.off = {2, 3, -4};
  ASSERT_EQ(prepare(), 0);
  const Ray moved = ray(30, 70);
  // The origin is the camera's offset, and pixel (30, 70) of a 100 × 100 buffer still aims at UV
  // (0.3, 0.7), which on the unit quad is world (0.3, 0.7, 0).
  EXPECT_EQ(moved.p, (Vector64{2, 3, -4}));
  const Vector64 hit = hitOnPlane(moved, 0);
  EXPECT_NEAR(hit.x, 0.3, 1e-6);
  EXPECT_NEAR(hit.y, 0.7, 1e-6);
}

TEST_F(HostLensTest, MismatchedMeshesAreNeverReadOutOfBounds) {
  // Two triangles side by side; a third UVW entry with no polygon covers the top half, and the second
  // polygon names a point that does not exist.
  const std::vector<UVWStruct> uvw{
      {{0, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}, {0, 0.5, 0}},
      {{0.5, 0, 0}, {1, 0, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}},
      {{0, 0.5, 0}, {1, 0.5, 0}, {0, 1, 0}, {0, 1, 0}},
  };
  // Three points only, so index 7 lies outside the point list, and UVW entry 2 has no polygon
  // since there are just two.
  link(makePolygonObject("bad", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}, {0, 1, 7, 7}}, &uvw));
  linkCamera({0, 0, -10});
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(lens().uvwCount, 3);
  EXPECT_EQ(lens().polygonCount, 2);
  EXPECT_FALSE(isDefault(ray(10, 10)));  // the sound polygon
  // Pixel (60, 10) is UV (0.6, 0.1), inside entry 1 only.
  EXPECT_TRUE(isDefault(ray(60, 10)));   // its polygon names point 7
  // Pixel (10, 60) is UV (0.1, 0.6), inside entry 2 only.
  EXPECT_TRUE(isDefault(ray(10, 60)));   // entry 2 has no polygon
}

TEST_F(HostLensTest, WorkingCopiesAreReleased) {
  Host& host = Host::instance();
  const int64_t clones = host.liveClones();
  link(unitQuad());
  linkCamera({0, 0, -10});
  for (int i = 0; i < 20; ++i) ASSERT_EQ(prepare(), 0);
  // Twenty preparations leave one working copy alive, so each one releases the copy before it.
  EXPECT_EQ(host.liveClones(), clones + 1);
  vp->data.setLink(1001, nullptr);
  EXPECT_EQ(prepare(), 2);  // this copy replaces the last one and is never used
  EXPECT_EQ(host.liveClones(), clones + 1);
  // Destroying the video posts destroys the node, which releases its last copy.
  doc.videoPosts.clear();
  vp = nullptr;
  EXPECT_EQ(host.liveClones(), clones);
}

TEST_F(HostLensTest, AllocatorFailureGivesNoNode) {
  const int64_t live = Host::instance().liveAllocations();
  // With the host's allocations made to fail, adding the lens must give no node and leave the live
  // allocation count where it was.
  Host::instance().failAllocations(0, 1);
  EXPECT_EQ(doc.addVideoPost(kLensId), nullptr);
  EXPECT_EQ(Host::instance().liveAllocations(), live);
}

TEST_F(HostLensTest, RendersThroughTheDriver) {
  link(unitQuad());
  linkCamera({0.5, 0.5, -3});
  // The driver opens a 64 × 32 render of the document and must find this test's lens as its video
  // post.
  RenderSession session(doc, 64, 32);
  ASSERT_EQ(session.open(), 0);
  ASSERT_EQ(session.lens(), vp);
  Ray r{};
  // Pixel (16, 8) of 64 × 32 is UV (0.25, 0.25), which on the unit quad is world (0.25, 0.25, 0),
  // whatever the camera's position.
  session.createRay(&r, 16, 8);
  const Vector64 hit = hitOnPlane(r, 0);
  EXPECT_NEAR(hit.x, 0.25, 1e-6);
  EXPECT_NEAR(hit.y, 0.25, 1e-6);
}

}  // namespace
