// Scene files as users bring them: unnamed nodes, repeated names, a mesh named like a camera, any
// UV map, and what the program says of UVs and photos it cannot use as they are. The glTF files
// here are written as JSON text, not by our scene writer.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace pryn::e2e {
namespace {

using nlohmann::json;

// Encodes like the shared helper. With two bytes left at i, i + 1 < size holds and i + 2 < size
// does not, so three digits and one '=' are written.
std::string base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

// Copies the values' in-memory bytes, so the buffer holds whatever layout the host uses for T.
template <typename T>
void append(std::string& bytes, const std::vector<T>& values) {
  bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// A 2 m card in the z = 0 plane facing +z (mesh "Mesh", or "meshes[0]" when unnamed), with
// TEXCOORD_0 = uvs (glTF convention: corner order top-left, bottom-left, bottom-right, top-right).
json gltf(const json& nodes, const json& roots, const std::vector<float>& uvs, bool namedMesh = true) {
  // Buffer layout: 4 positions × 3 floats × 4 bytes = 48 bytes, then the UVs, then 6 uint16
  // indices = 12 bytes. The bufferView offsets 0, 48 and 80 assume `uvs` holds exactly 8 floats
  // (32 bytes), one VEC2 per corner, as the accessor's count of 4 says.
  std::string bytes;
  append(bytes, std::vector<float>{-1, 1, 0, -1, -1, 0, 1, -1, 0, 1, 1, 0});
  append(bytes, uvs);
  // Two triangles, 0-1-2 and 0-2-3, sharing the diagonal from the top-left to the bottom-right
  // corner.
  append(bytes, std::vector<uint16_t>{0, 1, 2, 0, 2, 3});
  json mesh = {{"primitives", {{{"attributes", {{"POSITION", 0}, {"TEXCOORD_0", 1}}}, {"indices", 2}}}}};
  if (namedMesh) mesh["name"] = "Mesh";
  // One perspective camera with yfov 0.8 and aspect 1 that any node may use. Component types 5126
  // and 5123 are glTF's float and unsigned short. byteLength is 92 with four UV pairs.
  return {
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", roots}}}},
      {"nodes", nodes},
      {"cameras", {{{"type", "perspective"}, {"perspective", {{"yfov", 0.8}, {"aspectRatio", 1.0}, {"znear", 0.1}}}}}},
      {"meshes", {mesh}},
      {"buffers", {{{"byteLength", bytes.size()}, {"uri", "data:application/octet-stream;base64," + base64(bytes)}}}},
      {"bufferViews",
       {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 48}},
        {{"buffer", 0}, {"byteOffset", 48}, {"byteLength", 32}},
        {{"buffer", 0}, {"byteOffset", 80}, {"byteLength", 12}}}},
      {"accessors",
       {{{"bufferView", 0}, {"componentType", 5126}, {"count", 4}, {"type", "VEC3"}, {"min", {-1, -1, 0}}, {"max", {1, 1, 0}}},
        {{"bufferView", 1}, {"componentType", 5126}, {"count", 4}, {"type", "VEC2"}},
        {{"bufferView", 2}, {"componentType", 5123}, {"count", 6}, {"type", "SCALAR"}}}},
  };
}

// One UV pair per corner in the corner order above, covering the unit square exactly once.
const std::vector<float> kUnitUvs = {0, 0, 0, 1, 1, 1, 1, 0};

// dump(1) indents by one space. The returned path is what render takes.
std::string write(const std::string& dir, const std::string& name, const json& scene) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << scene.dump(1);
  return path;
}

// The value of channel `name` at pixel (x, y) of an image file.
float valueAt(const std::string& path, const std::string& name, int x, int y) {
  // Pixels are interleaved row by row, so the index is (y·w + x)·nc + c. For a 16×16 image with 3
  // channels, pixel (8, 8), channel 0 is (8·16 + 8)·3 = 408. A missing channel fails the EXPECT
  // and returns NaN, so the caller's NEAR check fails too instead of reading past the channels.
  int w, h, nc;
  const std::vector<float> px = loadChannels(path, w, h, nc);
  const std::vector<std::string> names = channels(path);
  const size_t c = std::find(names.begin(), names.end(), name) - names.begin();
  EXPECT_LT(c, names.size()) << path << " has no channel " << name;
  return c < names.size() ? px[(static_cast<size_t>(y) * w + x) * nc + c] : NAN;
}

