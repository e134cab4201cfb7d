#include "job.h"

#include <tbb/global_control.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "batch.h"
#include "budget.h"
#include "exit_codes.h"
#include "file_set.h"
#include "host.h"
#include "image_writer.h"
#include "listing.h"
#include "model_export.h"
#include "plan.h"
#include "progress.h"
#include "scene_query.h"
#include "tile_render.h"
#include "udim.h"
#include "uv_tiles.h"

namespace pryn::render {

void Console::flush(bool show) {
  host::Host& h = host::Host::instance();
  const auto entries = h.console();
  for (; printed_ < entries.size(); ++printed_)
    if (show) std::fprintf(stderr, "%s\n", entries[printed_].c_str());
  const auto messages = h.messages();
  for (; messages_ < messages.size(); ++messages_) say("host: " + messages[messages_]);
}

LoadedScene& Shared::sceneFor(const std::vector<std::string>& paths, const std::string& textureSpace) {
  if (!loaded || loaded->paths != paths || loaded->textureSpace != textureSpace || loaded->stale) {
    loaded.reset();  // before the next import: one scene in memory at a time
    loaded = std::make_unique<LoadedScene>();
    loaded->paths = paths;
    loaded->textureSpace = textureSpace;
  }
  return *loaded;
}

namespace {

int fail(int code, const std::string& message) {
  say(message);
  return code;
}

class Stopwatch {
 public:
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return s;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Seconds per stage, for the summary line.
struct StageTimes {
  double load = 0, import = 0, prepare = 0, render = 0, write = 0;
};

std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  return text;
}

std::string defaultModule() {
  std::error_code ec;
#ifdef PRYN_DEFAULT_MODULE
  if (std::filesystem::exists(PRYN_DEFAULT_MODULE, ec)) return PRYN_DEFAULT_MODULE;
#endif
  // An installed layout: the module beside the program.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "pryn.so").string();
}

// Everything one job holds beside what it shares; what it resolves goes into its plan.
struct Job {
  Job(const Settings& settings, Shared& s) : opt(settings), shared(s), loaded(s.sceneFor(settings.scenes, settings.inputColourSpace)) {}

