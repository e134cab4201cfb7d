#pragma once

// Writing the rendered image through OpenImageIO, the format chosen by the file's extension: PNG
// (8 or 16 bit), TIFF (8, 16 or 32-bit float) or OpenEXR (half or float). Colour is RGBA with alpha
// from coverage. Passes go beside the image (NAME.PASS.EXT; a pass that needs floats goes beside a
// PNG as NAME.PASS.exr) or, in an OpenEXR file, into channels of the same file. Passes of positions,
// normals and directions are 32-bit floats in every format, whatever the bits of the colour.
// Colour is linear in float files and sRGB in integer ones unless the user chooses; passes are
// data, never converted. Half floats hold at most ±65504: values beyond are clamped to it, and counted.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_set.h"
#include "image_buffers.h"
#include "passes.h"

namespace pryn::render {

// Why an output name and bit depth cannot be written: an unknown extension, bits the format does
// not hold, or a format this OpenImageIO cannot write through a checked stream.
enum class FormatProblem { None, Extension, Bits, Stream };

// The problem with writing `path` with `bits` per channel (0: the format's default), `why` then
// saying it in words that start with the path.
FormatProblem formatProblem(const std::string& path, int32_t bits, std::string& why);

// True when formatProblem finds none; false with its words.
bool checkFormat(const std::string& path, int32_t bits, std::string& error);

// The files a render writes: the image first, then the pass files beside it.
std::vector<std::string> outputFiles(const std::string& path, const std::vector<Pass>& passes);

// Where an image lies: its origin in the full image, its size, and the full image's size.
struct ImageShape {
  int32_t x = 0, y = 0, width = 0, height = 0, fullWidth = 0, fullHeight = 0;
};

// The image and its pass files, band by band, so that a large image is never held whole: every
// file is opened for the whole image in the caller's FileSet, takes each band's rows as they come
// (bands in order, each as wide as the image), and is closed and flushed at finish; the set's
// commit then puts them in place with the job's other files, or nothing changes. The colour is
// encoded in `colourSpace`, or when empty as its format expects (colour.h's encodeSpace); a PNG
// says its space. The set must outlive the writer.
class ImageWriter {
 public:
  ImageWriter();
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  // `first` is a band of the image: it tells which passes the buffers hold.
  bool open(FileSet& set, const std::string& path, int32_t bits, const std::string& colourSpace,
            const std::vector<Pass>& passes, const ImageBuffers& first, const ImageShape& shape, std::string& error);
  bool write(const ImageBuffers& band, std::string& error);
  // Closes every file and flushes it to disk; a full disk may only show here.
  bool finish(std::string& error);
  // The final names of the files opened, the image first.
  const std::vector<std::string>& files() const;
  // Per file of files(): how many values of its half-float channels lay beyond ±65504, the largest
  // half, and were written as that instead of infinity.
  const std::vector<size_t>& clamped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole image at once in a set of its own, committed: on failure no file is changed and no
// temporary is left. `written` receives the final paths.
bool writeImage(const std::string& path, int32_t bits, const std::string& colourSpace, const ImageBuffers& image,
                const std::vector<Pass>& passes, std::vector<std::string>& written, std::string& error);

}  // namespace pryn::render
