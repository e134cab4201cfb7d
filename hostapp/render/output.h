#pragma once

// Writing the rendered frame through OpenImageIO, the format chosen by the file's extension: PNG
// (8 or 16 bit), TIFF (8, 16 or 32-bit float) or OpenEXR (half or float). Colour is RGBA with alpha
// from coverage. Passes go beside the image (NAME.PASS.EXT; a pass that needs floats goes beside a
// PNG as NAME.PASS.exr) or, in an OpenEXR file, into channels of the same file. Passes of positions,
// normals and directions are 32-bit floats in every format, whatever the bits of the colour.
// Colour is linear in float files and sRGB in integer ones unless the user chooses; passes are
// data, never converted.

#include <memory>
#include <string>
#include <vector>

#include "passes.h"
#include "renderer.h"

namespace pryn::render {

// A known extension and bits the format holds (0: the format's default); false with the reason.
// A bad choice of the user's: checked with the options.
bool checkFormat(const std::string& path, int32_t bits, std::string& error);

// The files a render writes: the image first, then the pass files beside it.
std::vector<std::string> outputFiles(const std::string& path, const std::vector<Pass>& passes);

// Checks, before the render, every file it will write: none is an input (scene files, their
// textures, the projected image: compared as files on disk, not as names), each goes into an
// existing directory that takes new files. Returns 0, or the exit code with the reason in error:
// 2 when an output would replace an input, 5 when a file cannot be written there.
int checkOutputs(const std::string& path, const std::vector<Pass>& passes, const std::vector<std::string>& inputs,
                 std::string& error);

// Writes every file to a temporary name in its directory, checking each write to the last byte and
// the flush to disk, then renames them all together; on failure no file is changed and no
// temporary is left. `written` receives the final paths. The colour is encoded in `colourSpace`,
// or when empty as its format expects (colour.h's encodeSpace); a PNG says its space.
bool writeFrame(const std::string& path, int32_t bits, const std::string& colourSpace, const Frame& frame,
                const std::vector<Pass>& passes, std::vector<std::string>& written, std::string& error);

// Where an image lies: its origin in the full image, its size, and the full image's size.
struct ImageShape {
  int32_t x = 0, y = 0, width = 0, height = 0, fullWidth = 0, fullHeight = 0;
};

// The same, band by band, so that a large image is never held whole: every file is opened for the
// whole image, takes each band's rows as they come (bands in order, each as wide as the image), and
// the set is renamed into place at commit, or nothing changes.
class FrameWriter {
 public:
  FrameWriter();
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // `first` is a band of the image: it tells which passes the frames hold.
  bool open(const std::string& path, int32_t bits, const std::string& colourSpace, const std::vector<Pass>& passes,
            const Frame& first, const ImageShape& shape, std::string& error);
  bool write(const Frame& band, std::string& error);
  bool commit(std::vector<std::string>& written, std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pryn::render
