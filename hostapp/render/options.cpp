/*
 * Builds pryn-render's CLI11 option set and turns a command line, or one batch job given as
 * arguments, into checked Options. parse is the one path for every caller: parseOptions runs it on
 * the real argv, parseJob runs it on a job's arguments and returns messages instead of printing
 * them, and jobKeys runs it in a listing mode that reads the option table and parses nothing.
 * After CLI11's own checks on each option, parse checks how the options combine and fills the
 * derived fields (views, blend, occlusion, margin). It stops at the first problem it finds.
 * parseSize and parseFalloff convert single values for it.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <cstdio>

#include "colour.h"
#include "output.h"

namespace pryn::render {

// Splits at the first x or X, and both sides must convert in full, so "12x3x4" fails because "3x4"
// stops at its x.
bool parseSize(const std::string& text, int32_t& width, int32_t& height, std::string& error) {
  const size_t x = text.find_first_of("xX");
  // from_chars takes a leading minus but no plus or spaces, so "-5x5" converts here and is refused
  // only by the range check below.
  const auto number = [](const std::string& s, int64_t& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  int64_t w = 0, h = 0;
  const auto digits = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; };
  // A side made only of digits that still fails to convert has overflowed int64. It gets the range
  // message rather than the format one, e.g. "99999999999999999999x1".
  if (x != std::string::npos && digits(text.substr(0, x)) && digits(text.substr(x + 1)) &&
      (!number(text.substr(0, x), w) || !number(text.substr(x + 1), h))) {
    error = "--size " + text + ": each side must be 1 to 65536 pixels, at most 268435456 pixels in all";
    return false;
  }
  if (x == std::string::npos || !number(text.substr(0, x), w) || !number(text.substr(x + 1), h)) {
    error = "--size \"" + text + "\": expected WIDTHxHEIGHT, e.g. 2048x2048";
    return false;
  }
  // The product fits in int64 because each side is at most 65536. For example, 16384x16384 is
  // exactly 2^28 and passes, while 16384x16385 is refused.
  if (w < 1 || h < 1 || w > 65536 || h > 65536 || w * h > (int64_t{1} << 28)) {
    error = "--size " + text + ": each side must be 1 to 65536 pixels, at most 268435456 pixels in all";
    return false;
  }
  width = static_cast<int32_t>(w);
  height = static_cast<int32_t>(h);
  return true;
}

// Splits at the first comma and converts each side in full as a double. On success the falloff is
// switched on with both angles.
bool parseFalloff(const std::string& text, Falloff& falloff, std::string& error) {
  const size_t comma = text.find(',');
  const auto number = [](const std::string& s, double& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  double start = 0, end = 0;
  if (comma == std::string::npos || !number(text.substr(0, comma), start) || !number(text.substr(comma + 1), end)) {
    error = "--falloff \"" + text + "\": expected START,END in degrees, e.g. 60,85";
    return false;
  }
  // The condition is written as a negated conjunction so that a NaN angle, which from_chars yields
  // for "nan", fails every comparison and is refused.
  if (!(start >= 0 && start <= end && end <= 90)) {
    error = "--falloff " + text + ": the angles must satisfy 0 <= START <= END <= 90 degrees";
    return false;
  }
  falloff = {true, start, end};
  return true;
}

namespace {

// Options of a batch run itself: the only ones a command line with --batch may give.
const char* const kBatchOptions[] = {"--batch", "--task", "--force", "--check", "--module", "--threads", "--quiet", "--help"};

// Scans the raw arguments for --batch or --batch=FILE before CLI11 parses them, because whether
// options are required must be settled before app.parse runs.
bool batchLine(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--batch" || std::string(argv[i]).rfind("--batch=", 0) == 0) return true;
  return false;
}

// The command line (argv[0] first) or one job of a manifest (`job` given: its messages go there, not
// to stderr). With `keys`, lists the options a job can set instead of parsing.
bool parse(int argc, const char* const* argv, Options& o, int& exit, std::string* job, std::vector<JobKey>* keys) {
  CLI::App app{"pryn-render: renders a scene through the pryn module. With --object, the camera's view baked into\n"
               "the object's UV layout (the projection lens); without it, the camera's plain view."};
  // These values are taken as plain text by CLI11 and converted afterwards, so their errors carry
  // this file's own messages. occlusion starts at mask, so an absent option keeps masking.
  std::string size, passes, occlusion = "mask", falloff;
  // The scene files stop being required on a batch line, whose jobs name their scenes in the
  // manifest.
  app.add_option("scene", o.scenes, "Scene files (glTF 2.0, OBJ, FBX, Collada ...); several are merged")->required();
  app.add_option("-o,--output", o.output, "Output image: .png, .tif/.tiff or .exr (required unless --list)");
  app.add_option("--camera", o.camera, "The camera to render from: its exact name, or its path (Parent/Child) where "
                                      "names repeat (required unless --list)");
  auto* object = app.add_option("--object", o.object, "The polygon object to bake into: exact name or path");
  // needs(object) makes --uv without --object a CLI11 parse error.
  app.add_option("--uv", o.uv, "The object's UV map to bake into, by name (FBX) or index (0 = the first, glTF "
                               "TEXCOORD_n); default 0")->needs(object);
  app.add_flag("--list", o.list, "Print the scene's objects (type, name, path, triangles, UV maps and the UDIM tiles "
                                 "they touch) and cameras (angles, aspect, position), then stop");
  app.add_option("--size", size, "Output size WIDTHxHEIGHT (default 1024x1024; the plain view follows the camera's aspect)");
  // The Range and IsMember checks run inside app.parse, so a value outside them takes the
  // ParseError path below: exit 2, or the job's message.
  app.add_option("--samples", o.samples, "Samples per pixel, stratified; 1 samples the pixel centre")
      ->check(CLI::Range(1, 4096));
  app.add_option("--project", o.project, "Shade with this image projected through the camera instead of the materials");
  app.add_option("--band-rows", o.bandRows,
                 "Render and write this many rows at a time, so that large images never sit whole in memory\n"
                 "(default: as many as 256 MB of frame buffers holds, or a quarter of --max-memory; a band is\n"
                 "written while the next renders; --fill-unseen and --export-model need the whole image at once)")
      ->check(CLI::Range(1, 65536));
  std::vector<std::string> views;
  app.add_option("--view", views,
                 "A view of the bake, CAMERA or CAMERA=PHOTO (the photo projected from that camera); repeat it for\n"
                 "several cameras. Each view is one render of the lens; their results are blended per texel. The\n"
                 "one-view form is --camera with --project");
  std::string blend = "weighted";
  app.add_option("--blend", blend,
                 "How views make a texel: weighted (the views' colours, each weighted by visibility times\n"
                 "max(0, facing) to the --blend-power, normalised over the views that see the texel) or best (the\n"
                 "view of the largest weight) (default weighted)")
      ->check(CLI::IsMember({"weighted", "best"}));
  app.add_option("--blend-power", o.blendPower, "The power of the facing cosine in a view's weight (default 2)")
      ->check(CLI::Range(0.0, 64.0));
  app.add_flag("--fill-unseen", o.fillUnseen,
               "Fill the covered texels no view sees from the nearest seen texel, for a texture without holes\n"
               "(by default they stay transparent, for a later bake or paint to fill)");
  app.add_flag("--udim", o.udim,
               "Bake every UDIM tile the object's UVs touch (1001 + u tile + 10 x v tile), each into its own image\n"
               "at --size: the output name's <UDIM> is replaced by the tile's number (-o bake.<UDIM>.exr)");
  app.add_option("--margin", o.margin,
                 "Grow the islands by this many pixels into texels outside every island, each taking the nearest\n"
                 "covered texel's colour, alpha and passes (not the coverage) (default 16 for a bake, 0 for the plain view)")
      ->check(CLI::Range(0, 4096));
  app.add_option("--occlusion", occlusion,
                 "mask: a bake's texels are transparent where the camera does not see them or their surface faces away\n"
                 "(alpha is the share of samples that reach the texel's own surface); ignore: filled with whatever\n"
                 "the camera's ray meets first (default mask)")
      ->check(CLI::IsMember({"mask", "ignore"}));
  app.add_option("--falloff", falloff,
                 "START,END: fade a bake's alpha from 1 to 0 as the angle between the surface normal and the\n"
                 "direction to the camera goes from START to END degrees (default off)");
  app.add_option("--export-model", o.exportModel,
                 "Also write the baked object with the bake as its base-colour texture, as glTF binary (.glb)");
  std::string passHelp = "Extra passes, comma-separated:";
  for (const PassInfo& p : passTable()) passHelp += std::string("\n  ") + p.name + ": " + p.help;
  app.add_option("--passes", passes, passHelp);
  app.add_option("--threads", o.threads, "Worker threads (0: all cores)")->check(CLI::Range(0, 4096));
  app.add_option("--module", o.module, "The plug-in module to load (default: the built pryn)");
  app.add_option("--max-memory", o.maxMemory, "Refuse a render whose estimate exceeds this many GB (default: the memory available)")
      ->check(CLI::PositiveNumber);
  app.add_option("--bits", o.bits, "Bits per channel: PNG 8 or 16, TIFF 8, 16 or 32 (float), EXR 16 (half) or 32")
      ->check(CLI::IsMember({8, 16, 32}));
  app.add_option("--input-colorspace", o.inputColourSpace,
                 "Colour space of every image read (the scene's textures and the photos of --project and --view)\n"
                 "whatever the file says: linear, sRGB or Rec709. Default: the file's own statement (PNG's sRGB or gAMA\n"
                 "chunk, OpenEXR: linear), else sRGB for 8 and 16-bit integer data and linear for float data.\n"
                 "Images are decoded to linear light with straight alpha, then premultiplied: filtering and\n"
                 "blending happen in linear light")
      ->type_name("NAME");
  app.add_option("--output-colorspace", o.outputColourSpace,
                 "Colour space of the written image: linear, sRGB or Rec709. Default: linear for OpenEXR and\n"
                 "32-bit TIFF, sRGB for 8 and 16-bit PNG and TIFF (stored with straight alpha). A PNG says its\n"
                 "space in its chunks (TIFF and OpenEXR files hold no statement). Passes are data, never\n"
                 "converted (PNG passes say linear); the --export-model texture is always sRGB, as glTF wants")
      ->type_name("NAME");
  app.add_flag("-q,--quiet", o.quiet, "Hide the module's start banner and the progress bar");
  std::string region;
  app.add_option("--region", region,
                 "Render and write only this window of the image, X0,Y0,X1,Y1 in pixels (X1, Y1 exclusive): the\n"
                 "whole render's pixels there. The file keeps the window's origin and the full size (EXR data\n"
                 "window, TIFF position, PNG offset). The window is rendered grown by --margin, so margins\n"
                 "that cross its edge are the whole render's too");
  app.footer("Exit codes: 0 done, 1 internal error, 2 bad option (also an output that would replace an input,\n"
             "a size beyond the limits or the memory), 3 scene or image problem (unreadable, not a regular file,\n"
             "too large, unknown name, object without UVs), 4 module not loaded, 5 output not written.\n"
             "SIGINT and SIGTERM remove unfinished files and exit with 128 + the signal's number.");

  // A batch: its jobs' settings come from the manifest, and the options that name files take paths
  // relative to it.
  app.add_option("--batch", o.batch,
                 "Render the jobs of this JSON manifest: a list of objects whose keys are the long option names\n"
                 "(\"scene\": a file or a list of files; \"passes\": a text or a list; flags true or false).\n"
                 "Relative paths are relative to the manifest's directory. Jobs on the same scene files\n"
                 "share one import, in the manifest's order of first use. The exit code is the worst job's,\n"
                 "from worst to best 1, 4, 2, 3, 5, 0; a bad manifest runs no job (exit 2).")
      ->type_name("FILE");
  // When --task is absent, task stays at -1, which Options documents as every job.
  app.add_option("--task", o.task, "With --batch: run only job K (0-based), e.g. one job per task of a cluster array")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--force", o.force,
               "With --batch: render jobs that are complete too. A job is complete, and skipped, when every file\n"
               "it writes (the image and the passes beside it) exists and is no older than its scene files\n"
               "and its --project image (the textures a scene names are not checked)");
  app.add_flag("--check", o.check, "With --batch: check the whole manifest, print its number of jobs and render nothing");
  // These type names also drive the job-key listing below: a type beginning with FILE marks a
  // path, and one beginning with LIST marks a comma-separated list.
  for (const char* name : {"scene", "--output", "--project", "--module", "--export-model"}) app.get_option(name)->type_name("FILE");
  app.get_option("--passes")->type_name("LIST");
  // Only the real command line can be a batch line. A job's arguments are always checked as a
  // single render.
  const bool batch = !job && batchLine(argc, argv);
  // On a batch line every option, scene included, becomes optional, since the line holds no job of
  // its own.
  if (batch)
    for (CLI::Option* opt : app.get_options()) opt->required(false);
  // In listing mode the job keys are built from the option table and the function returns before
  // any parsing, skipping the options that only a batch line uses.
  if (keys) {
    for (const CLI::Option* opt : app.get_options()) {
      // The positional scene has no long name, so its own name is used instead. Long names are
      // stored without dashes.
      const std::string name = opt->get_lnames().empty() ? opt->get_name(true) : opt->get_lnames().front();
      if (name == "batch" || name == "task" || name == "force" || name == "check" || name == "help") continue;
      const std::string type = opt->get_type_name();
      // many is set for options that take more than one item, such as the scene list. path comes
      // from the FILE type name set above.
      JobKey key{name, JobKey::Text, opt->get_items_expected_max() > 1, type.rfind("FILE", 0) == 0};
      // A flag expects no value. Numeric options are recognised by type names beginning with INT,
      // UINT or FLOAT, and anything else stays Text.
      if (opt->get_expected_max() == 0) key.kind = JobKey::Flag;
      else if (type.rfind("INT", 0) == 0 || type.rfind("UINT", 0) == 0 || type.rfind("FLOAT", 0) == 0) key.kind = JobKey::Number;
      else if (type.rfind("LIST", 0) == 0) key.kind = JobKey::List;
      keys->push_back(key);
    }
    return true;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // For a job, CLI11's message goes back to the caller and nothing is printed.
    if (job) {
      *job = e.what();
      exit = kExitUsage;
      return false;
    }
    // app.exit prints the help or the error and returns 0 for --help, so --help ends with kExitOk
    // and every other parse error ends with kExitUsage.
    exit = app.exit(e) == 0 ? kExitOk : kExitUsage;
    return false;
  }

  std::string error;
  // Sends the message to the job's string or to stderr, sets kExitUsage and returns false, so each
  // check below can end with return fail(...).
  const auto fail = [&](const std::string& message) {
    if (job)
      *job = message;
    else
      std::fprintf(stderr, "pryn-render: %s\n", message.c_str());
    exit = kExitUsage;
    return false;
  };
  // On a batch line only the options in kBatchOptions may be given, because each job's settings
  // come from the manifest. Without --batch, the options that only a batch uses are refused.
  for (const CLI::Option* opt : app.get_options()) {
    const std::string name = opt->get_name();
    const bool batchOption = std::find(std::begin(kBatchOptions), std::end(kBatchOptions), name) != std::end(kBatchOptions);
    if (batch && !batchOption && opt->count() > 0)
      return fail(name + ": with --batch, each job's settings come from the manifest");
    if (!batch && (name == "--task" || name == "--force" || name == "--check") && opt->count() > 0)
      return fail(name + " needs --batch");
  }
  // Colour space names are checked only when given. Empty means each file's own rules apply.
  if (app.count("--input-colorspace") && !knownColourSpace(o.inputColourSpace, error)) return fail("--input-colorspace: " + error);
  if (app.count("--output-colorspace") && !knownColourSpace(o.outputColourSpace, error))
    return fail("--output-colorspace: " + error);
  // --list and a batch line end here, so neither needs --output or --camera.
  if (o.list || batch) return true;  // a batch line holds no job of its own
  if (o.output.empty()) return fail("--output is required (or --list to see what the scene holds)");
  if (!views.empty() && (!o.camera.empty() || !o.project.empty()))
    return fail("--view replaces --camera and --project: give each camera (and its photo) as --view CAMERA[=PHOTO]");
  // Each --view splits at its first '=', so a photo path may itself contain '='. "cam" gives no
  // photo, while "cam=" and "=p.jpg" are refused.
  for (const std::string& v : views) {
    const size_t eq = v.find('=');
    ViewSpec view{v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1)};
    if (view.camera.empty() || (eq != std::string::npos && view.photo.empty()))
      return fail("--view \"" + v + "\": expected CAMERA or CAMERA=PHOTO");
    o.views.push_back(view);
  }
  // Without --view, the single view is built from --camera and --project, and an empty --project
  // means the scene's materials.
  if (o.views.empty()) {
    if (o.camera.empty()) return fail("--camera is required (or --list to see the scene's cameras)");
    o.views.push_back({o.camera, o.project});
  }
  // camera and project then always mirror the first view, whichever form of the options gave it.
  o.camera = o.views.front().camera;
  o.project = o.views.front().photo;
  o.blend = blend == "best" ? Blend::Best : Blend::Weighted;
  // An absent --size leaves width and height at 0, for the camera to decide.
  if (!size.empty() && !parseSize(size, o.width, o.height, error)) return fail(error);
  // An explicit empty --object would otherwise quietly become the plain view, because a bake is
  // decided below by a non-empty object name.
  if (app.count("--object") && o.object.empty()) return fail("--object \"\": give the name of a polygon object, or leave --object out for the plain view");
  if (!checkFormat(o.output, o.bits, error)) return fail(error);
  if (!passes.empty() && !parsePasses(passes, o.passes, error)) return fail("--passes: " + error);
  if (!falloff.empty() && !parseFalloff(falloff, o.falloff, error)) return fail(error);
  o.maskOcclusion = occlusion == "mask";
  const bool bake = !o.object.empty();
  if (o.views.size() > 1 && !bake) return fail("several views need --object: they are blended into its texture");
  // --udim and the <UDIM> token in the output name are each refused without the other.
  const bool tokened = o.output.find("<UDIM>") != std::string::npos;
  if (o.udim && !tokened) return fail("--udim: the output name needs the <UDIM> token, e.g. -o bake.<UDIM>.exr");
  if (!o.udim && tokened) return fail("-o " + o.output + ": <UDIM> is replaced only with --udim");
  if (o.udim && !o.exportModel.empty()) return fail("--udim with --export-model: a glTF model holds one texture, not a tile set");
  // These options are refused for the plain view only when given explicitly, so their defaults
  // never trip this check.
  for (const char* name : {"--occlusion", "--falloff", "--export-model", "--blend", "--blend-power", "--fill-unseen", "--udim"})
    if (!bake && app.count(name)) return fail(std::string(name) + " needs --object: it applies to a bake");
  if (o.falloff.on && !o.maskOcclusion) return fail("--falloff needs --occlusion mask: it fades the masked alpha");
  if (!o.exportModel.empty()) {
    // The extension is lowercased first, so NAME.GLB is accepted too.
    std::string ext = std::filesystem::path(o.exportModel).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".glb") return fail("--export-model " + o.exportModel + ": the model is written as glTF binary; name it NAME.glb");
  }
  // The -1 default is resolved only now that bake is known: 16 for a bake, 0 for the plain view.
  if (o.margin < 0) o.margin = bake ? 16 : 0;
  if (!region.empty() && !parseRegion(region, o.region, error)) return fail(error);
  // With no --size, the region is checked against 65536 on each side, the largest side parseSize
  // allows.
  if (!checkRegion(o.region, o.width ? o.width : 65536, o.height ? o.height : 65536, error)) return fail(error);
  // The visibility and weight passes need a bake, and the direction pass needs exactly one sample
  // per pixel.
  for (Pass p : o.passes) {
    if ((p == Pass::Visibility || p == Pass::Weight) && !bake)
      return fail(std::string("--passes ") + passInfo(p).name + " needs --object: it compares each hit with the point the lens aimed at");
    if (p == Pass::Direction && o.samples != 1)
      return fail("--passes direction needs --samples 1: it is the one ray of each pixel");
  }
  return true;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& o, int& exit) { return parse(argc, argv, o, exit, nullptr, nullptr); }

// Runs parse in listing mode on a bare program name, so the keys come from the same option table
// that checks each job.
std::vector<JobKey> jobKeys() {
  Options o;
  int exit = 0;
  std::vector<JobKey> keys;
  const char* argv[] = {"pryn-render"};
  parse(1, argv, o, exit, nullptr, &keys);
  return keys;
}

bool parseJob(const std::vector<std::string>& args, Options& o, std::string& error) {
  // A program name goes first because app.parse treats argv[0] as the program and skips it.
  std::vector<const char*> argv = {"pryn-render"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  int exit = 0;
  // Passing error as the job string keeps batch detection off and turns every message into the
  // returned error.
  return parse(static_cast<int>(argv.size()), argv.data(), o, exit, &error, nullptr);
}

}  // namespace pryn::render