  const Settings& opt;
  Shared& shared;
  LoadedScene& loaded;
  std::string files;                // the scene files, for messages
  std::vector<Image> photos;        // one per view; empty for a view of the scene's materials
  std::vector<std::string> inputs;  // every file the job reads: no output may replace one
  bool notes = false;               // stage notes on a terminal
};

// ---- Stages; each returns an exit code, kExitOk to go on.

int loadModule(Job& job) {
  std::string error;
  const std::string path = job.opt.module.empty() ? defaultModule() : job.opt.module;
  Shared& s = job.shared;
  if (s.module.loaded())  // by an earlier job; a batch loads one module
    return path == s.modulePath ? kExitOk : fail(kExitUsage, path + ": one module per run, and " + s.modulePath + " is loaded");
  s.modulePath = path;
  const bool started = s.module.load(s.modulePath, error) && s.module.start(error);
  s.console.flush(!job.opt.quiet);  // the start banner
  if (!started) s.module.unload();  // the next job tries again, and tells the same
  return started ? kExitOk : fail(kExitModule, "module not started: " + error);
}

int importScene(Job& job) {
  std::string error;
  for (const std::string& s : job.opt.scenes) job.files += (job.files.empty() ? "" : ", ") + s;
  LoadedScene& l = job.loaded;
  if (!l.imported) {  // else an earlier job imported these files
    l.stale = true;
    if (!importScenes(job.opt.scenes, l.scene, error, {.textureSpace = job.opt.inputColourSpace, .confine = job.opt.confine}))
      return fail(kExitScene, error);
    l.imported = true;
    l.stale = false;
    for (const std::string& w : l.scene.warnings) say("warning: " + w);
  }
  // An earlier job's import may have read files outside this job's folders.
  if (!namedFilesInside(l.scene, job.opt.confine, error)) return fail(kExitScene, job.files + ": " + error);
  job.inputs = l.scene.inputFiles;
  return kExitOk;
}

// The views' cameras and photos, the bake's object and the UV map its lens unwraps.
int findViews(Job& job, Plan& plan) {
  std::string error;
  const ImportedScene& scene = job.loaded.scene;
  for (const ViewSpec& view : job.opt.views) {
    job.photos.emplace_back();
    if (!view.photo.empty() && !readImage(view.photo, job.photos.back(), error, job.opt.inputColourSpace))
      return fail(kExitScene, "the photo of camera \"" + view.camera + "\": " + error);
    if (!view.photo.empty()) job.inputs.push_back(view.photo);
    if (const int64_t masked = job.photos.back().nonFinite)
      say("warning: " + view.photo + ": " + std::to_string(masked) + " pixels are not finite (NaN or infinite); they count as transparent");
    host::Object* camera = findObject(scene, view.camera, C4D_OBJECT_CAMERA, job.files, error);
    if (!camera) return fail(kExitScene, error);
    if (const CameraFault fault = cameraFault(scene, *camera); fault.kind != CameraFault::Kind::None)
      return fail(kExitScene, job.files + ": camera \"" + camera->name + "\" cannot be used: " + cameraFaultWords(fault));
    plan.views.push_back({camera, nullptr});
  }
  for (size_t v = 0; v < plan.views.size(); ++v)
    if (job.photos[v].width > 0) plan.views[v].photo = &job.photos[v];
  if (job.opt.object.empty()) return kExitOk;
  if (!(plan.object = findObject(scene, job.opt.object, C4D_OBJECT_POLYGON, job.files, error))) return fail(kExitScene, error);
  if (const NonFinite n = nonFinite(scene, *plan.object); n.any())
    return fail(kExitScene, job.files + ": object \"" + plan.object->name + "\" has data that is not finite (NaN or infinite): " +
                                nonFiniteWords(n) + "; it cannot be baked");
  int32_t map = 0;
  if (!job.opt.uv.empty()) {
    map = findUvMap(scene, *plan.object, job.opt.uv, error);
    if (map < 0) return fail(kExitScene, job.files + ": " + error);
  }
  // The lens unwraps the object's UVW tag: the host puts the chosen map there while it renders.
  const auto* tag = plan.object->tagAs<host::UVWTag>(C4D_TAG_UVW);
  plan.udim = job.opt.udim;
  if (tag && (map > 0 || plan.udim))
    plan.uvMap = map > 0 ? scene.polygons.at(plan.object).uvMaps[static_cast<size_t>(map)].uvw : tag->entries;
  return kExitOk;
}

// The UVs the lens unwraps: the chosen map, else the object's UVW tag.
const std::vector<UVWStruct>* unwrappedUvs(const Plan& plan) {
  if (!plan.uvMap.empty()) return &plan.uvMap;
  const auto* tag = plan.object->tagAs<host::UVWTag>(C4D_TAG_UVW);
  return tag ? &tag->entries : nullptr;
}

// What a UDIM bake leaves out or writes where other tools may not look.
void warnUdim(const Plan& plan, const UvTileAreas& a) {
  const std::string object = "\"" + plan.object->name + "\"";
  std::string high;
  for (const UdimTile& tile : plan.tiles) {
    if (tile.number <= 1100) continue;
    if (!high.empty()) high += ' ';
    high += std::to_string(tile.number);
  }
  if (!high.empty())
    say("warning: the UVs of " + object + " reach UDIM tiles above 1100 (" + high +
        "): they are written, but many tools read tiles 1001 to 1100 only");
  if (a.total > 0 && a.outsideUdim > 1e-9 * a.total) {
    char share[32];
    std::snprintf(share, sizeof share, "%.1f%%", 100 * a.outsideUdim / a.total);
    say(std::string("warning: ") + share + " of the UV area of " + object +
        " lies outside the UDIM range (left of u = 0, right of u = 10 or below the row of tile 1001) and is not baked");
  }
  if (a.spanningTriangles > 0)
    say("warning: " + spreadTriangles(a) + " in the UVs of " + object +
        ": they are baked only into the tiles other triangles touch");
}

// The UDIM tiles and their files, each checked before any work: none may replace an input, each must
// be writable.
int planOutputs(Job& job, Plan& plan) {
  plan.tiles = {{1001, job.opt.output}};
  if (plan.udim) {
    plan.tiles.clear();
    const UvTileAreas areas = uvTileAreas(plan.object->polygons(), plan.uvMap);
    for (int32_t number : udimTiles(plan.object->polygons(), plan.uvMap)) plan.tiles.push_back({number, tilePath(job.opt.output, number)});
    if (plan.tiles.empty()) {
      std::string why = job.files + ": the UVs of \"" + plan.object->name + "\" lie in no UDIM tile";
      if (areas.spanningTriangles > 0) why += " that can be measured: " + spreadTriangles(areas);
      return fail(kExitScene, why);
    }
    warnUdim(plan, areas);
  }
  for (const UdimTile& tile : plan.tiles) {
    std::vector<std::string> files = outputFiles(tile.output, job.opt.passes);
    if (!job.opt.exportModel.empty()) files.push_back(job.opt.exportModel);
    const OutputProblem problem = checkOutputs(files, job.inputs);
    if (problem.kind == OutputProblem::IsInput) {
      const std::string role = problem.file == tile.output          ? "-o " + problem.file
                               : problem.file == job.opt.exportModel ? "--export-model " + problem.file
                                                                     : "pass file " + problem.file;
      return fail(kExitUsage, role + " is the input " + problem.input + ": writing would destroy it; choose another output name");
    }
    if (problem.kind == OutputProblem::NotWritable) return fail(kExitOutput, problem.file + ": " + problem.why);
  }
  return kExitOk;
}

// The record that lets a later batch skip the job, once every file is committed; without it the job
// only runs again.
void recordJob(const Job& job, const Plan& plan, const std::string& fingerprint) {
  JobRecord record{fingerprint, job.inputs, {}};
  for (const UdimTile& tile : plan.tiles)
    for (const std::string& file : outputFiles(tile.output, job.opt.passes)) record.written.push_back(file);
  if (!job.opt.exportModel.empty()) record.written.push_back(job.opt.exportModel);
  std::string error;
  if (!writeFingerprint(job.opt, record, error)) say("warning: " + error + "; a batch will render this job again");
}

// What the user would otherwise not see: UV area the lens cannot bake (it maps the unit square
// only) and a photo whose shape is not the camera's.
void warnBeforeRender(const Job& job, const Plan& plan) {
  const ImportedScene& scene = job.loaded.scene;
  if (plan.object && !plan.udim)
    if (const std::vector<UVWStruct>* uvs = unwrappedUvs(plan)) {
      const UvTileAreas a = uvTileAreas(plan.object->polygons(), *uvs);
      const double outside = a.total - a.inUnitSquare();
      if (a.total > 0 && outside > 1e-9 * a.total) {
        std::string tiles;
        for (const auto& [tile, area] : a.tiles) {
          if (tile == 1001) continue;
          if (!tiles.empty()) tiles += ' ';
          tiles += std::to_string(tile);
        }
        if (a.outsideUdim > 0) tiles += tiles.empty() ? "outside the UDIM range" : " and outside the UDIM range";
        if (a.spanningTriangles > 0) {
          if (!tiles.empty()) tiles += " and ";
          tiles += spreadTriangles(a);
        }
        char share[32];
        std::snprintf(share, sizeof share, "%.1f%%", 100 * outside / a.total);
        say(std::string("warning: ") + share + " of the UV area of \"" + plan.object->name +
            "\" lies outside the unit square (tiles " + tiles + "); only tile 1001 is baked");
      }
    }
  for (const View& view : plan.views) {
    const double aspect = fieldOfView(scene, *view.camera).aspect;
    if (!view.photo || aspect <= 0) continue;
    const double photo = static_cast<double>(view.photo->width) / view.photo->height;
    if (std::abs(photo / aspect - 1) > 1e-3) {
      char text[200];
      std::snprintf(text, sizeof text, "warning: %s is %dx%d (aspect %.4f) but the camera's aspect is %.4f; ",
                    ("the photo of camera \"" + view.camera->name + "\"").c_str(), view.photo->width, view.photo->height,
                    photo, aspect);
      say(text + std::string("the photo is projected with the camera's fixed angle and its own shape"));
    }
  }
}

// The size, the window, the bands and the memory they take.
int planImage(Job& job, Plan& plan) {
  const Settings& opt = job.opt;
  const bool bake = plan.object != nullptr;
  const double aspect = fieldOfView(job.loaded.scene, *plan.views.front().camera).aspect;
  warnBeforeRender(job, plan);
  const ChosenSize size = chooseSize(aspect, bake, opt.width, opt.height);
  if (!size.fits) {
    char text[160];
    std::snprintf(text, sizeof text, "the camera's aspect %g gives an image of 1024x%.0f pixels", aspect, size.derivedHeight);
    return fail(kExitUsage, opt.camera + ": " + text +
                                ", beyond the limits of --size (1 to 65536 pixels a side, at most 268435456 pixels in all); give --size");
  }
  plan.width = size.width;
  plan.height = size.height;
  plan.samples = opt.samples;
  plan.passes = opt.passes;
  plan.margin = opt.margin;
  plan.maskOcclusion = opt.maskOcclusion;
  plan.falloff = opt.falloff;
  plan.blend = {opt.blend, opt.blendPower};
  plan.fillUnseen = opt.fillUnseen;
  if (!regionInside(opt.region, plan.width, plan.height)) return fail(kExitUsage, regionOutside(opt.region, plan.width, plan.height));
  plan.image = opt.region.whole() ? Region{0, 0, plan.width, plan.height} : opt.region;
  const int32_t width = plan.image.x1 - plan.image.x0, rows = plan.image.y1 - plan.image.y0;
  const PixelCost cost{bake, opt.passes, opt.views.size(), opt.margin};
  plan.bandRows = bandRows(cost, opt.fillUnseen || !opt.exportModel.empty(), opt.bandRows, opt.maxMemory, width, rows);
  // Several bands: one is written while the next renders.
  const Region first = renderWindow({plan.image.x0, plan.image.y0, plan.image.x1, plan.image.y0 + plan.bandRows}, plan.margin,
                                    plan.width, plan.height);
  const int64_t held = static_cast<int64_t>(first.x1 - first.x0) * (first.y1 - first.y0) * (plan.bandRows < rows ? 2 : 1);
  const MemoryEstimate memory = estimateMemory(cost, held, opt.maxMemory);
  if (memory.exceeds == MemoryEstimate::Limit::None) return kExitOk;
  const std::string limit = memory.exceeds == MemoryEstimate::Limit::Available ? gigabytes(memory.limit) + " of memory is available"
                                                                                : "--max-memory is " + gigabytes(memory.limit);
  return fail(kExitUsage, "a " + std::to_string(plan.width) + "x" + std::to_string(plan.height) +
                              " render with these passes needs about " + gigabytes(memory.needed) + " (" +
                              std::to_string(memory.bytesPerPixel) + " bytes per pixel) besides the " + gigabytes(memory.held) +
                              " the scene holds, and " + limit + "; choose a smaller --size or fewer --passes");
}

// Two processes never write the same files at once: the second stops before any work, as a farm
// must not hang on a lock.
int lockOutputs(const Job& job, OutputLock& lock) {
  std::string why;
  switch (lock.take(job.opt.output, why)) {
    case OutputLock::State::Held:
      return kExitOk;
    case OutputLock::State::Busy:
      return fail(kExitOutput, job.opt.output + ": another pryn-render is writing it (it holds the lock " +
                                   lock.path() + "); nothing was changed");
    case OutputLock::State::Failed:
      break;
  }
  return fail(kExitOutput, job.opt.output + ": cannot lock " + lock.path() + " (" + why + ")");
}

// The failure of a tile's opening or render, in the user's words.
int tileFailed(const Job& job, const Plan& plan, const TileFailure& f) {
  const std::string& module = job.shared.modulePath;
  switch (f.kind) {
    case TileFailure::Kind::Build:
      return fail(kExitInternal, "ray tracing structure not built: " + f.error);
    case TileFailure::Kind::Sink:
      return fail(kExitOutput, f.error);
    case TileFailure::Kind::Lens:
      break;
    case TileFailure::Kind::None:
      return kExitOk;
  }
  switch (f.lens) {
    case LensSession::State::NotRegistered:
      return fail(kExitModule, module + ": the module registered no projection lens (plug-in " +
                                   std::to_string(LensSession::kPluginId) + ")");
    case LensSession::State::NotALens:
      return fail(kExitModule, module + ": the projection lens does not declare itself a lens");
    case LensSession::State::Refused:
    case LensSession::State::Open:
      break;
  }
  if (!plan.object->tag(C4D_TAG_UVW))
    return fail(kExitScene, job.files + ": object \"" + plan.object->name + "\" has no UV coordinates; the lens cannot unwrap it");
  return fail(kExitScene, "the projection lens refused to render \"" + plan.object->name + "\" (result " + std::to_string(f.result) + ")");
}

// The image writer as the bands' sink.
class WriterSink : public BandSink {
 public:
  WriterSink(ImageWriter& writer, FileSet& files, const Settings& opt, const Plan& plan, const UdimTile& tile)
      : writer_(writer), files_(files), opt_(opt), plan_(plan), tile_(tile) {}
  bool open(const ImageBuffers& first, std::string& error) override {
    const Region& r = plan_.image;
    const ImageShape shape{r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, plan_.width, plan_.height};
    return writer_.open(files_, tile_.output, opt_.bits, opt_.outputColourSpace, opt_.passes, first, shape, error);
  }
  bool write(const ImageBuffers& band, std::string& error) override { return writer_.write(band, error); }