// Substring test; an empty `part` always matches.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Roots are nodes 0, 1, 2, 3 and 6. Nodes 4 and 5 share the name "Part" and sit under A and B.
// Node 0 has no name and its mesh is named "Mesh", and nodes 1 and 6 have no name at all.
TEST(Names, UnnamedNodesRepeatedNamesAndPaths) {
  const std::string dir = freshDir("names");
  const json nodes = {
      {{"mesh", 0}},                                          // 0: unnamed, takes its mesh's name
      {{"camera", 0}, {"translation", {0, 0, 5}}},            // 1: unnamed camera: Node_1
      {{"name", "A"}, {"children", {4}}},                     // 2
      {{"name", "B"}, {"children", {5}}, {"translation", {3, 0, 0}}},  // 3
      {{"name", "Part"}, {"mesh", 0}},                        // 4
      {{"name", "Part"}, {"mesh", 0}},                        // 5
      json::object(),                                         // 6: unnamed group: Node_6
  };
  const std::string scene = write(dir, "names.gltf", gltf(nodes, {0, 1, 2, 3, 6}, kUnitUvs));

  // Each expected line is looked for as a substring, so neither the order of the listing nor any
  // other lines matter.
  const RunResult list = render({scene, "--list"});
  ASSERT_EQ(list.code, 0) << list.command << "\n" << list.err;
  for (const char* line : {"polygon   \"Mesh\"  path \"ROOT/Mesh\"  2 triangles", "camera    \"Node_1\"  path \"ROOT/Node_1\"",
                           "polygon   \"Part\"  path \"ROOT/A/Part\"", "polygon   \"Part\"  path \"ROOT/B/Part\"",
                           "group     \"Node_6\"  path \"ROOT/Node_6\""})
    EXPECT_TRUE(has(list.out, line)) << "--list lacks: " << line << "\n" << list.out;

  // bake.exr is read at the end as the last successful case, B/Part, left it. The two failing
  // cases after it exit with 3, and the final check relies on their not having replaced that file.
  const std::string out = dir + "/bake.exr";
  const struct {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> said;
  } cases[] = {
      {{"--object", "Mesh", "--camera", "Node_1"}, 0, {}},
      {{"--object", "Part", "--camera", "Node_1"}, 3, {"2 polygon objects match \"Part\"", "\"ROOT/A/Part\"", "\"ROOT/B/Part\""}},
      {{"--object", "B/Part", "--camera", "Node_1"}, 0, {}},
      {{"--object", "C/Part", "--camera", "Node_1"}, 3, {"no polygon object at path \"C/Part\""}},
      {{"--object", "Node_6", "--camera", "Node_1"}, 3, {"\"Node_6\" is a group (null object), not a polygon object"}},
  };
  for (const auto& c : cases) {
    // Only the position pass, at 16×16, so texel (8, 8) sits at u = 8.5/16 and its x is 3 + 1/16
    // on B's card.
    std::vector<std::string> args = {scene, "-o", out, "--size", "16x16", "--passes", "position", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = render(args);
    EXPECT_EQ(r.code, c.code) << r.command << "\n" << r.err;
    for (const std::string& s : c.said) EXPECT_TRUE(has(r.err, s)) << r.command << "\nlacks: " << s << "\n" << r.err;
  }
  // A mesh of two primitives, which assimp splits into "Mesh-0" and "Mesh-1", still names its node.
  json twoParts = gltf({{{"mesh", 0}}}, {0}, kUnitUvs);
  // Duplicating the primitive gives the mesh two primitives, 2 + 2 = 4 triangles. The check
  // accepts the listing with or without the ROOT prefix.
  twoParts["meshes"][0]["primitives"].push_back(twoParts["meshes"][0]["primitives"][0]);
  const RunResult parts = render({write(dir, "parts.gltf", twoParts), "--list"});
  EXPECT_TRUE(has(parts.out, "polygon   \"Mesh\"  path \"ROOT/Mesh\"  4 triangles") ||
              has(parts.out, "polygon   \"Mesh\"  path \"Mesh\"  4 triangles")) << parts.out;

  // The path chose B's card, 3 m to the right: the texel at u = 0.5 lies at its centre.
  EXPECT_NEAR(valueAt(out, "position.X", 8, 8), 3 + 1.0 / 16, 1e-6);
}

// Two nodes named "Cam", one holding the camera and one holding the mesh. The listing must show a
// single camera at the camera node's translation.
TEST(Names, AMeshNamedLikeTheCameraMakesNoSecondCamera) {
  const std::string dir = freshDir("phantom");
  const json nodes = {
      {{"name", "Cam"}, {"camera", 0}, {"translation", {0, 0, 5}}},
      {{"name", "Cam"}, {"mesh", 0}, {"translation", {0, 0, -1}}},
  };
  const std::string scene = write(dir, "phantom.gltf", gltf(nodes, {0, 1}, kUnitUvs));
  const RunResult list = render({scene, "--list"});
  ASSERT_EQ(list.code, 0) << list.command << "\n" << list.err;
  size_t cameras = 0;
  // Each search starts one past the last hit, so every occurrence of "camera " is counted once.
  for (size_t at = list.out.find("camera "); at != std::string::npos; at = list.out.find("camera ", at + 1)) ++cameras;
  EXPECT_EQ(cameras, 1u) << list.out;
  EXPECT_TRUE(has(list.out, "position (0.0000, 0.0000, 5.0000)")) << list.out;

  // The plain view from z = 5 sees the card's centre at z = -1, straight ahead.
  const std::string out = dir + "/view.exr";
  // At 9×9, pixel (4, 4) is the centre. The camera at z = 5, looking along -z, meets the card
  // translated to z = -1 at x = 0.
  const RunResult r = render({scene, "-o", out, "--camera", "Cam", "--size", "9x9", "--passes", "position", "--quiet"});
  ASSERT_EQ(r.code, 0) << r.command << "\n" << r.err;
  EXPECT_NEAR(valueAt(out, "position.Z", 4, 4), -1, 1e-6);
  EXPECT_NEAR(valueAt(out, "position.X", 4, 4), 0, 1e-6);
}

// The reference vase is exported twice: the FBX's maps are chosen by name, the GLB's by index. The
// failing cases list the maps, with names for the FBX and indices only for the GLB. An empty
// `said` passes any output, since has() matches "".
TEST(UvMaps, ChosenByNameOrIndexUnknownListsTheMaps) {
  const std::string ref = PRYN_REFERENCE_DIR;
  const std::string dir = freshDir("uvmaps");
  const struct {
    std::string file, uv;
    int code;
    std::string said;
  } cases[] = {
      {"vase.fbx", "Alt", 0, ""},
      {"vase.glb", "1", 0, ""},
      {"vase.fbx", "Nope", 3, "object \"Vase\" has no UV map \"Nope\"; its maps are: 0 \"UVMap\", 1 \"Alt\""},
      {"vase.glb", "2", 3, "its maps are: 0, 1"},
  };
  for (const auto& c : cases) {
    const RunResult r = render({ref + "/" + c.file, "-o", dir + "/bake.png", "--object", "Vase", "--uv", c.uv, "--camera",
                                "Portrait", "--size", "8x8", "--quiet"});
    EXPECT_EQ(r.code, c.code) << r.command << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.said)) << r.command << "\nlacks: " << c.said << "\n" << r.err;
  }
}

