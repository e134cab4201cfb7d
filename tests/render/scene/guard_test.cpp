// The files a scene names, checked before anything reads them: with confining folders, only files
// inside them (symbolic links and ".." resolved); always, only regular files (a pipe would never
// end). Each format's way of naming a file: glTF buffers and images (text and binary), OBJ material
// libraries and their textures, Collada and FBX textures, and what the importer's readers look for.

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scene_import.h"
#include "scratch.h"

namespace pryn::render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::base64;
using testing::ScratchDir;

// Three positions and three UVs: one textured triangle.
std::string triangleBytes() {
  // 15 floats, 60 bytes: three positions (36 bytes) then three UVs (24 bytes).
  const float data[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1};
  std::string bytes(sizeof data, '\0');
  // The floats are copied in host byte order, which matches glTF's little-endian buffers only on a
  // little-endian host.
  std::memcpy(bytes.data(), data, sizeof data);
  return bytes;
}

// A triangle whose buffer has this URI, with a material showing the image of that URI (none when empty).
json triangleGltf(const std::string& bufferUri, const std::string& imageUri) {
  json j = {{"asset", {{"version", "2.0"}}}, {"scene", 0}, {"scenes", {{{"nodes", {0}}}}},
            {"nodes", {{{"name", "Tri"}, {"mesh", 0}}}}};
  json primitive = {{"attributes", {{"POSITION", 0}, {"TEXCOORD_0", 1}}}};
  // With an empty imageUri the triangle has no material, texture or image at all.
  if (!imageUri.empty()) {
    primitive["material"] = 0;
    j["materials"] = {{{"name", "M"}, {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
    j["textures"] = {{{"source", 0}}};
    j["images"] = {{{"uri", imageUri}}};
  }
  j["meshes"] = {{{"primitives", {primitive}}}};
  // 60 is the size of triangleBytes, split by the two buffer views at byte 36.
  j["buffers"] = {{{"byteLength", 60}, {"uri", bufferUri}}};
  j["bufferViews"] = {{{"buffer", 0}, {"byteLength", 36}}, {{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 24}}};
  j["accessors"] = {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}},
                    {{"bufferView", 1}, {"componentType", 5126}, {"count", 3}, {"type", "VEC2"}}};
  return j;
}

// Embeds the buffer in the scene, so that case names no file at all.
std::string dataUri() { return "data:application/octet-stream;base64," + base64(triangleBytes()); }

// Little-endian bytes of v, the lowest first: for example 60 gives 0x3C, 0, 0, 0.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
  return s;
}

// The same as glTF binary: the buffer in the binary chunk.
std::string glb(const std::string& imageUri) {
  // In binary glTF a buffer without a uri refers to the BIN chunk, so the uri is erased.
  json j = triangleGltf("", imageUri);
  j["buffers"][0].erase("uri");
  std::string text = j.dump();
  // The JSON chunk is padded with spaces to a multiple of 4 bytes, as binary glTF requires: a
  // length of 301 becomes 304.
  text.resize((text.size() + 3) / 4 * 4, ' ');
  const std::string bin = triangleBytes();  // 60 bytes, a multiple of 4
  const std::string body = le32(static_cast<uint32_t>(text.size())) + "JSON" + text + le32(static_cast<uint32_t>(bin.size())) +
                           std::string("BIN\0", 4) + bin;
  // The header is the magic, version 2 and the total length: 12 header bytes plus the body.
  return "glTF" + le32(2) + le32(static_cast<uint32_t>(12 + body.size())) + body;
}

// A Collada triangle whose material shows the texture at `image`.
std::string collada(const std::string& image) {
  // The image path is spliced into the XML as given, without escaping. The material named in error
  // messages is "mat".
  return R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset><unit name="meter" meter="1"/><up_axis>Y_UP</up_axis></asset>
  <library_images><image id="tex" name="tex"><init_from>)" + image + R"(</init_from></image></library_images>
  <library_effects><effect id="fx"><profile_COMMON>
    <newparam sid="surf"><surface type="2D"><init_from>tex</init_from></surface></newparam>
    <newparam sid="samp"><sampler2D><source>surf</source></sampler2D></newparam>
    <technique sid="common"><lambert><diffuse><texture texture="samp" texcoord="UV"/></diffuse></lambert></technique>
  </profile_COMMON></effect></library_effects>
  <library_materials><material id="mat" name="mat"><instance_effect url="#fx"/></material></library_materials>
  <library_geometries><geometry id="g" name="Tri"><mesh>
    <source id="p"><float_array id="pa" count="9">0 0 0 1 0 0 0 1 0</float_array><technique_common>
      <accessor source="#pa" count="3" stride="3"><param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/></accessor>
    </technique_common></source>
    <source id="t"><float_array id="ta" count="6">0 0 1 0 0 1</float_array><technique_common>
      <accessor source="#ta" count="3" stride="2"><param name="S" type="float"/><param name="T" type="float"/></accessor>
    </technique_common></source>
    <vertices id="v"><input semantic="POSITION" source="#p"/></vertices>
    <triangles material="m" count="1"><input semantic="VERTEX" source="#v" offset="0"/>
      <input semantic="TEXCOORD" source="#t" offset="1" set="0"/><p>0 0 1 1 2 2</p></triangles>
  </mesh></geometry></library_geometries>
  <library_visual_scenes><visual_scene id="s"><node id="n" name="Tri"><instance_geometry url="#g"><bind_material>
    <technique_common><instance_material symbol="m" target="#mat"/></technique_common>
  </bind_material></instance_geometry></node></visual_scene></library_visual_scenes>
  <scene><instance_visual_scene url="#s"/></scene>
</COLLADA>
)";
}

