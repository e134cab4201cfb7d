#include "image_writer.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>

#include "colour.h"

namespace pryn::render {

namespace fs = std::filesystem;

namespace {

enum class Format { Png, Tiff, Exr };

struct FormatInfo {
  Format format;
  const char* name;  // OpenImageIO's
  const char* extensions[2];
  std::vector<int32_t> bits;  // the first is the default
};

const std::vector<FormatInfo>& formats() {
  static const std::vector<FormatInfo> table = {
      {Format::Png, "png", {".png", nullptr}, {8, 16}},
      {Format::Tiff, "tiff", {".tif", ".tiff"}, {8, 16, 32}},
      {Format::Exr, "openexr", {".exr", nullptr}, {32, 16}},
  };
  return table;
}

const FormatInfo* formatOf(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const FormatInfo& f : formats())
    for (const char* e : f.extensions)
      if (e && ext == e) return &f;
  return nullptr;
}

OIIO::TypeDesc typeFor(Format format, int32_t bits) {
  if (bits == 8) return OIIO::TypeDesc::UINT8;
  if (bits == 16) return format == Format::Exr ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::UINT16;
  return OIIO::TypeDesc::FLOAT;
}

// One file to write: its channels, each with its stored type, gathered from the image's buffers.
struct Planned {
  std::string path;
  std::vector<std::string> channels;
  std::vector<OIIO::TypeDesc> types;  // one per channel
  std::vector<std::pair<int, size_t>> sources;  // per source: -1 the colour, else a Pass; its channels per pixel
  bool alpha = false;
  bool colour = false;  // its first four channels are the image's colour, to encode; the rest are data
};

std::vector<std::string> passChannels(const PassInfo& p, bool named) {
  if (p.channels == 1) return {named ? p.name : "Y"};
  if (!named) return {"R", "G", "B"};
  const std::string n = p.name;
  return {n + ".X", n + ".Y", n + ".Z"};
}

// The files of a render, in order; with an image, only the passes it holds.
std::vector<Planned> plan(const std::string& path, int32_t bits, const std::vector<Pass>& passes, const ImageBuffers* image) {
  const fs::path file(path);
  const FormatInfo* f = formatOf(file);
  if (!f) return {};
  if (!bits) bits = f->bits.front();
  const OIIO::TypeDesc colour = typeFor(f->format, bits);
  const std::string stem = (file.parent_path() / file.stem()).string();
  std::vector<Planned> files(1);
  Planned& main = files[0];
  main.path = path;
  main.channels = {"R", "G", "B", "A"};
  main.types.assign(4, colour);
  main.alpha = true;
  main.colour = true;
  main.sources.push_back({-1, 4});
  for (Pass p : passes) {
    const PassInfo& info = passInfo(p);
    if (image && !image->pass(p)) continue;
    const OIIO::TypeDesc type = info.floatOnly ? OIIO::TypeDesc::FLOAT : colour;
    const auto channels = static_cast<size_t>(info.channels);
    Planned beside;
    Planned& target = f->format == Format::Exr ? files[0] : beside;
    if (&target == &beside) {
      const bool toExr = info.floatOnly && f->format == Format::Png;
      beside.path = stem + "." + info.name + (toExr ? ".exr" : file.extension().string());
    }
    for (const std::string& c : passChannels(info, &target == &files[0])) {
      target.channels.push_back(c);
      target.types.push_back(type);
    }
    target.sources.push_back({static_cast<int>(p), channels});
    if (&target == &beside) files.push_back(std::move(beside));
  }
  return files;
}

// A value beyond the largest half float would be stored as infinity: it is clamped to ±65504 instead.
// Returns how many values of the strip's half channels were.
size_t clampToHalf(std::vector<float>& strip, size_t count, const std::vector<OIIO::TypeDesc>& types) {
  constexpr float kHalfMax = 65504.0f;
  const size_t n = types.size();
  size_t clamped = 0;
  for (size_t c = 0; c < n; ++c) {
    if (types[c] != OIIO::TypeDesc::HALF) continue;
    for (size_t k = 0; k < count; ++k) {
      float& v = strip[k * n + c];
      if (std::abs(v) <= kHalfMax || std::isnan(v)) continue;
      v = std::copysign(kHalfMax, v);
      ++clamped;
    }
  }
  return clamped;
}

const std::vector<float>& sourceOf(const ImageBuffers& band, int source) {
  return source < 0 ? band.rgba : *band.pass(static_cast<Pass>(source));
}

}  // namespace

