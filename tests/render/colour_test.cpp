// End-to-end tests of colour management: what each output format holds of a photo of known grey,
// the options that override the rules, passes left as data, and the exported model's sRGB texture.

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e_support.h"

namespace pryn::e2e {
namespace {

std::string at(const std::string& dir, const std::string& file) { return dir + "/" + file; }

// sRGB's published curves.
double srgbToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double linearToSrgb(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint32_t bigEndian(const unsigned char* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// A PNG's chunks before its pixels, by type ("sRGB", "gAMA" ...), read from the bytes.
std::map<std::string, std::string> pngChunks(const std::string& bytes) {
  std::map<std::string, std::string> chunks;
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const uint32_t length = bigEndian(p);
    const std::string type(bytes.data() + at + 4, 4);
    if (type == "IDAT" || at + 12 + length > bytes.size()) break;
    chunks[type] = bytes.substr(at + 8, length);
    at += 12 + length;
  }
  return chunks;
}

// What a PNG says of its colour: "sRGB" (an sRGB chunk), "gamma N" (gAMA alone, N as stored) or "".
std::string pngStatement(const std::string& bytes) {
  const auto chunks = pngChunks(bytes);
  if (chunks.count("sRGB")) return "sRGB";
  if (const auto g = chunks.find("gAMA"); g != chunks.end() && g->second.size() == 4)
    return "gamma " + std::to_string(bigEndian(reinterpret_cast<const unsigned char*>(g->second.data())));
  return "";
}

// A flat photo of one byte value, written byte for byte (no colour chunk: sRGB by the rules).
void writeFlat(const std::string& path, int value) {
  std::vector<unsigned char> px(64 * 48 * 3, static_cast<unsigned char>(value));
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, OIIO::ImageSpec(64, 48, 3, OIIO::TypeDesc::UINT8)) &&
              out->write_image(OIIO::TypeDesc::UINT8, px.data()) && out->close())
      << path;
}

// The box fixture and a flat sRGB 128 grey photo to project.
std::string greyScene(const std::string& dir) {
  writePng(at(dir, "tex.png"), 32, 32, scenegen::Pattern::Checker);
  writeFlat(at(dir, "grey.png"), 128);
  std::string error;
  EXPECT_TRUE(scenegen::writeGltf(at(dir, "scene.gltf"), fixture({}), error)) << error;
  return at(dir, "scene.gltf");
}

std::vector<std::string> bakeGrey(const std::string& dir, const std::string& output, std::vector<std::string> more) {
  std::vector<std::string> args = {at(dir, "scene.gltf"), "-o", at(dir, output), "--camera", "Camera", "--object", "Box",
                                   "--size", "64x64", "--project", at(dir, "grey.png"), "--quiet"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// ---- The grey photo in every output: the file's own numbers on the opaque (fully seen) texels

struct GreyCase {
  const char* name;
  const char* output;
  std::vector<std::string> options;
  double want;       // the stored value, in the file's units (0..1)
  double tolerance;
  const char* says;  // the file's statement ("sRGB", "gamma 100000", OpenEXR's space), or null: not checked
                     // (TIFF: OpenImageIO 2.4 cannot write its statement through a stream)
};

TEST(ColourOut, GreyPhotoInEveryFormat) {
  const std::string dir = freshDir("colour_grey");
  greyScene(dir);
  const double linear = srgbToLinear(128 / 255.0);  // 0.2158605
  const GreyCase cases[] = {
      {"OpenEXR: linear", "bake.exr", {}, linear, 1e-3, "linear"},
      {"half OpenEXR: linear", "half.exr", {"--bits", "16"}, linear, 1e-3, "linear"},
      {"float TIFF: linear", "float.tif", {"--bits", "32"}, linear, 1e-3, nullptr},
      {"8-bit PNG: sRGB, the photo's own bytes", "bake.png", {}, 128 / 255.0, 0, "sRGB"},
      {"16-bit PNG: sRGB", "deep.png", {"--bits", "16"}, 32896 / 65535.0, 1 / 65535.0, "sRGB"},
      {"8-bit TIFF: sRGB", "bake.tif", {}, 128 / 255.0, 0, nullptr},
      {"16-bit TIFF: sRGB", "deep.tif", {"--bits", "16"}, 32896 / 65535.0, 1 / 65535.0, nullptr},
      {"PNG told linear", "lin.png", {"--output-colorspace", "linear"}, std::round(linear * 255) / 255, 0, "gamma 100000"},
      // OpenImageIO 2.4 keeps no space in an OpenEXR header (it reads every one as linear): not checked.
      {"OpenEXR told sRGB", "srgb.exr", {"--output-colorspace", "sRGB"}, 128 / 255.0, 1e-3, nullptr},
      {"photo read as linear, into OpenEXR", "inlin.exr", {"--input-colorspace", "linear"}, 128 / 255.0, 1e-3, "linear"},
      {"photo read as linear, into PNG", "inlin.png", {"--input-colorspace", "LINEAR"},
       std::round(linearToSrgb(128 / 255.0) * 255) / 255, 0, "sRGB"},
  };
  for (const GreyCase& c : cases) {
    const RunResult r = render(bakeGrey(dir, c.output, c.options));
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.command << "\n" << r.err;
    const render::Image im = loadStored(at(dir, c.output));
    int opaque = 0;
    double worst = 0, seen = 0;
    for (size_t i = 0; i < im.rgba.size(); i += 4) {
      if (im.rgba[i + 3] != 1.0f) continue;
      ++opaque;
      for (size_t k = 0; k < 3; ++k)
        if (std::abs(im.rgba[i + k] - c.want) >= worst) worst = std::abs(im.rgba[i + k] - c.want), seen = im.rgba[i + k];
    }
    EXPECT_GT(opaque, 64 * 64 / 10) << c.name << ": too few opaque texels to judge";
    EXPECT_LE(worst, c.tolerance + 1e-7) << c.name << ": a texel holds " << seen << " (x255 " << seen * 255 << ", x65535 "
                                         << seen * 65535 << "), want " << c.want;
    if (!c.says) continue;
    const std::string path = at(dir, c.output);
    if (path.substr(path.size() - 4) == ".png") {
      EXPECT_EQ(pngStatement(slurp(path)), c.says) << c.name;
    } else {
      auto in = OIIO::ImageInput::open(path);
      ASSERT_TRUE(in) << path;
      EXPECT_TRUE(OIIO::Strutil::iequals(in->spec().get_string_attribute("oiio:ColorSpace"), c.says))
          << c.name << ": the file says \"" << in->spec().get_string_attribute("oiio:ColorSpace") << "\"";
    }
  }
}

// Passes are data: beside an 8-bit PNG they hold the OpenEXR's numbers to the byte (clamped to the
// PNG's range: facing is a cosine), and say linear.
TEST(ColourOut, PassesAreNeverConverted) {
  const std::string dir = freshDir("colour_passes");
  greyScene(dir);
  for (const char* out : {"bake.exr", "bake.png"}) {
    const RunResult r = render(bakeGrey(dir, out, {"--samples", "4", "--passes", "coverage,facing,weight"}));
    ASSERT_EQ(r.code, 0) << r.command << "\n" << r.err;
  }
  int w = 0, h = 0, nc = 0;
  const std::vector<float> exr = loadChannels(at(dir, "bake.exr"), w, h, nc);
  const std::vector<std::string> names = channels(at(dir, "bake.exr"));
  for (const char* pass : {"coverage", "facing", "weight"}) {
    const std::string file = at(dir, std::string("bake.") + pass + ".png");
    EXPECT_EQ(pngStatement(slurp(file)), "gamma 100000") << file;
    const render::Image png = loadStored(file);
    const auto channel = static_cast<size_t>(std::find(names.begin(), names.end(), pass) - names.begin());
    ASSERT_LT(channel, names.size()) << pass;
    int between = 0;
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
      const float want = std::clamp(exr[i * static_cast<size_t>(nc) + channel], 0.0f, 1.0f);
      between += want > 0.05f && want < 0.95f;
      ASSERT_NEAR(png.rgba[i * 4], want, 0.5 / 255 + 1e-6) << pass << " at texel " << i;
    }
    EXPECT_GT(between, 10) << pass << ": values between 0 and 1, where a curve would show";
  }
}

// Textures are decoded as a scene is imported: a batch job that reads them in another space imports
// the scene again instead of sharing the previous job's.
TEST(ColourOut, BatchJobsReadTexturesInTheirOwnSpace) {
  const std::string dir = freshDir("colour_batch");
  writeFlat(at(dir, "tex.png"), 128);
  std::string error;
  ASSERT_TRUE(scenegen::writeGltf(at(dir, "scene.gltf"), fixture({}), error)) << error;
  std::ofstream(at(dir, "jobs.json")) << R"([
    {"scene": "scene.gltf", "output": "srgb.exr", "camera": "Camera", "object": "Box", "size": "64x64"},
    {"scene": "scene.gltf", "output": "linear.exr", "camera": "Camera", "object": "Box", "size": "64x64",
     "input-colorspace": "linear"},
    {"scene": "scene.gltf", "output": "again.exr", "camera": "Camera", "object": "Box", "size": "64x64"}
  ])";
  const RunResult r = render({"--batch", at(dir, "jobs.json"), "--quiet"});
  ASSERT_EQ(r.code, 0) << r.command << "\n" << r.out << r.err;
  const struct {
    const char* file;
    double want;
  } outputs[] = {{"srgb.exr", srgbToLinear(128 / 255.0)}, {"linear.exr", 128 / 255.0}, {"again.exr", srgbToLinear(128 / 255.0)}};
  for (const auto& o : outputs) {
    const render::Image im = loadStored(at(dir, o.file));
    int opaque = 0;
    for (size_t i = 0; i < im.rgba.size(); i += 4) {
      if (im.rgba[i + 3] != 1.0f) continue;
      ++opaque;
      ASSERT_NEAR(im.rgba[i], o.want, 1e-3) << o.file << ": texel " << i / 4;
    }
    EXPECT_GT(opaque, 64 * 64 / 10) << o.file;
  }
}

