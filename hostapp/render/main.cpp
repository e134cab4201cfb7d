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
#include "uv_tiles.h"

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
    session.reset();
    if (scene.doc) scene.doc->videoPosts.resize(videoPosts);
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
  Image photo;
  host::Object* camera = nullptr;
  host::Object* object = nullptr;
  Tracer& tracer;
  size_t videoPosts;  // the document's before this job
  std::optional<host::RenderSession> session;
  std::optional<UvLocator> locator;
  RenderJob job;
};

// The imported scene of these files: the last job's when it is the same, else a new one to fill.
Loaded& sceneFor(Shared& shared, const std::vector<std::string>& paths) {
  if (!shared.loaded || shared.loaded->paths != paths || shared.loaded->stale) {
    shared.loaded.reset();  // before the next import: one scene in memory at a time
    shared.loaded = std::make_unique<Loaded>();
    shared.loaded->paths = paths;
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
  if (run.opt.uv.empty()) return kExitOk;
  std::string error;
  const int32_t map = findUvMap(run.scene, *run.object, run.opt.uv, error);
  if (map < 0) return fail(kExitScene, run.files + ": " + error);
  auto* tag = run.object->tagAs<host::UVWTag>(C4D_TAG_UVW);
  if (tag && map > 0) tag->entries = run.scene.polygons.at(run.object).uvMaps[static_cast<size_t>(map)].uvw;
  return kExitOk;
}

// What the user would otherwise not see: UV area the lens cannot bake (it maps the unit square
// only) and a photo whose shape is not the camera's.
void warnBeforeRender(const Run& run, const CameraLens& lens) {
  if (run.object) {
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
  if (run.photo.width > 0 && lens.aspect > 0) {
    const double photo = static_cast<double>(run.photo.width) / run.photo.height;
    if (std::abs(photo / lens.aspect - 1) > 1e-3) {
      char text[160];
      std::snprintf(text, sizeof text, "warning: --project image is %dx%d (aspect %.4f) but the camera's aspect is %.4f; ",
                    run.photo.width, run.photo.height, photo, lens.aspect);
      say(text + std::string("the photo is projected with the camera's fixed angle and its own shape"));
    }
  }
}

int importScene(Run& run) {
  std::string error;
  for (const std::string& s : run.opt.scenes) run.files += (run.files.empty() ? "" : ", ") + s;
  if (!run.loaded.imported) {  // else an earlier job imported these files
    run.loaded.stale = true;
    if (!importScenes(run.opt.scenes, run.scene, error)) return fail(kExitScene, error);
    run.loaded.imported = true;
    run.loaded.stale = false;
    for (const std::string& w : run.scene.warnings) say("warning: " + w);
  }
  if (run.opt.list) return kExitOk;
  if (!run.opt.project.empty() && !readImage(run.opt.project, run.photo, error))
    return fail(kExitScene, "--project: " + error);
  if (!(run.camera = findObject(run.scene, run.opt.camera, C4D_OBJECT_CAMERA, run.files, error))) return fail(kExitScene, error);
  if (!run.opt.object.empty()) {
    if (!(run.object = findObject(run.scene, run.opt.object, C4D_OBJECT_POLYGON, run.files, error))) return fail(kExitScene, error);
    if (const int code = chooseUvMap(run); code != kExitOk) return code;
  }
  return kExitOk;
}

// The lens in the render settings, linked to the object and the camera, through the render's
// opening phases, where the lens prepares. Says nothing: lensVerdict() reports. False when the
// module registered no projection lens.
bool startLens(Run& run, int32_t& result) {
  host::VideoPost* vp = run.scene.doc->addVideoPost(kLensPluginId);
  if (!vp) return false;
  vp->data.setLink(kLinkObject, run.object);
  vp->data.setLink(kLinkCamera, run.camera);
  run.session.emplace(*run.scene.doc, run.opt.width, run.opt.height);
  result = run.session->open();
  return true;
}

// The lens's console lines, and its refusal as an exit code.
int lensVerdict(Run& run, bool registered, int32_t result) {
  if (!registered)
    return fail(kExitModule, run.modulePath + ": the module registered no projection lens (plug-in " +
                                 std::to_string(kLensPluginId) + ")");
  run.console.flush(true);
  if (result != C4D_RENDERRESULT_OK) {
    if (!run.object->tag(C4D_TAG_UVW))
      return fail(kExitScene, run.files + ": object \"" + run.object->name + "\" has no UV coordinates; the lens cannot unwrap it");
    return fail(kExitScene, "the projection lens refused to render \"" + run.object->name + "\" (result " +
                                std::to_string(result) + ")");
  }
  if (!run.session->lens()) return fail(kExitModule, run.modulePath + ": the projection lens does not declare itself a lens");
  return kExitOk;
}

int prepare(Run& run) {
  Options& opt = run.opt;
  const CameraLens lens = lensOf(run.scene, *run.camera);
  warnBeforeRender(run, lens);
  std::string error;
  if (!chooseSize(lens.aspect, run.object, opt.width, opt.height, error)) return fail(kExitUsage, run.opt.camera + ": " + error);
  std::string regionError;
  const bool regionOk = checkRegion(opt.region, opt.width, opt.height, regionError);  // the size from the camera
  // The ray tracing structure (and the bake's UV locator on it) builds while the lens prepares:
  // both only read the scene, and the lens's console lines wait for lensVerdict().
  bool built = run.loaded.built;  // else an earlier job built it for these files
  int32_t unwrapped = -1;
  bool registered = true;
  int32_t lensResult = C4D_RENDERRESULT_OK;
  {
    tbb::task_group group;
    if (!built) run.loaded.stale = true;
    group.run([&] {
      if (!built) built = run.tracer.build(run.scene, error);
      if (!built || !run.object) return;
      unwrapped = run.tracer.meshOf(run.object);
      // Every bake finds its texels' own surface: visibility, facing and the occlusion mask need it.
      run.locator.emplace(run.tracer.meshes()[static_cast<size_t>(unwrapped)]);
    });
    if (regionOk && run.object) registered = startLens(run, lensResult);
    group.wait();
  }
  if (!built) {
    run.console.flush(false);  // a lens that prepared meanwhile would not have run
    return fail(kExitInternal, "ray tracing structure not built: " + error);
  }
  run.loaded.built = true;
  run.loaded.stale = false;
  RenderJob& job = run.job;
  job.scene = &run.scene;
  job.tracer = &run.tracer;
  job.width = opt.width;
  job.height = opt.height;
  job.samples = opt.samples;
  job.passes = opt.passes;
  if (!regionOk) return fail(kExitUsage, regionError);
  const Region window = renderWindow(opt.region, opt.margin, opt.width, opt.height);
  job.x0 = window.x0, job.y0 = window.y0, job.x1 = window.x1, job.y1 = window.y1;
  const Matrix64 camera = run.camera->global();
  job.camera = Pinhole::of(camera, lens, static_cast<double>(opt.width) / opt.height);
  if (!opt.project.empty()) {
    job.photo = &run.photo;
    job.projector = Pinhole::of(camera, lens, static_cast<double>(run.photo.width) / run.photo.height);
  }
  if (!run.object) return kExitOk;
  if (const int code = lensVerdict(run, registered, lensResult); code != kExitOk) return code;
  job.lens = &*run.session;
  job.unwrapped = unwrapped;
  job.locator = &*run.locator;
  job.maskOcclusion = opt.maskOcclusion;
  job.falloff = opt.falloff;
  return kExitOk;
}

RenderStats renderAll(Run& run, Frame& frame) {
  RenderStats stats;
  {
    ProgressBar bar(!run.opt.quiet && isatty(STDERR_FILENO), static_cast<int64_t>(run.opt.width) * run.opt.height);
    stats = renderFrame(run.job, frame, &bar);
  }
  if (run.session) run.session->close();
  run.console.flush(true);
  return stats;
}

// One job: its options, and the module and scene it shares with the process's other jobs.
int renderJob(Shared& shared, const Options& options) {
  Run run(shared, sceneFor(shared, options.scenes), options);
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
  inputs.push_back(run.opt.project);
  if (const int code = checkOutputs(run.opt.output, run.opt.passes, inputs, error); code != kExitOk) return fail(code, error);
  if (const int code = stage(2, prepare(run)); code != kExitOk) return code;
  if (!checkMemory(run.opt, error)) return fail(kExitUsage, error);
  Frame frame;
  const RenderStats stats = renderAll(run, frame);
  stage(3, kExitOk);
  if (run.object && stats.covered == 0)
    say("warning: no sample got a lens ray: the UVs of \"" + run.object->name + "\" cover no pixel of the unit square");
  if (run.opt.margin > 0) stageNote(notes, "growing the margin");
  growMargin(frame, run.opt.margin);
  cropToRegion(frame, run.opt.region);
  std::vector<std::string> written;
  stageNote(notes, "writing " + run.opt.output);
  if (!writeFrame(run.opt.output, run.opt.bits, frame, run.opt.passes, written, error)) return fail(kExitOutput, error);
  size_t skipped = 0;
  if (!run.opt.exportModel.empty() &&
      !writeModelGlb(run.opt.exportModel, run.tracer.meshes()[static_cast<size_t>(run.job.unwrapped)], frame, skipped, error))
    return fail(kExitOutput, error);
  if (skipped) say("note: polygons left out of the model (points or UVs not finite): " + std::to_string(skipped));
  stage(4, kExitOk);

  std::printf("pryn-render: %s %dx%d, %d spp: %llu samples, %llu rays, %.2f Mrays/s | load %.3f s, import %.3f s, "
              "prepare %.3f s, render %.3f s, write %.3f s\n",
              run.opt.output.c_str(), run.opt.width, run.opt.height, run.opt.samples,
              static_cast<unsigned long long>(stats.samples), static_cast<unsigned long long>(stats.traced),
              seconds[3] > 0 ? static_cast<double>(stats.traced) / seconds[3] / 1e6 : 0.0, seconds[0], seconds[1],
              seconds[2], seconds[3], seconds[4]);
  for (size_t i = 1; i < written.size(); ++i) std::printf("pryn-render: pass %s\n", written[i].c_str());
  if (!run.opt.exportModel.empty()) std::printf("pryn-render: model %s\n", run.opt.exportModel.c_str());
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