FormatProblem formatProblem(const std::string& path, int32_t bits, std::string& why) {
  const fs::path file(path);
  const FormatInfo* f = formatOf(file);
  if (!f) {
    why = path + ": unsupported output format \"" + file.extension().string() + "\" (use .png, .tif, .tiff or .exr)";
    return FormatProblem::Extension;
  }
  if (bits && std::find(f->bits.begin(), f->bits.end(), bits) == f->bits.end()) {
    why = path + " is " + f->name + ", which holds";
    for (size_t i = 0; i < f->bits.size(); ++i) why += (i ? " or " : " ") + std::to_string(f->bits[i]);
    why += "-bit channels";
    return FormatProblem::Bits;
  }
  // Every file is written through a stream that checks each write; this library must take one.
  auto out = OIIO::ImageOutput::create(f->name);
  if (!out || !out->supports("ioproxy")) {
    why = path + ": this OpenImageIO cannot write " + f->name + " files through a checked stream";
    return FormatProblem::Stream;
  }
  return FormatProblem::None;
}

bool checkFormat(const std::string& path, int32_t bits, std::string& error) {
  return formatProblem(path, bits, error) == FormatProblem::None;
}

std::vector<std::string> outputFiles(const std::string& path, const std::vector<Pass>& passes) {
  std::vector<std::string> paths;
  for (const Planned& p : plan(path, 0, passes, nullptr)) paths.push_back(p.path);
  return paths;
}

struct ImageWriter::Impl {
  std::vector<Planned> files;
  std::vector<std::string> paths;  // the files' final names
  FileSet* set = nullptr;
  std::vector<size_t> entries;          // per file: its index in the set
  std::vector<CheckedStream*> streams;  // per file opened: its stream, reached without the set
  std::vector<std::unique_ptr<OIIO::ImageOutput>> outs;
  std::vector<std::string> spaces;  // per file: the space its colour is encoded in
  std::vector<size_t> clamped;      // per file: the values clamped to the half-float range
  std::vector<bool> halves;         // per file: whether it has a half channel
  ImageShape shape;
  int32_t nextRow = 0;  // of the image, from its first
  std::string error;    // the first failure, which every later call repeats

  bool fail(size_t i, const std::string& why) {
    const std::string stream = i < streams.size() ? streams[i]->failure() : "";
    error = files[i].path + ": not written (" + (stream.empty() ? why : stream) + "); any previous file of that name is left as it was";
    return false;
  }
};

ImageWriter::ImageWriter() : impl_(std::make_unique<Impl>()) {}
ImageWriter::~ImageWriter() = default;

const std::vector<std::string>& ImageWriter::files() const { return impl_->paths; }

const std::vector<size_t>& ImageWriter::clamped() const { return impl_->clamped; }

bool ImageWriter::open(FileSet& set, const std::string& path, int32_t bits, const std::string& colourSpace,
                       const std::vector<Pass>& passes, const ImageBuffers& first, const ImageShape& shape,
                       std::string& error) {
  Impl& w = *impl_;
  if (!checkFormat(path, bits, error)) return (w.error = error), false;
  w.files = plan(path, bits, passes, &first);
  w.shape = shape;
  w.set = &set;
  for (const Planned& p : w.files) {
    w.paths.push_back(p.path);
    w.entries.push_back(set.add(p.path));
    w.clamped.push_back(0);
    w.halves.push_back(std::find(p.types.begin(), p.types.end(), OIIO::TypeDesc::HALF) != p.types.end());
  }
  for (size_t i = 0; i < w.files.size(); ++i) {
    const Planned& file = w.files[i];
    auto out = OIIO::ImageOutput::create(file.path);
    if (!out) {
      error = file.path + ": " + OIIO::geterror();
      return (w.error = error), false;
    }
    if (!set.open(w.entries[i], error)) return (w.error = error), false;
    w.streams.push_back(&set.stream(w.entries[i]));
    out->set_ioproxy(w.streams.back());
    OIIO::ImageSpec layout(shape.width, shape.height, static_cast<int>(file.channels.size()), file.types.front());
    // A region: its origin in the full image (EXR's data window, TIFF's position, PNG's offset) and
    // the full image's size where the format holds it.
    layout.x = shape.x;
    layout.y = shape.y;
    layout.full_width = std::max(shape.fullWidth, shape.width);
    layout.full_height = std::max(shape.fullHeight, shape.height);
    // TIFF and OpenEXR would stamp the clock's time: an empty date keeps the same render's files identical.
    layout.attribute("DateTime", "");
    if (formatOf(file.path)->format == Format::Png) {
      // zlib's level 1 on rows filtered by the row above: measured on 2048² bakes, 40 to 60% less
      // encoding time than the defaults (level 6, a filter chosen per row), for files a third larger.
      layout.attribute("png:compressionLevel", 1);
      layout.attribute("png:filter", 0x20);  // PNG_FILTER_UP
    }
    layout.channelnames = file.channels;
    layout.alpha_channel = file.alpha ? 3 : -1;
    if (std::any_of(file.types.begin(), file.types.end(), [&](OIIO::TypeDesc t) { return t != file.types.front(); }))
      layout.channelformats = file.types;
    // Colour in the space its format expects, integers with straight alpha (which the writer must not
    // divide again); a pass file is data, said to be linear so that it reads back as written.
    const bool integer = !file.types.front().is_floating_point();
    w.spaces.push_back(file.colour ? encodeSpace(colourSpace, integer) : "linear");
    // TIFF's one statement (EXIF's sRGB) goes in a directory that OpenImageIO 2.4 writes broken through
    // a stream; a TIFF that says nothing is read as our defaults write it.
    if (formatOf(file.path)->format != Format::Tiff) layout.attribute("oiio:ColorSpace", w.spaces.back());
    if (file.colour && integer) layout.attribute("oiio:UnassociatedAlpha", 1);
    if (!out->open(file.path, layout)) {
      w.fail(i, out->geterror());
      error = w.error;
      return false;
    }
    w.outs.push_back(std::move(out));
  }
  return true;
}

