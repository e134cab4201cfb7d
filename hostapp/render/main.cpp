// pryn-render: the stand-in host's command-line renderer. Loads the pryn module, imports a scene,
// puts the projection lens into the render settings (with --object) and renders, then writes the
// image and its passes.

#include <tbb/global_control.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "batch.h"
#include "frame_budget.h"
#include "host.h"
#include "margin.h"
#include "model_export.h"
#include "module.h"
#include "options.h"
#include "output.h"
#include "region.h"
#include "render_driver.h"
#include "renderer.h"
#include "safe_output.h"
#include "scene_import.h"
#include "scene_query.h"
#include "tracer.h"
#include "uv_locator.h"
#include "udim.h"
#include "uv_tiles.h"
#include "views.h"

namespace pryn::render {

namespace {

constexpr int32_t kLensPluginId = 1039113;
constexpr int32_t kLinkObject = 1000;
constexpr int32_t kLinkCamera = 1001;

void say(const std::string& message) { std::fprintf(stderr, "pryn-render: %s\n", message.c_str()); }

int fail(int code, const std::string& message) {
  say(message);
  return code;
}

// The host console and the host's own messages, echoed on stderr as they come.
class Console {
 public:
  void flush(bool show) {
    host::Host& h = host::Host::instance();
    const auto entries = h.console();
    for (; printed_ < entries.size(); ++printed_)
      if (show) std::fprintf(stderr, "%s\n", entries[printed_].c_str());
    const auto messages = h.messages();
    for (; messages_ < messages.size(); ++messages_) say("host: " + messages[messages_]);
  }