 private:
  ImageWriter& writer_;
  FileSet& files_;
  const Settings& opt_;
  const Plan& plan_;
  const UdimTile& tile_;
};

// Values a 16-bit OpenEXR cannot hold were clamped to the largest half float instead of infinity.
void warnClamped(const ImageWriter& writer) {
  for (size_t i = 0; i < writer.files().size(); ++i)
    if (const size_t n = writer.clamped()[i])
      say("warning: " + writer.files()[i] + ": " + std::to_string(n) +
          " values lay beyond the half-float range and were clamped to 65504 or -65504; --bits 32 keeps them");
}

// What a tile's summary lines say, printed once the job's files are in place.
struct TileSummary {
  std::string output;
  int32_t width = 0, height = 0, samples = 0;
  RenderStats stats;
  StageTimes times;
  std::vector<std::string> passes;  // the pass files beside the image
  size_t skipped = 0;               // polygons left out of the model
};

// One UDIM tile: opened, rendered band by band, and its files (image, passes, model) written into the
// job's set, which puts them in place with the other tiles' once every tile is done.
int renderTile(Job& job, const Plan& plan, const UdimTile& tile, FileSet& files, StageTimes& times, Stopwatch& clock,
               TileSummary& summary) {
  LoadedScene& loaded = job.loaded;
  TileRender render(plan, tile, loaded.scene, loaded.tracer);
  TileFailure failure;
  if (!loaded.built) loaded.stale = true;
  const bool opened = render.open(!loaded.built, failure);
  job.shared.console.flush(true);
  if (failure.kind != TileFailure::Kind::Build) loaded.built = true, loaded.stale = false;
  if (!opened) return tileFailed(job, plan, failure);
  times.prepare += clock.lap();  // the ray tracing structure and the lenses: preparation

  ProgressBar bar(!job.opt.quiet && isatty(STDERR_FILENO),
                  static_cast<int64_t>(plan.width) * plan.height * static_cast<int64_t>(plan.views.size()));
  ImageWriter writer;
  WriterSink sink(writer, files, job.opt, plan, tile);
  ImageBuffers last;
  RenderStats stats;
  double waited = 0;
  if (!render.render(sink, &bar, last, stats, waited, failure)) return tileFailed(job, plan, failure);
  render.closeLenses();
  job.shared.console.flush(true);
  times.render = clock.lap() - waited;  // this tile's, as its summary line says
  times.write = waited;
  if (plan.object && stats.covered == 0)
    say("warning: no sample got a lens ray: the UVs of \"" + plan.object->name + "\" cover no pixel of the unit square");

  std::string error;
  stageNote(job.notes, "writing " + tile.output);
  if (!writer.finish(error)) return fail(kExitOutput, error);
  warnClamped(writer);
  size_t skipped = 0;
  if (!job.opt.exportModel.empty() && !writeModelGlb(files, job.opt.exportModel, *render.mesh(), last, skipped, error))
    return fail(kExitOutput, error);
  times.write += clock.lap();
  summary = {tile.output, plan.width, plan.height, plan.samples, stats, times, {}, skipped};
  summary.passes.assign(writer.files().begin() + 1, writer.files().end());
  return kExitOk;
}

void printSummary(const Job& job, const TileSummary& s) {
  if (s.skipped) say("note: polygons left out of the model (points or UVs not finite): " + std::to_string(s.skipped));
  const StageTimes& t = s.times;
  std::printf("pryn-render: %s %dx%d, %d spp: %llu samples, %llu rays, %.2f Mrays/s | load %.3f s, import %.3f s, "
              "prepare %.3f s, render %.3f s, write %.3f s\n",
              s.output.c_str(), s.width, s.height, s.samples, static_cast<unsigned long long>(s.stats.samples),
              static_cast<unsigned long long>(s.stats.traced),
              t.render > 0 ? static_cast<double>(s.stats.traced) / t.render / 1e6 : 0.0, t.load, t.import, t.prepare,
              t.render, t.write);
  for (const std::string& pass : s.passes) std::printf("pryn-render: pass %s\n", pass.c_str());
  if (!job.opt.exportModel.empty()) std::printf("pryn-render: model %s\n", job.opt.exportModel.c_str());
}

// Every tile rendered into one set of files, which replaces the old files together: a tile that fails
// leaves every old file of the job as it was. The summary lines come once the files are in place.
int renderTiles(Job& job, const Plan& plan, StageTimes& times, Stopwatch& clock) {
  FileSet files;
  std::vector<TileSummary> summaries(plan.tiles.size());
  for (size_t i = 0; i < plan.tiles.size(); ++i) {
    const int code = renderTile(job, plan, plan.tiles[i], files, times, clock, summaries[i]);
    if (code != kExitOk) return code;
  }
  std::string error;
  if (!files.commit(error)) return fail(kExitOutput, error);
  summaries.back().times.write += clock.lap();
  for (const TileSummary& s : summaries) printSummary(job, s);
  return kExitOk;
}

}  // namespace

int runJob(Shared& shared, const Settings& settings) {
  Job job(settings, shared);
  job.notes = !settings.quiet && isatty(STDERR_FILENO);
  if (settings.list) {
    if (const int code = importScene(job); code != kExitOk) return code;
    listScene(job.loaded.scene, stdout);
    return kExitOk;
  }
  std::string error;
  if (!settings.exportModel.empty() && !checkModelPath(settings.exportModel, error)) return fail(kExitOutput, "--export-model " + error);
  std::optional<tbb::global_control> threads;
  if (settings.threads > 0) threads.emplace(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(settings.threads));

  Stopwatch clock;
  StageTimes times;
  const std::string fingerprint = jobFingerprint(settings);  // before any input is read
  if (const int code = loadModule(job); code != kExitOk) return code;
  times.load = clock.lap();
  stageNote(job.notes, "importing " + std::to_string(settings.scenes.size()) + " scene file(s)");
  if (const int code = importScene(job); code != kExitOk) return code;
  Plan draft;
  const int found = findViews(job, draft);
  times.import = clock.lap();
  if (found != kExitOk) return found;
  if (const int code = planOutputs(job, draft); code != kExitOk) return code;
  if (const int code = planImage(job, draft); code != kExitOk) return code;
  OutputLock lock;  // held until the job's files are in place
  if (const int code = lockOutputs(job, lock); code != kExitOk) return code;
  times.prepare = clock.lap();
  const Plan plan = std::move(draft);  // resolved: the render only reads it
  if (const int code = renderTiles(job, plan, times, clock); code != kExitOk) return code;
  recordJob(job, plan, fingerprint);
  return kExitOk;
}

}  // namespace pryn::render