// ---- Bad names

TEST(ColourOut, UnknownSpaceIsAUsageErrorListingTheKnownOnes) {
  const std::string dir = freshDir("colour_names");
  greyScene(dir);
  for (const char* option : {"--input-colorspace", "--output-colorspace"}) {
    for (const char* name : {"AdobeRGB", ""}) {
      const RunResult r = render(bakeGrey(dir, "bake.png", {option, name}));
      EXPECT_EQ(r.code, 2) << r.command << "\n" << r.err;
      EXPECT_NE(r.err.find(option), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(std::string("\"") + name + "\""), std::string::npos) << "names the bad one: " << r.err;
      for (const char* known : {"linear", "sRGB", "Rec709"})
        EXPECT_NE(r.err.find(known), std::string::npos) << "lists " << known << ": " << r.err;
    }
  }
  EXPECT_FALSE(exists(at(dir, "bake.png"))) << "nothing rendered";
}

// ---- The exported model

// The PNG embedded in a .glb as its first image.
std::string embeddedPng(const std::string& glb) {
  const std::string bytes = slurp(glb);
  if (bytes.size() < 20) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto le = [&](size_t at) { return uint32_t{p[at]} | uint32_t{p[at + 1]} << 8 | uint32_t{p[at + 2]} << 16 | uint32_t{p[at + 3]} << 24; };
  const uint32_t jsonLength = le(12);
  const nlohmann::json json = nlohmann::json::parse(bytes.substr(20, jsonLength));
  const nlohmann::json& view = json["bufferViews"][json["images"][0]["bufferView"].get<size_t>()];
  const size_t bin = 20 + jsonLength + 8;
  return bytes.substr(bin + view.value("byteOffset", size_t{0}), view["byteLength"].get<size_t>());
}