// The whole listing is compared exactly, so any change to its spacing, order or rounding shows
// here.
TEST(List, OneSceneAsTheFileHoldsIt) {
  const RunResult r = render({std::string(PRYN_REFERENCE_DIR) + "/vase.fbx", "--list"});
  ASSERT_EQ(r.code, 0) << r.command << "\n" << r.err;
  // Blender's numbers (vase.json): the portrait camera's angles and world position, in metres.
  EXPECT_EQ(r.out,
            "group     \"RootNode\"  path \"RootNode\"\n"
            "polygon   \"Vase\"  path \"RootNode/Vase\"  3050 triangles\n"
            "  uv 0  \"UVMap\"  tiles 1001\n"
            "  uv 1  \"Alt\"  tiles 1001\n"
            "camera    \"Portrait\"  path \"RootNode/Portrait\"  hfov 30.219 deg, vfov 39.598 deg, aspect 0.7500  "
            "position (0.9000, 2.5500, 6.8000)\n");
  // A file written by Blender is expected to import with no warning at all.
  EXPECT_EQ(r.err, "") << "a file Blender wrote needs no warning";
}

TEST(Warnings, UvsOutsideTheSquareNoCoverageAndAPhotoOfAnotherShape) {
  const std::string dir = freshDir("warnings");
  const json nodes = {{{"name", "Card"}, {"mesh", 0}}, {{"name", "Cam"}, {"camera", 0}, {"translation", {0, 0, 5}}}};
  // Half the card's UV area in tile 1002 (u in [1, 2)); then all of it.
  const std::string half = write(dir, "half.gltf", gltf(nodes, {0, 1}, {0, 0, 0, 1, 2, 1, 2, 0}));
  // The UV rectangle spans u in [1, 2] and v in [0, 1], so all of its area lies in tile 1002. In
  // `half` it spans u in [0, 2], area 2, of which [1, 2) is 50%.
  const std::string off = write(dir, "off.gltf", gltf(nodes, {0, 1}, {1, 0, 1, 1, 2, 1, 2, 0}));
  // A 64×32 photo has aspect 2, while the file's camera has aspect 1.
  ASSERT_TRUE(writePng(dir + "/wide.png", 64, 32, scenegen::Pattern::Checker));
  const std::string out = dir + "/bake.png";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> said;
  } cases[] = {
      {{half, "--object", "Card"}, {"warning: 50.0% of the UV area of \"Card\" lies outside the unit square (tiles 1002)"}},
      {{off, "--object", "Card"}, {"warning: 100.0% of the UV area", "warning: no sample got a lens ray"}},
      {{half, "--object", "Card", "--project", dir + "/wide.png"}, {"the photo of camera \"Cam\" is 64x32 (aspect 2.0000) but the camera's aspect is 1.0000"}},
  };
  // Every case must still exit 0: these messages are warnings, and the bake goes ahead.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out, "--camera", "Cam", "--size", "32x32", "--quiet"});
    const RunResult r = render(args);
    // Exit code 0 in every case, since these messages are warnings only.
    EXPECT_EQ(r.code, 0) << r.command << "\n" << r.err;
    for (const std::string& s : c.said) EXPECT_TRUE(has(r.err, s)) << r.command << "\nlacks: " << s << "\n" << r.err;
  }
}

