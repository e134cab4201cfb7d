// End-to-end tests of pryn-render's --region: a window of the image, pixel for pixel what the whole
// render has there, with its origin and the full size in the file.

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace pryn::e2e {
namespace {

// Checks pryn-render's --region end to end by rendering the generated demo scene twice, whole and
// windowed, and comparing every pixel and channel of the window with the whole render at the
// window's offset. read loads an image's data origin, data size, full size and float pixels
// through OpenImageIO, and RegionCase pairs the options of one render with its extension, its
// window and the pass files written beside the image. The second test gives bad windows and
// expects exit code 2, a message naming the fault, and no output file. Each test first runs the
// scene generator, since the renders read demo.gltf from its directory.
std::string at(const std::string& dir, const std::string& file) { return dir + "/" + file; }

// x and y are where the data window starts in the full image; width and height are the data's own
// size; fullWidth and fullHeight are the size of the whole image.
struct Layout {
  int x = 0, y = 0, width = 0, height = 0, fullWidth = 0, fullHeight = 0, channels = 0;
  std::vector<float> pixels;
};

// If the file won't open, this records a failure and returns a Layout whose fields are all zero.
Layout read(const std::string& path) {
  Layout l;
  auto in = OIIO::ImageInput::open(path);
  if (!in) {
    ADD_FAILURE() << path << ": " << OIIO::geterror();
    return l;
  }
  const OIIO::ImageSpec& s = in->spec();
  l = {s.x, s.y, s.width, s.height, s.full_width, s.full_height, s.nchannels, {}};
  // read_image converts every channel to float, so the buffer holds width × height × nchannels
  // values, interleaved per pixel.
  l.pixels.resize(static_cast<size_t>(s.width) * s.height * s.nchannels);
  EXPECT_TRUE(in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::FLOAT, l.pixels.data())) << path << ": " << in->geterror();
  return l;
}

struct RegionCase {
  const char* name;
  std::vector<std::string> options;  // after the scene and the output
  const char* ext;
  // The window is half-open: X0 and Y0 are included, X1 and Y1 are not, so "one pixel" with
  // 80,64,81,65 gives a 1 × 1 image.
  int x0, y0, x1, y1;
  // Each name is appended to "whole." and to "part." to find the pass file of either render.
  std::vector<const char*> besides;  // pass files beside the image
};

TEST(Region, PixelsEqualTheWholeRendersThere) {
  const std::string dir = freshDir("region");
  ASSERT_EQ(shell("'" PRYN_SCENEGEN_EXE "' demo '" + dir + "' >/dev/null"), 0);
  const std::vector<std::string> bake = {"--camera", "Camera", "--object", "Blob", "--size", "160x128", "--samples", "4",
                                         "--project", at(dir, "photo.png")};
  // The list is taken by value, so each case extends its own copy and the shared bake options stay
  // unchanged.
  const auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const RegionCase cases[] = {
      // The margin crosses the window's edges: the window is rendered grown by it.
      {"bake, margin 6, EXR with passes", with(bake, {"--margin", "6", "--passes", "coverage,visibility,normal"}), "exr",
       37, 21, 101, 90, {}},
      {"bake, margin 9, PNG with passes beside", with(bake, {"--margin", "9", "--passes", "coverage,position"}), "png",
       0, 50, 77, 128, {"coverage.png", "position.exr"}},
      {"bake, TIFF 16-bit at the far corner", with(bake, {"--margin", "3", "--bits", "16"}), "tif", 120, 100, 160, 128, {}},
      {"one pixel", with(bake, {"--margin", "4"}), "exr", 80, 64, 81, 65, {}},
      {"plain view, 9 samples", {"--camera", "Camera", "--size", "150x100", "--samples", "9", "--passes", "facing"}, "tif",
       33, 0, 150, 47, {"facing.tif"}},
  };
  for (const RegionCase& c : cases) {
    // Every case writes to the same two names, so each one overwrites the files of the case before
    // it.
    const std::string whole = at(dir, std::string("whole.") + c.ext), part = at(dir, std::string("part.") + c.ext);
    const std::string region = std::to_string(c.x0) + "," + std::to_string(c.y0) + "," + std::to_string(c.x1) + "," +
                               std::to_string(c.y1);
    std::vector<std::string> a = {at(dir, "demo.gltf"), "-o", whole, "--quiet"}, b = {at(dir, "demo.gltf"), "-o", part, "--quiet",
                                                                                       "--region", region};
    a.insert(a.end(), c.options.begin(), c.options.end());
    b.insert(b.end(), c.options.begin(), c.options.end());
    // Both renders get the same options and differ only in --region and the output name.
    const RunResult full = render(a), window = render(b);
    ASSERT_EQ(full.code, 0) << c.name << ": " << full.command << "\n" << full.err;
    ASSERT_EQ(window.code, 0) << c.name << ": " << window.command << "\n" << window.err;

    // The main image comes first, then one pair for each pass file the case lists.
    std::vector<std::pair<std::string, std::string>> files = {{whole, part}};
    for (const char* pass : c.besides)
      files.push_back({at(dir, std::string("whole.") + pass), at(dir, std::string("part.") + pass)});
    for (const auto& [wholeFile, partFile] : files) {
      const Layout w = read(wholeFile), p = read(partFile);
      EXPECT_EQ(p.x, c.x0) << c.name << ": " << partFile;
      EXPECT_EQ(p.y, c.y0) << c.name << ": " << partFile;
      ASSERT_EQ(p.width, c.x1 - c.x0) << c.name << ": " << partFile;
      ASSERT_EQ(p.height, c.y1 - c.y0) << c.name << ": " << partFile;
      ASSERT_EQ(p.channels, w.channels) << c.name << ": " << partFile;
      if (std::string(c.ext) != "png") {  // PNG keeps the offset, not the full size
        EXPECT_EQ(p.fullWidth, w.width) << c.name << ": " << partFile;
        EXPECT_EQ(p.fullHeight, w.height) << c.name << ": " << partFile;
      }
      int differing = 0;
      std::string first;
      for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
          for (int k = 0; k < p.channels; ++k) {
            const float pv = p.pixels[(static_cast<size_t>(y) * p.width + x) * p.channels + k];
            // Part pixel (x, y) lies at (x + X0, y + Y0) in the whole image; in the far-corner
            // TIFF case, part pixel 0,0 is read from whole pixel 120,100.
            const float wv = w.pixels[(static_cast<size_t>(y + c.y0) * w.width + x + c.x0) * w.channels + k];
            // The comparison is exact, and differing++ == 0 makes only the first mismatch build
            // the message while every mismatch is still counted.
            if (pv != wv && differing++ == 0)
              first = "pixel " + std::to_string(x + c.x0) + "," + std::to_string(y + c.y0) + " channel " + std::to_string(k) +
                      ": " + std::to_string(pv) + " vs " + std::to_string(wv);
          }
      EXPECT_EQ(differing, 0) << c.name << ": " << partFile << " differs from the whole render, first at " << first;
    }
  }
}

TEST(Region, OutsideOrMalformedIsAUsageError) {
  const std::string dir = freshDir("region_errors");
  ASSERT_EQ(shell("'" PRYN_SCENEGEN_EXE "' demo '" + dir + "' >/dev/null"), 0);
  // Each case pairs the options that are added with a piece of text that stderr must contain.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--size", "64x64", "--region", "0,0,65,10"}, "outside the 64x64 image"},
      {{"--region", "0,0,2000,10"}, "outside the 1024x"},  // the size the camera gives
      {{"--region", "10,0,10,5"}, "X0 < X1"},
      {{"--region", "-1,0,10,5"}, "0 <= X0"},
      {{"--region", "0,0,10"}, "expected X0,Y0,X1,Y1"},
      {{"--region", "0,0,10,5,"}, "expected X0,Y0,X1,Y1"},
      {{"--region", "a,0,10,5"}, "expected X0,Y0,X1,Y1"},
  };
  for (const auto& [options, says] : cases) {
    std::vector<std::string> args = {at(dir, "demo.gltf"), "-o", at(dir, "r.png"), "--camera", "Camera", "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = render(args);
    // A usage error must end the run with code 2, before anything is rendered.
    EXPECT_EQ(r.code, 2) << r.command << "\n" << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.command << ": lacks \"" << says << "\"\n" << r.err;
    // A refused window must leave no output image behind.
    EXPECT_FALSE(exists(at(dir, "r.png"))) << r.command;
  }
}

}  // namespace
}  // namespace pryn::e2e