TEST(ColourOut, ExportedModelTextureIsSrgbWhateverTheOutput) {
  const std::string dir = freshDir("colour_model");
  greyScene(dir);
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--output-colorspace", "linear"}}) {
    const RunResult r = render(bakeGrey(dir, "bake.exr", [&] {
      std::vector<std::string> a = options;
      a.insert(a.end(), {"--export-model", at(dir, "model.glb")});
      return a;
    }()));
    ASSERT_EQ(r.code, 0) << r.command << "\n" << r.err;
    const std::string png = embeddedPng(at(dir, "model.glb"));
    ASSERT_GT(png.size(), 8u) << r.command;
    EXPECT_EQ(pngStatement(png), "sRGB") << r.command;
    const std::string path = at(dir, "model_texture.png");
    std::ofstream(path, std::ios::binary) << png;
    const render::Image tex = loadStored(path);
    int opaque = 0;
    for (size_t i = 0; i < tex.rgba.size(); i += 4) {
      if (tex.rgba[i + 3] != 1.0f) continue;
      ++opaque;
      for (size_t k = 0; k < 3; ++k) ASSERT_EQ(tex.rgba[i + k] * 255, 128.0f) << r.command << ": the photo's own byte, texel " << i / 4;
    }
    EXPECT_GT(opaque, 64 * 64 / 10) << r.command;
  }
}

}  // namespace
}  // namespace pryn::e2e