// A UDIM tile's image is, pixel for pixel, the bake of the same object with its UVs moved to the
// unit square; every tile the UVs touch gets one.
TEST(Udim, EachTileIsTheBakeOfItsUvsMovedHome) {
  // The camera is off centre at (0.3, 0.2, 5), so the bake is not symmetric and a wrong tile shift
  // would show.
  const std::string dir = freshDir("udim");
  const json nodes = {{{"name", "Card"}, {"mesh", 0}}, {{"name", "Cam"}, {"camera", 0}, {"translation", {0.3, 0.2, 5}}}};
  // The card's left half in tile 1001, its right half in 1002; the same card with its UVs at home.
  const std::string both = write(dir, "both.gltf", gltf(nodes, {0, 1}, {0.5f, 0, 0.5f, 1, 1.5f, 1, 1.5f, 0}));
  const std::string tile2 = write(dir, "tile2.gltf", gltf(nodes, {0, 1}, {1.25f, 0.25f, 1.25f, 0.75f, 1.75f, 0.75f, 1.75f, 0.25f}));
  const std::string home = write(dir, "home.gltf", gltf(nodes, {0, 1}, {0.25f, 0.25f, 0.25f, 0.75f, 0.75f, 0.75f, 0.75f, 0.25f}));
  const std::vector<std::string> common = {"--camera", "Cam", "--object", "Card", "--size", "48x48", "--passes", "coverage,visibility,position", "--quiet"};
  const auto bake = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    const RunResult r = render(args);
    EXPECT_EQ(r.code, 0) << r.command << "\n" << r.err;
    return r;
  };
  // <UDIM> in the output name is replaced by each tile number. The card's u in [0.5, 1.5] touches
  // 1001 and 1002 only.
  bake({both, "-o", dir + "/both.<UDIM>.exr", "--udim"});
  EXPECT_TRUE(exists(dir + "/both.1001.exr"));
  EXPECT_TRUE(exists(dir + "/both.1002.exr"));
  // Counts every file whose name holds "both.1", so a third tile image would fail here.
  EXPECT_EQ(filesContaining(dir, "both.1").size(), 2u) << "no other tile";

  bake({tile2, "-o", dir + "/tile2.<UDIM>.exr", "--udim"});
  bake({home, "-o", dir + "/home.exr"});
  EXPECT_FALSE(exists(dir + "/tile2.1001.exr")) << "a tile the UVs do not touch gets no image";
  int w1, h1, n1, w2, h2, n2;
  // The tile2 UVs are the home UVs plus exactly 1 in u (1.25 − 1 = 0.25 in float, with no
  // rounding). That is why the two bakes are compared for exact equality.
  const std::vector<float> moved = loadChannels(dir + "/tile2.1002.exr", w1, h1, n1);
  const std::vector<float> reference = loadChannels(dir + "/home.exr", w2, h2, n2);
  EXPECT_EQ(moved, reference) << "tile 1002 of the card is its bake with the UVs moved by -1 in u";

  const RunResult list = render({tile2, "--list"});
  EXPECT_TRUE(has(list.out, "tiles 1002")) << list.out;
  // --udim without the token is a usage error, exit 2, while the scene errors elsewhere exit 3.
  const RunResult noToken = render({tile2, "-o", dir + "/x.exr", "--udim", "--camera", "Cam", "--object", "Card"});
  EXPECT_EQ(noToken.code, 2);
  EXPECT_TRUE(has(noToken.err, "the output name needs the <UDIM> token")) << noToken.err;
}