// Uses material "m", which each .mtl library defines with a map_Kd texture.
const char* kObjTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl m\nf 1/1 2/2 3/3\n";
// A 1×1 plain-text PPM image.
const char* kPpm = "P3 1 1 255\n255 0 0\n";

// An Ogre XML mesh whose material "Pipe" the importer looks for in Pipe.material.
const char* kOgreMesh = R"(<mesh><submeshes><submesh material="Pipe" usesharedvertices="false">
  <faces count="1"><face v1="0" v2="1" v3="2"/></faces>
  <geometry vertexcount="3"><vertexbuffer positions="true">
    <vertex><position x="0" y="0" z="0"/></vertex><vertex><position x="1" y="0" z="0"/></vertex>
    <vertex><position x="0" y="1" z="0"/></vertex>
  </vertexbuffer></geometry>
</submesh></submeshes></mesh>
)";

// The scratch layout: in/ (the confining folder) and out/ beside it, each with a buffer and a texture;
// in/ also holds links out, pipes, a directory where a texture should be.
struct Layout {
  ScratchDir dir;
  std::string in, out;
  Layout() {
    in = (dir.path() / "in").string();
    out = (dir.path() / "out").string();
    for (const std::string& d : {in, out}) {
      // The file names are relative to the scratch root, so this writes in/tri.bin, in/t.ppm,
      // out/tri.bin and out/t.ppm.
      dir.write(fs::path(d).filename().string() + "/tri.bin", triangleBytes());
      dir.write(fs::path(d).filename().string() + "/t.ppm", kPpm);
    }
    // The material library exists only under out/.
    dir.write("out/lib.mtl", "newmtl m\nmap_Kd t.ppm\n");
    fs::create_directories(in + "/sub");
    // A directory named like a texture, for the "not a regular file" cases.
    fs::create_directories(in + "/adir.ppm");
    // Both links are relative to in/: link.ppm leads to out/t.ppm and linkdir leads to out/.
    fs::create_symlink("../out/t.ppm", in + "/link.ppm");
    fs::create_directory_symlink("../out", in + "/linkdir");
    // Named pipes stand in for files; opening one for reading would wait for a writer. EXPECT is
    // used, so a failure here still lets the test go on.
    EXPECT_EQ(::mkfifo((in + "/pipe.bin").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((in + "/pipe.ppm").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((in + "/pipe.mtl").c_str(), 0600), 0);
  }
};

struct GuardCase {
  std::string name;
  std::string file;  // under in/
  std::string text;
  // When false, no folders are given and only the regular-file checks apply.
  bool confined;                    // with in/ as the one folder
  std::vector<std::string> said;    // in the message, in order; empty: imports
};

void runCases(const Layout& l, const std::vector<GuardCase>& cases) {
  for (const GuardCase& c : cases) {
    // The scene is written under in/, so its relative names resolve from there: "../out/..."
    // leaves the confining folder.
    const std::string path = l.dir.write("in/" + c.file, c.text);
    ImportedScene scene;
    std::string error;
    ImportOptions options;
    if (c.confined) options.confine = {l.in};
    const bool imported = importScenes({path}, scene, error, options);
    // The import must succeed exactly when the row expects no message.
    EXPECT_EQ(imported, c.said.empty()) << c.name << ": " << error;
    size_t at = error.find(path + ": ");
    // Only for failing rows must the message begin with the scene's path; for rows that import,
    // the comparison is 0 against 0.
    EXPECT_EQ(c.said.empty() ? 0u : at, 0u) << c.name << ": the message starts with the scene file: " << error;
    for (const std::string& words : c.said) {
      // Each search starts where the last fragment was found, so the fragments must appear in
      // their listed order.
      at = error.find(words, at);
      EXPECT_NE(at, std::string::npos) << c.name << ": expected \"" << words << "\" in: " << error;
    }
  }
}

TEST(SceneFiles, GltfNamesOnlyFilesInsideTheFoldersAndOnlyRegularFiles) {
  Layout l;
  const std::string outside = "lies outside the confined folders (" + l.in + ")";
  const auto scene = [](const std::string& buffer, const std::string& image) { return triangleGltf(buffer, image).dump(); };
  // What the rows show: the path in a message is the one the file wrote. A name that is refused
  // outside the folders is refused even when its target does not exist, and after
  // percent-decoding. A link is judged by its target, which the message names. Pipes, directories
  // and devices are refused even without folders.
  const std::vector<GuardCase> cases = {
      {"buffer and image inside", "a.gltf", scene("tri.bin", "t.ppm"), true, {}},
      {"data URIs", "b.gltf", scene(dataUri(), ""), true, {}},
      {"buffer outside by ..", "c.gltf", scene("../out/tri.bin", ""), true, {"buffer \"../out/tri.bin\"", outside}},
      {"the same without folders", "c2.gltf", scene("../out/tri.bin", "../out/t.ppm"), false, {}},
      {"image by an absolute path", "d.gltf", scene("tri.bin", l.out + "/t.ppm"), true, {"image \"" + l.out + "/t.ppm\"", outside}},
      {"image through a symbolic link", "e.gltf", scene("tri.bin", "link.ppm"), true, {"image \"link.ppm\"", l.out + "/t.ppm", outside}},
      {"buffer through a linked folder", "f.gltf", scene("linkdir/tri.bin", ""), true, {"buffer \"linkdir/tri.bin\"", outside}},
      {"image by .. that comes back", "g.gltf", scene("tri.bin", "sub/../t.ppm"), true, {}},
      {"image outside that does not exist", "h.gltf", scene("tri.bin", "../out/none.ppm"), true, {"image \"../out/none.ppm\"", outside}},
      {"image outside, percent-encoded", "i.gltf", scene("tri.bin", "%2E%2E/out/t.ppm"), true, {"image \"%2E%2E/out/t.ppm\"", outside}},
      {"binary glTF naming an image outside", "j.glb", glb("../out/t.ppm"), true, {"image \"../out/t.ppm\"", outside}},
      {"binary glTF naming an image inside", "k.glb", glb("t.ppm"), true, {}},
      {"buffer is a named pipe", "l.gltf", scene("pipe.bin", ""), false, {"buffer \"pipe.bin\"", "pipe.bin: not a regular file (a named pipe)"}},
      {"image is a named pipe", "m.gltf", scene("tri.bin", "pipe.ppm"), false, {"image \"pipe.ppm\"", "not a regular file (a named pipe)"}},
      {"image is a directory", "n.gltf", scene("tri.bin", "adir.ppm"), false, {"adir.ppm: not a regular file (a directory)"}},
      {"buffer is a device", "o.gltf", scene("/dev/zero", ""), false, {"/dev/zero: not a regular file (a character device)"}},
  };
  runCases(l, cases);
}

TEST(SceneFiles, ObjColladaAndFbxNameOnlyFilesInsideTheFoldersAndOnlyRegularFiles) {
  Layout l;
  const std::string outside = "lies outside the confined folders (" + l.in + ")";
  l.dir.write("in/inside.mtl", "newmtl m\nmap_Kd t.ppm\n");
  l.dir.write("in/tex_out.mtl", "newmtl m\nmap_Kd ../out/t.ppm\n");
  l.dir.write("in/options.mtl", "newmtl m\nmap_Kd -clamp on -s 1 1 1 ../out/t.ppm\n");
  l.dir.write("in/tex_pipe.mtl", "newmtl m\nmap_Kd pipe.ppm\n");
  // A pipe under the name that the Ogre mesh's reader looks for, so that case would block if the
  // file were opened.
  ASSERT_EQ(::mkfifo((l.in + "/Pipe.material").c_str(), 0600), 0);
  // FBX by assimp's own exporter, from the Collada scene: its texture keeps the name.
  const std::string dae = l.dir.write("in/for_fbx.dae", collada("../out/t.ppm"));
  Assimp::Importer importer;
  // Flags of 0: no post-processing before the export.
  const aiScene* ai = importer.ReadFile(dae, 0);
  ASSERT_TRUE(ai) << importer.GetErrorString();
  Assimp::Exporter exporter;
  // "fbxa" is assimp's ASCII FBX export.
  ASSERT_EQ(exporter.Export(ai, "fbxa", l.in + "/tex_out.fbx"), AI_SUCCESS) << exporter.GetErrorString();
  std::ifstream fbxFile(l.in + "/tex_out.fbx", std::ios::binary);
  // The whole FBX is read into a string, and the rows write it again under in/ so that its texture
  // name resolves as in the Collada file.
  const std::string fbx((std::istreambuf_iterator<char>(fbxFile)), std::istreambuf_iterator<char>());
  // The OBJ library row expects the resolved path of the library, not the name as written. The
  // "after options" row expects the texture name to be found after the map_Kd options.
  const std::vector<GuardCase> cases = {
      {"OBJ with its library and texture inside", "a.obj", std::string("mtllib inside.mtl\n") + kObjTriangle, true, {}},
      {"OBJ library outside", "b.obj", std::string("mtllib ../out/lib.mtl\n") + kObjTriangle, true,
       {"material library", l.out + "/lib.mtl", outside}},
      {"OBJ library outside, without folders", "b2.obj", std::string("mtllib ../out/lib.mtl\n") + kObjTriangle, false, {}},
      {"OBJ library naming a texture outside", "c.obj", std::string("mtllib tex_out.mtl\n") + kObjTriangle, true,
       {"tex_out.mtl", "texture \"../out/t.ppm\"", outside}},
      {"OBJ texture outside after options", "d.obj", std::string("mtllib options.mtl\n") + kObjTriangle, true,
       {"options.mtl", "texture \"../out/t.ppm\"", outside}},
      {"OBJ texture a named pipe", "e.obj", std::string("mtllib tex_pipe.mtl\n") + kObjTriangle, false,
       {"tex_pipe.mtl", "pipe.ppm: not a regular file (a named pipe)"}},
      {"OBJ library a named pipe", "f.obj", std::string("mtllib pipe.mtl\n") + kObjTriangle, false,
       {"material library", "pipe.mtl is not a regular file"}},
      {"Collada texture inside", "g.dae", collada("t.ppm"), true, {}},
      {"Collada texture outside", "h.dae", collada("../out/t.ppm"), true,
       {"texture \"../out/t.ppm\" of material \"mat\"", outside}},
      {"Collada texture through a symbolic link", "i.dae", collada("link.ppm"), true, {"texture \"link.ppm\"", outside}},
      {"Collada texture a named pipe", "j.dae", collada("pipe.ppm"), false, {"texture \"pipe.ppm\"", "not a regular file (a named pipe)"}},
      {"FBX texture outside", "k.fbx", fbx, true, {"texture \"../out/t.ppm\"", outside}},
      {"FBX texture outside, without folders", "l.fbx", fbx, false, {}},
      // A file only the importer's reader knows of: the material script an Ogre mesh looks for.
      {"a file the importer looks for a named pipe", "m.mesh.xml", kOgreMesh, false, {"Pipe.material: not a regular file (a named pipe)"}},
  };
  runCases(l, cases);
}

// Several folders; a scene file itself may lie outside them; what an import named is checked again
// for the folders of a later job on the same scene.
TEST(SceneFiles, FoldersAndTheScenesOwnPlace) {
  Layout l;
  // The scene lies in out/ with its buffer beside it, and its texture is in in/.
  const std::string scene = l.dir.write("out/scene.gltf", triangleGltf("tri.bin", "../in/t.ppm").dump());
  const struct {
    const char* name;
    std::vector<std::string> folders;
    bool imports;
  } cases[] = {
      {"the scene's folder and the textures'", {l.in, l.out}, true},
      {"a folder given with a trailing slash", {l.in + "/", l.out + "/"}, true},
      {"a folder given by ..", {l.in + "/../out", l.in}, true},
      {"only the textures' folder: the buffer beside the scene is refused", {l.in}, false},
      {"a folder that does not exist", {l.in + "/nowhere"}, false},
      {"a folder that is a prefix of another's name", {(l.dir.path() / "o").string(), l.in}, false},
  };
  for (const auto& c : cases) {
    ImportedScene imported;
    std::string error;
    // Designated initializers must follow the member order, textureSpace before confine.
    EXPECT_EQ(importScenes({scene}, imported, error, ImportOptions{.textureSpace = "", .confine = c.folders}), c.imports)
        << c.name << ": " << error;
  }
  ImportedScene open;
  std::string error;
  // Imported with no folders, so only the later namedFilesInside calls judge the files it named.
  ASSERT_TRUE(importScenes({scene}, open, error)) << error;
  // An empty folder list passes everything.
  EXPECT_TRUE(namedFilesInside(open, {}, error)) << error;
  EXPECT_TRUE(namedFilesInside(open, {l.in, l.out}, error)) << error;
  // With only out/ allowed, the texture in in/ is refused, and the message gives the path it
  // resolved to.
  EXPECT_FALSE(namedFilesInside(open, {l.out}, error));
  EXPECT_NE(error.find("in/t.ppm, which lies outside the confined folders (" + l.out + ")"), std::string::npos) << error;
  // The same error string is reused; this time it must name the buffer beside the scene.
  EXPECT_FALSE(namedFilesInside(open, {l.in}, error));
  EXPECT_NE(error.find("tri.bin"), std::string::npos) << error;
}

}  // namespace
}  // namespace pryn::render