// Each file gets the band's rows a strip at a time: the band's buffers are interleaved per strip,
// never as a whole copy.
bool ImageWriter::write(const ImageBuffers& band, std::string& error) {
  Impl& w = *impl_;
  if (!w.error.empty()) return (error = w.error), false;
  const size_t width = static_cast<size_t>(band.width);
  for (size_t i = 0; i < w.files.size(); ++i) {
    const Planned& file = w.files[i];
    const size_t n = file.channels.size();
    const int32_t rows = std::clamp(static_cast<int32_t>((size_t{32} << 20) / (width * n * sizeof(float))), 1, band.height);
    std::vector<float> strip(static_cast<size_t>(rows) * width * n);
    for (int32_t y0 = 0; y0 < band.height; y0 += rows) {
      const int32_t y1 = std::min(band.height, y0 + rows);
      const size_t first = static_cast<size_t>(y0) * width, count = static_cast<size_t>(y1 - y0) * width;
      size_t offset = 0;
      for (const auto& [source, channels] : file.sources) {
        const std::vector<float>& buffer = sourceOf(band, source);
        for (size_t k = 0; k < count; ++k)
          std::copy_n(buffer.data() + (first + k) * channels, channels, strip.data() + k * n + offset);
        offset += channels;
      }
      std::string why;
      const bool integer = !file.types.front().is_floating_point();
      if (file.colour && !encodeFromLinear(strip.data(), count, static_cast<int>(n), w.spaces[i], integer, why)) {
        w.fail(i, why);
        return (error = w.error), false;
      }
      if (w.halves[i]) w.clamped[i] += clampToHalf(strip, count, file.types);
      if (!w.outs[i]->write_scanlines(band.y + y0, band.y + y1, 0, OIIO::TypeDesc::FLOAT, strip.data())) {
        w.fail(i, w.outs[i]->geterror());
        return (error = w.error), false;
      }
    }
  }
  w.nextRow += band.height;
  return true;
}

bool ImageWriter::finish(std::string& error) {
  Impl& w = *impl_;
  if (!w.error.empty()) return (error = w.error), false;
  if (!w.set) return (error = "no image was opened"), false;
  for (size_t i = 0; i < w.files.size(); ++i) {
    if (!w.outs[i]->close()) {
      w.fail(i, w.outs[i]->geterror());
      return (error = w.error), false;
    }
    if (!w.set->finish(w.entries[i], error)) return (w.error = error), false;
  }
  return true;
}

bool writeImage(const std::string& path, int32_t bits, const std::string& colourSpace, const ImageBuffers& image,
                const std::vector<Pass>& passes, std::vector<std::string>& written, std::string& error) {
  FileSet set;
  ImageWriter writer;
  const ImageShape shape{image.x, image.y, image.width, image.height, image.fullWidth, image.fullHeight};
  if (!writer.open(set, path, bits, colourSpace, passes, image, shape, error) || !writer.write(image, error) ||
      !writer.finish(error) || !set.commit(error))
    return false;
  written.insert(written.end(), writer.files().begin(), writer.files().end());
  return true;
}

}  // namespace pryn::render