// What a UDIM bake leaves out, or writes where other tools may not look, is said.
TEST(Udim, TilesOutsideTheRangeOrBeyond1100AreSaid) {
  // The first two cases only warn and exit 0. The last, whose v runs from 0.5 to −99.5 across
  // about 100 tile rows (more than the 64 measured), is refused with exit 3 and names the quad's 2
  // triangles.
  const std::string dir = freshDir("udim-warn");
  const json nodes = {{{"name", "Card"}, {"mesh", 0}}, {{"name", "Cam"}, {"camera", 0}, {"translation", {0.3, 0.2, 5}}}};
  const struct {
    const char* name;
    std::vector<float> uv;
    int code;
    const char* says;
  } cases[] = {
      {"tile 1101", {0.25f, -9.75f, 0.25f, -9.25f, 0.75f, -9.25f, 0.75f, -9.75f}, 0,
       "the UVs of \"Card\" reach UDIM tiles above 1100 (1101)"},
      {"half left of u = 0", {-0.5f, 0.25f, -0.5f, 0.75f, 0.5f, 0.75f, 0.5f, 0.25f}, 0,
       "50.0% of the UV area of \"Card\" lies outside the UDIM range"},
      {"spread over 100 rows", {0.25f, 0.5f, 0.25f, -99.5f, 0.75f, -99.5f, 0.75f, 0.5f}, 3,
       "lie in no UDIM tile that can be measured: 2 triangles spread over more than 64 tiles"},
  };
  for (const auto& c : cases) {
    // The same card.gltf is rewritten for each case before its render.
    const std::string scene = write(dir, "card.gltf", gltf(nodes, {0, 1}, c.uv));
    const RunResult r = render({scene, "-o", dir + "/t.<UDIM>.png", "--udim", "--camera", "Cam", "--object", "Card",
                                "--size", "16x16", "--quiet"});
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.command << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << c.name << ":\n" << r.err;
  }
}

// A large image is rendered and written band by band; the bands, each rendered grown by the margin,
// give the whole render's pixels, in every format and with a region.
TEST(Bands, GiveTheWholeRendersPixels) {
  // The same render is made whole and in 5-row bands. At 72 rows that is 15 bands, the last of
  // them 2 rows. The outputs must match pixel for pixel for each format, with and without a
  // region.
  const std::string dir = freshDir("bands");
  const json nodes = {{{"name", "Card"}, {"mesh", 0}}, {{"name", "Cam"}, {"camera", 0}, {"translation", {0.3, 0.2, 3}}}};
  const std::string scene = write(dir, "card.gltf", gltf(nodes, {0, 1}, {0.1f, 0.2f, 0.15f, 0.9f, 0.8f, 0.85f, 0.9f, 0.1f}));
  ASSERT_TRUE(writePng(dir + "/photo.png", 64, 64, scenegen::Pattern::Photo));
  for (const char* ext : {".exr", ".png", ".tif"})
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--region", "5,7,70,61"}}) {
      const std::string whole = dir + "/whole" + ext, banded = dir + "/banded" + ext;
      std::vector<std::string> args = {scene, "--camera", "Cam", "--object", "Card", "--project", dir + "/photo.png",
                                       "--size", "80x72", "--samples", "4", "--margin", "6", "--passes", "coverage,visibility,facing", "--quiet"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<std::string> a = args, b = args;
      a.insert(a.end(), {"-o", whole});
      b.insert(b.end(), {"-o", banded, "--band-rows", "5"});
      ASSERT_EQ(render(a).code, 0);
      const RunResult r = render(b);
      ASSERT_EQ(r.code, 0) << r.command << "\n" << r.err;
      for (const std::string& pass : {std::string(""), std::string(".coverage"), std::string(".visibility")}) {
        // Outside EXR each pass goes to its own file, such as "banded.coverage.png". An empty pass
        // names the main image.
        if (std::string(ext) == ".exr" && !pass.empty()) continue;  // passes are channels of the EXR
        const std::string stem = pass + ext;
        int w1, h1, n1, w2, h2, n2;
        const std::vector<float> x = loadChannels(dir + "/whole" + stem, w1, h1, n1);
        const std::vector<float> y = loadChannels(dir + "/banded" + stem, w2, h2, n2);
        EXPECT_EQ(x, y) << ext << " " << stem << (extra.empty() ? "" : " region");
        // If both loads came back empty they would still compare equal; this check fails in that
        // case.
        EXPECT_GT(x.size(), 0u);
      }
    }
}