 private:
  size_t printed_ = 0, messages_ = 0;
};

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

// Imported scene files with their ray tracing structure, kept for the next job on the same files.
struct Loaded {
  std::vector<std::string> paths;
  std::string textureSpace;  // --input-colorspace: textures are decoded as they are imported
  ImportedScene scene;
  Tracer tracer;
  bool imported = false, built = false;
  bool stale = false;  // an import or build failed or was cut short: the next job starts afresh
};

// What the jobs of one process share: the console, the module (loaded once) and the last job's
// scene. Members go in reverse order: the document (whose video posts call into the module) before
// the module.
struct Shared {
  Console console;
  host::Module module;
  std::string modulePath;
  std::unique_ptr<Loaded> loaded;
};

// Everything one job holds; what it shares with other jobs is reached under the same names. The
// render session (whose video post calls into the module) goes first, and the lens it added to the
// shared document with it.
struct Run {
  Run(Shared& shared, Loaded& l, const Options& options)
      : opt(options), console(shared.console), module(shared.module), modulePath(shared.modulePath), loaded(l),
        scene(l.scene), tracer(l.tracer), videoPosts(l.scene.doc ? l.scene.doc->videoPosts.size() : 0) {}
  ~Run() {
    locator.reset();
    sessions.clear();
    if (scene.doc) scene.doc->videoPosts.resize(videoPosts);
    if (uvTag) uvTag->entries = std::move(uvSaved);  // the next job on this scene sees the file's UVs
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Options opt;
  std::string files;  // the scene files, for messages
  Console& console;
  host::Module& module;
  std::string& modulePath;
  Loaded& loaded;
  ImportedScene& scene;
  host::Object* camera = nullptr;    // the current view's
  std::vector<host::Object*> cameras;  // one per view
  std::vector<Image> photos;           // one per view; empty for a view of the scene's materials
  host::Object* object = nullptr;
  host::UVWTag* uvTag = nullptr;         // the object's UVW tag, while this job changes it
  std::vector<UVWStruct> uvSaved, uvMap;  // the file's UVs of that tag, and the map the user chose
  Tracer& tracer;
  size_t videoPosts;  // the document's before this job
  std::vector<host::VideoPost*> lenses;  // one lens per view in the render settings, once a bake opens them
  std::vector<std::unique_ptr<host::RenderSession>> sessions;  // one render per view, open for a tile
  std::unique_ptr<UvLocator> locator;
  RenderJob job;
};

// The imported scene of these files: the last job's when it is the same, else a new one to fill.
Loaded& sceneFor(Shared& shared, const std::vector<std::string>& paths, const std::string& textureSpace) {
  if (!shared.loaded || shared.loaded->paths != paths || shared.loaded->textureSpace != textureSpace || shared.loaded->stale) {
    shared.loaded.reset();  // before the next import: one scene in memory at a time
    shared.loaded = std::make_unique<Loaded>();
    shared.loaded->paths = paths;
    shared.loaded->textureSpace = textureSpace;
  }
  return *shared.loaded;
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

CameraLens lensOf(const ImportedScene& scene, const host::Object& camera) {
  if (auto it = scene.cameras.find(&camera); it != scene.cameras.end()) return it->second;
  CameraLens lens;
  lens.horizontalFov = camera.camera.horizontalFov;
  lens.aspect = camera.camera.aspect;
  return lens;
}

// ---- Stages; each returns an exit code, kExitOk to go on.

int loadModule(Run& run) {
  std::string error;
  const std::string path = run.opt.module.empty() ? defaultModule() : run.opt.module;
  if (run.module.loaded())  // by an earlier job; a batch loads one module
    return path == run.modulePath ? kExitOk : fail(kExitUsage, path + ": one module per run, and " + run.modulePath + " is loaded");
  run.modulePath = path;
  const bool started = run.module.load(run.modulePath, error) && run.module.start(error);
  run.console.flush(!run.opt.quiet);  // the start banner
  if (!started) run.module.unload();  // the next job tries again, and tells the same
  return started ? kExitOk : fail(kExitModule, "module not started: " + error);
}

// The lens unwraps the object's UVW tag: the host builds it from the map the user chose.
int chooseUvMap(Run& run) {
  auto* tag = run.object->tagAs<host::UVWTag>(C4D_TAG_UVW);
  int32_t map = 0;
  if (!run.opt.uv.empty()) {
    std::string error;
    map = findUvMap(run.scene, *run.object, run.opt.uv, error);
    if (map < 0) return fail(kExitScene, run.files + ": " + error);
  }
  if (!tag || (map == 0 && !run.opt.udim)) return kExitOk;
  run.uvTag = tag;
  run.uvSaved = tag->entries;
  run.uvMap = map > 0 ? run.scene.polygons.at(run.object).uvMaps[static_cast<size_t>(map)].uvw : tag->entries;
  tag->entries = run.uvMap;
  return kExitOk;
}

// What the user would otherwise not see: UV area the lens cannot bake (it maps the unit square
// only) and a photo whose shape is not the camera's.
void warnBeforeRender(const Run& run) {
  if (run.object && !run.opt.udim) {
    if (const auto* tag = run.object->tagAs<host::UVWTag>(C4D_TAG_UVW)) {
      const UvTileAreas a = uvTileAreas(run.object->polygons(), tag->entries);
      const double outside = a.total - a.inUnitSquare();
      if (a.total > 0 && outside > 1e-9 * a.total) {
        std::string tiles;
        for (const auto& [tile, area] : a.tiles) {
          if (tile == 1001) continue;
          if (!tiles.empty()) tiles += ' ';
          tiles += std::to_string(tile);
        }
        if (a.outsideUdim > 0) tiles += tiles.empty() ? "outside the UDIM range" : " and outside the UDIM range";
        char share[32];
        std::snprintf(share, sizeof share, "%.1f%%", 100 * outside / a.total);
        say(std::string("warning: ") + share + " of the UV area of \"" + run.object->name +
            "\" lies outside the unit square (tiles " + tiles + "); only tile 1001 is baked");
      }
    }
  }
  for (size_t v = 0; v < run.cameras.size(); ++v) {
    const Image& image = run.photos[v];
    const double aspect = lensOf(run.scene, *run.cameras[v]).aspect;
    if (image.width <= 0 || aspect <= 0) continue;
    const double photo = static_cast<double>(image.width) / image.height;
    if (std::abs(photo / aspect - 1) > 1e-3) {
      char text[200];
      std::snprintf(text, sizeof text, "warning: %s is %dx%d (aspect %.4f) but the camera's aspect is %.4f; ",
                    ("the photo of camera \"" + run.cameras[v]->name + "\"").c_str(),
                    image.width, image.height, photo, aspect);
      say(text + std::string("the photo is projected with the camera's fixed angle and its own shape"));
    }
  }
}

int importScene(Run& run) {
  std::string error;
  for (const std::string& s : run.opt.scenes) run.files += (run.files.empty() ? "" : ", ") + s;
  if (!run.loaded.imported) {  // else an earlier job imported these files
    run.loaded.stale = true;
    if (!importScenes(run.opt.scenes, run.scene, error, run.opt.inputColourSpace)) return fail(kExitScene, error);
    run.loaded.imported = true;
    run.loaded.stale = false;
    for (const std::string& w : run.scene.warnings) say("warning: " + w);
  }
  if (run.opt.list) return kExitOk;
  for (const ViewSpec& view : run.opt.views) {
    run.photos.emplace_back();
    if (!view.photo.empty() && !readImage(view.photo, run.photos.back(), error, run.opt.inputColourSpace))
      return fail(kExitScene, "the photo of camera \"" + view.camera + "\": " + error);
    host::Object* camera = findObject(run.scene, view.camera, C4D_OBJECT_CAMERA, run.files, error);
    if (!camera) return fail(kExitScene, error);
    run.cameras.push_back(camera);
  }
  run.camera = run.cameras.front();
  if (!run.opt.object.empty()) {
    if (!(run.object = findObject(run.scene, run.opt.object, C4D_OBJECT_POLYGON, run.files, error))) return fail(kExitScene, error);
    if (const int code = chooseUvMap(run); code != kExitOk) return code;
  }
  return kExitOk;
}

// One lens per view in the render settings, linked to the object and the view's camera, through the
// render's opening phases: each lens prepares there (once per view and tile, as a host renders once
// per camera), or refuses with its console line.
int openLenses(Run& run) {
  for (size_t v = 0; v < run.cameras.size(); ++v) {
    if (run.lenses.size() <= v) {
      host::VideoPost* vp = run.scene.doc->addVideoPost(kLensPluginId);
      if (!vp)
        return fail(kExitModule, run.modulePath + ": the module registered no projection lens (plug-in " +
                                     std::to_string(kLensPluginId) + ")");
      run.lenses.push_back(vp);
    }
    host::VideoPost* vp = run.lenses[v];
    vp->data.setLink(kLinkObject, run.object);
    vp->data.setLink(kLinkCamera, run.cameras[v]);
    run.sessions.push_back(std::make_unique<host::RenderSession>(*run.scene.doc, run.opt.width, run.opt.height, vp));
    const int32_t result = run.sessions.back()->open();
    run.console.flush(true);
    if (result != C4D_RENDERRESULT_OK) {
      if (!run.object->tag(C4D_TAG_UVW))
        return fail(kExitScene, run.files + ": object \"" + run.object->name + "\" has no UV coordinates; the lens cannot unwrap it");
      return fail(kExitScene, "the projection lens refused to render \"" + run.object->name + "\" (result " +
                                  std::to_string(result) + ")");
    }
    if (!run.sessions.back()->lens())
      return fail(kExitModule, run.modulePath + ": the projection lens does not declare itself a lens");
  }
  return kExitOk;
}

// The renders of a tile end: each lens's closing phases.
void closeLenses(Run& run) {
  run.sessions.clear();
  run.console.flush(true);
}

// What every view and tile of the job shares: the size, the ray tracing structure, the window.
int prepare(Run& run) {
  Options& opt = run.opt;
  const CameraLens lens = lensOf(run.scene, *run.camera);
  warnBeforeRender(run);
  std::string error;
  if (!chooseSize(lens.aspect, run.object, opt.width, opt.height, error)) return fail(kExitUsage, run.opt.camera + ": " + error);
  RenderJob& job = run.job;
  job.scene = &run.scene;
  job.tracer = &run.tracer;
  job.width = opt.width;
  job.height = opt.height;
  job.samples = opt.samples;
  job.passes = opt.passes;
  if (!checkRegion(opt.region, opt.width, opt.height, error)) return fail(kExitUsage, error);  // the size from the camera
  const Region window = renderWindow(opt.region, opt.margin, opt.width, opt.height);
  job.x0 = window.x0, job.y0 = window.y0, job.x1 = window.x1, job.y1 = window.y1;
  if (!run.object) return kExitOk;
  job.maskOcclusion = opt.maskOcclusion;
  job.falloff = opt.falloff;
  return kExitOk;
}

// A UDIM tile: the object's UVs moved so that the tile lies on the unit square the lens bakes; then
// the lenses prepare on those UVs while the ray tracing structure (the first time) and the bake's UV
// locator build: both only read the scene. Every bake finds its texels' own surface with the
// locator: visibility, facing and the mask need it.
int openTile(Run& run, int32_t tile) {
  if (run.opt.udim) {
    run.uvTag->entries = run.uvMap;
    shiftToTile(run.uvTag->entries, tile);
  }
  bool built = run.loaded.built;  // else an earlier job or tile built it for these files
  std::string error;
  int lenses = kExitOk;
  {
    tbb::task_group group;
    if (!built) run.loaded.stale = true;
    group.run([&] {
      const auto locate = [&] {
        if (run.object)
          run.locator = std::make_unique<UvLocator>(run.tracer.meshes()[static_cast<size_t>(run.tracer.meshOf(run.object))]);
      };
      if (!built)
        built = run.tracer.build(run.scene, error, locate);
      else
        locate();
    });
    if (run.object) lenses = openLenses(run);
    group.wait();
  }
  if (!built) return fail(kExitInternal, "ray tracing structure not built: " + error);
  run.loaded.built = true;
  run.loaded.stale = false;
  if (!run.object) return kExitOk;
  run.job.unwrapped = run.tracer.meshOf(run.object);
  run.job.locator = run.locator.get();
  return lenses;
}

// The current view: its camera, its photo, and for a bake the lens prepared from that camera.
void openView(Run& run, size_t view) {
  run.camera = run.cameras[view];
  const CameraLens lens = lensOf(run.scene, *run.camera);
  const Matrix64 camera = run.camera->global();
  RenderJob& job = run.job;
  job.camera = Pinhole::of(camera, lens, static_cast<double>(run.opt.width) / run.opt.height);
  const Image& photo = run.photos[view];
  job.photo = photo.width > 0 ? &photo : nullptr;
  if (job.photo) job.projector = Pinhole::of(camera, lens, static_cast<double>(photo.width) / photo.height);
  job.lens = run.object ? run.sessions[view].get() : nullptr;
}

// Every view of the job's window rendered, one after another, and blended into one frame.
int renderViews(Run& run, Frame& frame, RenderStats& stats, ProgressBar* bar) {
  const size_t views = run.cameras.size();
  const bool viewPass = std::find(run.opt.passes.begin(), run.opt.passes.end(), Pass::View) != run.opt.passes.end();
  // One view is its own blend: only the view pass and the unseen fill need the blender's sums.
  const bool blend = run.object && (views > 1 || viewPass || run.opt.fillUnseen);
  ViewBlender blender({run.opt.blend, run.opt.blendPower});
  for (size_t v = 0; v < views; ++v) {
    openView(run, v);
    Frame one;
    const RenderStats s = renderFrame(run.job, one, bar);
    stats.samples += s.samples;
    stats.covered += s.covered;
    stats.traced += s.traced;
    stats.hits += s.hits;
    if (!blend) {
      frame = std::move(one);
      return kExitOk;
    }
    blender.add(std::move(one));
  }
  std::vector<float> seen;
  frame = blender.finish(seen);
  if (run.opt.fillUnseen) fillUnseen(frame, seen);
  if (!viewPass) frame.view.clear();
  return kExitOk;
}

// The image band by band: each band's window (grown by the margin, so that the margin across the
// band's edges is the whole render's) rendered for every view, blended, grown, cut to the band and
// written. `frame` keeps the last band.
// A band is written while the next one renders: zlib and the file take one core, which the render
// would otherwise leave idle at each band's end. `writing` gets the seconds the render waited for it.
int renderBands(Run& run, const Region& image, int32_t rows, const std::string& output, FrameWriter& writer, Frame& frame,
                RenderStats& stats, double& writing) {
  ProgressBar bar(!run.opt.quiet && isatty(STDERR_FILENO),
                  static_cast<int64_t>(run.opt.width) * run.opt.height * static_cast<int64_t>(run.cameras.size()));
  const ImageShape shape{image.x0, image.y0, image.x1 - image.x0, image.y1 - image.y0, run.opt.width, run.opt.height};
  Frame written;  // the band being written
  std::string error, writeError;
  std::future<bool> pending;  // declared after what it writes, so that it ends first
  const auto waitForWrite = [&] {
    Stopwatch clock;
    const bool ok = !pending.valid() || pending.get();
    writing += clock.lap();
    return ok;
  };
  for (int32_t y = image.y0; y < image.y1; y += rows) {
    const Region band{image.x0, y, image.x1, std::min(image.y1, y + rows)};
    const Region window = renderWindow(band, run.opt.margin, run.opt.width, run.opt.height);
    run.job.x0 = window.x0, run.job.y0 = window.y0, run.job.x1 = window.x1, run.job.y1 = window.y1;
    if (const int code = renderViews(run, frame, stats, &bar); code != kExitOk) return code;
    growMargin(frame, run.opt.margin);
    cropToRegion(frame, band);
    if (!waitForWrite()) return fail(kExitOutput, writeError);
    Stopwatch clock;
    if (y == image.y0 && !writer.open(output, run.opt.bits, run.opt.outputColourSpace, run.opt.passes, frame, shape, error))
      return fail(kExitOutput, error);
    writing += clock.lap();
    std::swap(frame, written);
    pending = std::async(std::launch::async, [&] { return writer.write(written, writeError); });
  }
  if (!waitForWrite()) return fail(kExitOutput, writeError);
  std::swap(frame, written);
  return kExitOk;
}

// One job: its options, and the module and scene it shares with the process's other jobs.
int renderJob(Shared& shared, const Options& options) {
  Run run(shared, sceneFor(shared, options.scenes, options.inputColourSpace), options);
  const bool notes = !run.opt.quiet && isatty(STDERR_FILENO);
  std::string error;
  if (run.opt.list) {
    if (const int code = importScene(run); code != kExitOk) return code;
    listScene(run.scene, stdout);
    return kExitOk;
  }
  if (!run.opt.exportModel.empty() && !checkModelPath(run.opt.exportModel, error)) return fail(kExitOutput, error);
  std::optional<tbb::global_control> threads;
  if (run.opt.threads > 0)
    threads.emplace(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(run.opt.threads));

  Stopwatch clock;
  double seconds[5] = {};  // load, import, prepare, render, write
  const auto stage = [&](int index, int code) {
    seconds[index] = clock.lap();
    return code;
  };
  if (const int code = stage(0, loadModule(run)); code != kExitOk) return code;
  stageNote(notes, "importing " + std::to_string(run.opt.scenes.size()) + " scene file(s)");
  if (const int code = stage(1, importScene(run)); code != kExitOk) return code;
  std::vector<std::string> inputs = run.opt.scenes;
  for (const ViewSpec& v : run.opt.views) inputs.push_back(v.photo);
  std::vector<int32_t> tiles = {1001};
  if (run.opt.udim) {
    tiles = udimTiles(run.object->polygons(), run.uvMap);
    if (tiles.empty()) return fail(kExitScene, run.files + ": the UVs of \"" + run.object->name + "\" lie in no UDIM tile");
  }
  for (int32_t tile : tiles) {
    const std::string path = run.opt.udim ? tilePath(run.opt.output, tile) : run.opt.output;
    if (const int code = checkOutputs(path, run.opt.passes, inputs, error); code != kExitOk) return fail(code, error);
  }
  if (const int code = stage(2, prepare(run)); code != kExitOk) return code;
  // The image (the region, or all of it), rendered and written band by band when it is large.
  const Region image = run.opt.region.whole() ? Region{0, 0, run.opt.width, run.opt.height} : run.opt.region;
  const int32_t rows = bandRows(run.opt, image.x1 - image.x0, image.y1 - image.y0);
  const Region firstWindow = renderWindow({image.x0, image.y0, image.x1, image.y0 + rows}, run.opt.margin, run.opt.width, run.opt.height);
  // Several bands: one is written while the next renders.
  const int64_t held = static_cast<int64_t>(firstWindow.x1 - firstWindow.x0) * (firstWindow.y1 - firstWindow.y0) *
                       (rows < image.y1 - image.y0 ? 2 : 1);
  if (!checkMemory(run.opt, held, error)) return fail(kExitUsage, error);
  for (int32_t tile : tiles) {
    const std::string output = run.opt.udim ? tilePath(run.opt.output, tile) : run.opt.output;
    if (const int code = openTile(run, tile); code != kExitOk) return code;
    seconds[2] += clock.lap();  // the ray tracing structure and the lenses: preparation
    FrameWriter writer;
    RenderStats stats;
    Frame frame;
    double writing = 0;
    if (const int code = renderBands(run, image, rows, output, writer, frame, stats, writing); code != kExitOk) return code;
    closeLenses(run);
    stage(3, kExitOk);
    seconds[3] -= writing;
    if (run.object && stats.covered == 0)
      say("warning: no sample got a lens ray: the UVs of \"" + run.object->name + "\" cover no pixel of the unit square");
    std::vector<std::string> written;
    stageNote(notes, "writing " + output);
    if (!writer.commit(written, error)) return fail(kExitOutput, error);
    size_t skipped = 0;
    if (!run.opt.exportModel.empty() &&
        !writeModelGlb(run.opt.exportModel, run.tracer.meshes()[static_cast<size_t>(run.job.unwrapped)], frame, skipped, error))
      return fail(kExitOutput, error);
    if (skipped) say("note: polygons left out of the model (points or UVs not finite): " + std::to_string(skipped));
    stage(4, kExitOk);
    seconds[4] += writing;

    std::printf("pryn-render: %s %dx%d, %d spp: %llu samples, %llu rays, %.2f Mrays/s | load %.3f s, import %.3f s, "
                "prepare %.3f s, render %.3f s, write %.3f s\n",
                output.c_str(), run.opt.width, run.opt.height, run.opt.samples,
                static_cast<unsigned long long>(stats.samples), static_cast<unsigned long long>(stats.traced),
                seconds[3] > 0 ? static_cast<double>(stats.traced) / seconds[3] / 1e6 : 0.0, seconds[0], seconds[1],
                seconds[2], seconds[3], seconds[4]);
    for (size_t i = 1; i < written.size(); ++i) std::printf("pryn-render: pass %s\n", written[i].c_str());
    if (!run.opt.exportModel.empty()) std::printf("pryn-render: model %s\n", run.opt.exportModel.c_str());
  }
  return kExitOk;
}

int runAll(int argc, char** argv) {
  Options opt;
  int exitCode = kExitOk;
  if (!parseOptions(argc, argv, opt, exitCode)) return exitCode;
  installTempCleanup();
  Shared shared;
  if (!opt.batch.empty()) return runBatch(opt, [&](const Options& job) { return renderJob(shared, job); });
  return renderJob(shared, opt);
}

}  // namespace

}  // namespace pryn::render

int main(int argc, char** argv) {
  try {
    return pryn::render::runAll(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "pryn-render: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pryn-render: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "pryn-render: internal error\n");
  }
  return pryn::render::kExitInternal;
}
