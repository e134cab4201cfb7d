#include "output.h"

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace pryn::render {

namespace fs = std::filesystem;

namespace {

enum class Format { Png, Tiff, Exr };

struct FormatInfo {
  Format format;
  const char* extensions[2];
  std::vector<int32_t> bits;  // the first is the default
};

const std::vector<FormatInfo>& formats() {
  static const std::vector<FormatInfo> table = {
      {Format::Png, {".png", nullptr}, {8, 16}},
      {Format::Tiff, {".tif", ".tiff"}, {8, 16, 32}},
      {Format::Exr, {".exr", nullptr}, {32, 16}},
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

// One file to write: interleaved float pixels and their channel names.
struct Planned {
  fs::path final, temp;
  std::vector<std::string> channels;
  std::vector<float> pixels;      // interleaved here, or empty when `source` already is
  const float* source = nullptr;  // the pixels to write
  OIIO::TypeDesc type;
  bool alpha = false;
};

fs::path tempBeside(const fs::path& final) {
  static std::atomic<int> counter{0};
  std::string name = ".";
  name += final.filename().string();
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
  name += ".tmp";
  name += std::to_string(getpid());
  name += '-';
  name += std::to_string(counter++);
  return final.parent_path() / name;
}

// Interleaves buffers of 1 or 3 channels, pixel by pixel, after the colour when there is one.
void interleave(Planned& file, size_t pixels, const std::vector<const std::vector<float>*>& buffers,
                const std::vector<size_t>& channels) {
  if (buffers.size() == 1) {  // already interleaved: written without a copy
    file.source = buffers[0]->data();
    return;
  }
  size_t total = 0;
  for (size_t c : channels) total += c;
  file.pixels.resize(pixels * total);
  for (size_t i = 0; i < pixels; ++i) {
    size_t o = i * total;
    for (size_t b = 0; b < buffers.size(); ++b)
      for (size_t k = 0; k < channels[b]; ++k) file.pixels[o++] = (*buffers[b])[i * channels[b] + k];
  }
  file.source = file.pixels.data();
}

bool writeOne(Planned& file, const Frame& frame, std::string& error) {
  auto out = OIIO::ImageOutput::create(file.final.string());
  if (!out) {
    error = file.final.string() + ": " + OIIO::geterror();
    return false;
  }
  OIIO::ImageSpec layout(frame.width, frame.height, static_cast<int>(file.channels.size()), file.type);
  // A region: its origin in the full image (EXR's data window, TIFF's position, PNG's offset) and
  // the full image's size where the format holds it.
  layout.x = frame.x;
  layout.y = frame.y;
  layout.full_width = std::max(frame.fullWidth, frame.width);
  layout.full_height = std::max(frame.fullHeight, frame.height);
  layout.channelnames = file.channels;
  layout.alpha_channel = file.alpha ? 3 : -1;
  // TIFF and OpenEXR would stamp the clock's time: an empty date keeps the same render's files identical.
  layout.attribute("DateTime", "");
  if (!out->open(file.temp.string(), layout) || !out->write_image(OIIO::TypeDesc::FLOAT, file.source) ||
      !out->close()) {
    error = file.final.string() + ": " + out->geterror();
    return false;
  }
  return true;
}

// A pass written beside the image: NAME.PASS.EXT, or NAME.PASS.exr for floats beside a PNG.
fs::path besideName(const fs::path& file, Format format, const PassInfo& info) {
  const bool toExr = info.floatOnly && format == Format::Png;
  const fs::path stem = file.parent_path() / file.stem();
  return fs::path(stem.string() + "." + info.name + (toExr ? ".exr" : file.extension().string()));
}

std::vector<std::string> passChannels(const PassInfo& p) {
  if (p.channels == 1) return {p.name};
  const std::string n = p.name;
  return {n + ".X", n + ".Y", n + ".Z"};
}

}  // namespace

bool checkOutput(const std::string& path, int32_t bits, std::string& error) {
  const fs::path file(path);
  const FormatInfo* f = formatOf(file);
  if (!f) {
    error = path + ": unsupported output format \"" + file.extension().string() + "\" (use .png, .tif, .tiff or .exr)";
    return false;
  }
  if (bits && std::find(f->bits.begin(), f->bits.end(), bits) == f->bits.end()) {
    error = path + ": this format does not hold " + std::to_string(bits) + "-bit channels (it takes";
    for (int32_t b : f->bits) {
      error += ' ';
      error += std::to_string(b);
    }
    error += ")";
    return false;
  }
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    error = path + ": is a directory";
    return false;
  }
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (!fs::is_directory(dir, ec)) {
    error = path + ": directory " + dir.string() + " does not exist";
    return false;
  }
  // The only sure test of a directory's writability is to create a file in it.
  const fs::path probe = tempBeside(dir / file.filename());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    error = path + ": cannot write into " + dir.string() + " (" + std::strerror(errno) + ")";
    return false;
  }
  ::close(fd);
  fs::remove(probe, ec);
  return true;
}

std::vector<std::string> outputFiles(const std::string& path, const std::vector<Pass>& passes) {
  const fs::path file(path);
  const FormatInfo* f = formatOf(file);
  if (!f) return {};
  std::vector<std::string> files = {path};
  if (f->format != Format::Exr)
    for (Pass p : passes) files.push_back(besideName(file, f->format, passInfo(p)).string());
  return files;
}

bool writeFrame(const std::string& path, int32_t bits, const Frame& frame, const std::vector<Pass>& passes,
                std::vector<std::string>& written, std::string& error) {
  const fs::path file(path);
  const FormatInfo* f = formatOf(file);
  if (!f) return checkOutput(path, bits, error);
  if (!bits) bits = f->bits.front();
  const size_t pixels = static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height);

  // The colour file is planned apart and put first at the end: the passes' push_back would move it.
  Planned main;
  main.final = file;
  main.type = typeFor(f->format, bits);
  main.channels = {"R", "G", "B", "A"};
  main.alpha = true;
  std::vector<Planned> plan;
  std::vector<const std::vector<float>*> mainBuffers = {&frame.rgba};
  std::vector<size_t> mainChannels = {4};
  for (Pass p : passes) {
    const PassInfo& info = passInfo(p);
    const std::vector<float>* buffer = frame.pass(p);
    if (!buffer) continue;
    if (f->format == Format::Exr) {
      for (const std::string& c : passChannels(info)) main.channels.push_back(c);
      mainBuffers.push_back(buffer);
      mainChannels.push_back(static_cast<size_t>(info.channels));
      continue;
    }
    Planned beside;
    beside.final = besideName(file, f->format, info);
    beside.type = info.floatOnly ? OIIO::TypeDesc::FLOAT : main.type;
    beside.channels = info.channels == 1 ? std::vector<std::string>{"Y"} : std::vector<std::string>{"R", "G", "B"};
    interleave(beside, pixels, {buffer}, {static_cast<size_t>(info.channels)});
    plan.push_back(std::move(beside));
  }
  interleave(main, pixels, mainBuffers, mainChannels);
  plan.insert(plan.begin(), std::move(main));

  const auto removeTemps = [&] {
    std::error_code ec;
    for (const Planned& p : plan) fs::remove(p.temp, ec);
  };
  for (Planned& p : plan) {
    p.temp = tempBeside(p.final);
    if (!writeOne(p, frame, error)) {
      removeTemps();
      return false;
    }
  }
  for (const Planned& p : plan) {
    std::error_code ec;
    fs::rename(p.temp, p.final, ec);
    if (ec) {
      error = p.final.string() + ": cannot be written (" + ec.message() + ")";
      removeTemps();
      return false;
    }
    written.push_back(p.final.string());
  }
  return true;
}

}  // namespace pryn::render