TEST(Messages, SayWhatIsWrongWithTheFile) {
  const std::string dir = freshDir("messages");
  // JSON cut off inside the first node.
  std::ofstream(dir + "/broken.gltf") << "{ \"asset\": {\"version\": \"2.0\"}, \"nodes\": [ {";
  std::ofstream(dir + "/broken.glb") << "not a binary glTF";
  // One vt line, but the face also points to vt index 5.
  std::ofstream(dir + "/novt.obj") << "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1 2/5 3/1\n";
  json lit = gltf({{{"name", "Card"}, {"mesh", 0}},
                   {{"name", "Cam"}, {"camera", 0}, {"translation", {0, 0, 5}}},
                   {{"name", "Sun"}, {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}}},
                  {0, 1, 2}, kUnitUvs);
  // Attaches a directional light, through KHR_lights_punctual, to node "Sun".
  lit["extensionsUsed"] = {"KHR_lights_punctual"};
  lit["extensions"] = {{"KHR_lights_punctual", {{"lights", {{{"type", "directional"}, {"name", "Sun"}}}}}}};
  const std::string lights = write(dir, "light.gltf", lit);
  // Shared output path; no case is expected to succeed and write it.
  const std::string out = dir + "/out.png";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string said;
  } cases[] = {
      {{dir + "/broken.gltf", "--list"}, 3, "broken.gltf: cannot be imported (not valid glTF JSON: "},
      {{dir + "/broken.glb", "--list"}, 3, "broken.glb: cannot be imported (not a glTF binary"},
      {{dir + "/novt.obj", lights, "-o", out, "--camera", "Cam", "--object", "defaultobject"}, 3,
       "\"defaultobject\" has no UV coordinates although the file holds 1 (vt)"},
      {{lights, "-o", out, "--camera", "Cam", "--object", "Sun"}, 3, "\"Sun\" is a light, not a polygon object"},
      {{lights, "-o", out, "--camera", "Card"}, 3, "\"Card\" is a polygon object, not a camera; its cameras are: \"Cam\""},
  };
  for (const auto& c : cases) {
    // Each case loads only the files in its own args. The OBJ case also loads the light scene to
    // get a camera named "Cam".
    const RunResult r = render(c.args);
    EXPECT_EQ(r.code, c.code) << r.command << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.said)) << r.command << "\nlacks: " << c.said << "\n" << r.err;
  }
  // The OBJ's note names its own objects only, not another file's mesh without UVs.
  json plain = gltf({{{"name", "Plain"}, {"mesh", 0}}}, {0}, kUnitUvs);
  // Removing TEXCOORD_0 leaves "Plain" without UVs, in a file that holds none either, so the OBJ's
  // note must not name it.
  plain["meshes"][0]["primitives"][0]["attributes"].erase("TEXCOORD_0");
  const RunResult both = render({write(dir, "plain.gltf", plain), dir + "/novt.obj", "--list"});
  EXPECT_TRUE(has(both.err, "\"defaultobject\" has no UV coordinates")) << both.err;
  EXPECT_FALSE(has(both.err, "\"Plain\" has no UV coordinates")) << both.err;
}

}  // namespace
}  // namespace pryn::e2e
