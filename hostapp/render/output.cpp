#include "output.h"

#include <OpenImageIO/imageio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "input_check.h"
#include "options.h"
#include "safe_output.h"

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

// One file to write: its channels, each with its stored type, gathered from the frame's buffers.
struct Planned {
  std::string path;
  std::vector<std::string> channels;
  std::vector<OIIO::TypeDesc> types;  // one per channel
  std::vector<std::pair<const std::vector<float>*, size_t>> buffers;  // buffer and its channels per pixel
  bool alpha = false;
};

std::vector<std::string> passChannels(const PassInfo& p, bool named) {
  if (p.channels == 1) return {named ? p.name : "Y"};
  if (!named) return {"R", "G", "B"};
  const std::string n = p.name;
  return {n + ".X", n + ".Y", n + ".Z"};
}

// The files of a render, in order; the buffers only when a frame is given.
std::vector<Planned> plan(const std::string& path, int32_t bits, const std::vector<Pass>& passes, const Frame* frame) {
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
  if (frame) main.buffers.push_back({&frame->rgba, 4});
  for (Pass p : passes) {
    const PassInfo& info = passInfo(p);
    const std::vector<float>* buffer = frame ? frame->pass(p) : nullptr;
    if (frame && !buffer) continue;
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
    if (buffer) target.buffers.push_back({buffer, channels});
    if (&target == &beside) files.push_back(std::move(beside));
  }
  return files;
}

// Writes one file through the set's checked stream, a strip of rows at a time: the frame's buffers
// are interleaved per strip, never as a whole copy of the image.
bool writeOne(FileSet& set, size_t index, const Planned& file, const Frame& frame, std::string& error) {
  const int32_t width = frame.width, height = frame.height;
  auto out = OIIO::ImageOutput::create(file.path);
  if (!out) {
    error = file.path + ": " + OIIO::geterror();
    return false;
  }
  if (!set.open(index, error)) return false;
  out->set_ioproxy(&set.stream(index));
  const int nc = static_cast<int>(file.channels.size());
  OIIO::ImageSpec layout(width, height, nc, file.types.front());
  // A region: its origin in the full image (EXR's data window, TIFF's position, PNG's offset) and
  // the full image's size where the format holds it.
  layout.x = frame.x;
  layout.y = frame.y;
  layout.full_width = std::max(frame.fullWidth, frame.width);
  layout.full_height = std::max(frame.fullHeight, frame.height);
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
  const auto fail = [&](const std::string& why) {
    const std::string& stream = set.stream(index).failure();
    error = file.path + ": not written (" + (stream.empty() ? why : stream) + "); any previous file of that name is left as it was";
    return false;
  };
  if (!out->open(file.path, layout)) return fail(out->geterror());
  const size_t w = static_cast<size_t>(width), n = static_cast<size_t>(nc);
  const int rows = std::clamp(static_cast<int>((size_t{32} << 20) / (w * n * sizeof(float))), 1, height);
  std::vector<float> strip(static_cast<size_t>(rows) * w * n);
  for (int y0 = 0; y0 < height; y0 += rows) {
    const int y1 = std::min(height, y0 + rows);
    const size_t first = static_cast<size_t>(y0) * w, count = static_cast<size_t>(y1 - y0) * w;
    size_t offset = 0;
    for (const auto& [buffer, channels] : file.buffers) {
      for (size_t i = 0; i < count; ++i)
        std::copy_n(buffer->data() + (first + i) * channels, channels, strip.data() + i * n + offset);
      offset += channels;
    }
    if (!out->write_scanlines(frame.y + y0, frame.y + y1, 0, OIIO::TypeDesc::FLOAT, strip.data())) return fail(out->geterror());
  }
  if (!out->close()) return fail(out->geterror());
  return set.finish(index, error);
}

// The nearest existing ancestor of a path, or empty.
fs::path existingAncestor(fs::path p) {
  std::error_code ec;
  while (!p.empty() && !fs::exists(fs::symlink_status(p, ec))) {
    if (p == p.parent_path()) return {};
    p = p.parent_path();
  }
  return p;
}

// Why a file cannot be created at `path`; empty when it can (tried: the only sure test).
std::string notWritable(const std::string& path) {
  const fs::path file(path);
  std::error_code ec;
  if (fs::is_directory(file, ec)) return path + ": is a directory";
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (!fs::is_directory(dir, ec)) {
    const fs::path found = existingAncestor(dir);
    if (!found.empty() && !fs::is_directory(found, ec))
      return path + ": " + found.string() + " is a file, not a directory";
    return path + ": directory " + dir.string() + " does not exist";
  }
  TempFile probe;
  std::string why;
  if (!probe.create(tempNameBeside((dir / file.filename()).string()), "", why))
    return path + ": cannot write into " + dir.string() + " (" + why + ")";
  return "";
}

}  // namespace

bool checkFormat(const std::string& path, int32_t bits, std::string& error) {
  const fs::path file(path);
  const FormatInfo* f = formatOf(file);
  if (!f) {
    error = "-o " + path + ": unsupported output format \"" + file.extension().string() + "\" (use .png, .tif, .tiff or .exr)";
    return false;
  }
  if (bits && std::find(f->bits.begin(), f->bits.end(), bits) == f->bits.end()) {
    error = "--bits " + std::to_string(bits) + ": " + path + " is " + f->name + ", which holds";
    for (size_t i = 0; i < f->bits.size(); ++i) error += (i ? " or " : " ") + std::to_string(f->bits[i]);
    error += "-bit channels";
    return false;
  }
  // Every file is written through a stream that checks each write; this library must take one.
  auto out = OIIO::ImageOutput::create(f->name);
  if (!out || !out->supports("ioproxy")) {
    error = path + ": this OpenImageIO cannot write " + f->name + " files through a checked stream";
    return false;
  }
  return true;
}

std::vector<std::string> outputFiles(const std::string& path, const std::vector<Pass>& passes) {
  std::vector<std::string> paths;
  for (const Planned& p : plan(path, 0, passes, nullptr)) paths.push_back(p.path);
  return paths;
}

int checkOutputs(const std::string& path, const std::vector<Pass>& passes, const std::vector<std::string>& inputs,
                 std::string& error) {
  std::vector<InputFile> known = inputsSeen();
  for (const std::string& in : inputs) {
    struct stat s;
    if (::stat(in.c_str(), &s) == 0) known.push_back({in, static_cast<uint64_t>(s.st_dev), static_cast<uint64_t>(s.st_ino)});
  }
  const std::vector<std::string> files = outputFiles(path, passes);
  for (const std::string& f : files)
    if (const InputFile* same = sameAsInput(f, known)) {
      error = (f == path ? "-o " + f : "pass file " + f) + " is the input " + same->path +
              ": writing would destroy it; choose another output name";
      return kExitUsage;
    }
  for (const std::string& f : files)
    if (std::string why = notWritable(f); !why.empty()) {
      error = why;
      return kExitOutput;
    }
  return kExitOk;
}

bool writeFrame(const std::string& path, int32_t bits, const Frame& frame, const std::vector<Pass>& passes,
                std::vector<std::string>& written, std::string& error) {
  if (!checkFormat(path, bits, error)) return false;
  const std::vector<Planned> files = plan(path, bits, passes, &frame);
  FileSet set;
  for (const Planned& p : files) set.add(p.path);
  for (size_t i = 0; i < files.size(); ++i)
    if (!writeOne(set, i, files[i], frame, error)) return false;
  if (!set.commit(error)) return false;
  for (const Planned& p : files) written.push_back(p.path);
  return true;
}

}  // namespace pryn::render
