/*
 * Builds the command line from one table of Setting rows in four groups (scene, bake, run, batch),
 * each row giving its option's name, kind, help, the field it fills and any extra CLI11 checks.
 * addSetting binds each row to a member of Settings, or of SettingTexts for values parsed only
 * after CLI11 has run. parse then runs the checks that span several settings in a fixed order,
 * stopping at the first fault. The same path serves the real command line, whose messages go to
 * stderr, and each manifest job rebuilt as an argv by parseJob, whose message comes back in a
 * string.
 */
#include "settings.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <type_traits>

#include "colour.h"
#include "image_writer.h"

namespace pryn::render {

namespace {

using K = ValueKind;

// ---- The table

std::string passesHelp() {
  // One indented line per entry of passTable: its name, then its description.
  std::string help = "Extra passes, comma-separated:";
  for (const PassInfo& p : passTable()) help += std::string("\n  ") + p.name + ": " + p.description;
  return help;
}

// What to render, from where, and how large.
std::vector<Setting> sceneSettings() {
  // "scene" has no leading dash, so it is the positional argument; fields of SettingTexts (such as
  // size) hold raw text that the checks below parse.
  return {
      {.name = "scene", .kind = K::File, .repeatable = true,
       .help = "Scene files (glTF 2.0, OBJ, FBX, Collada ...); several are merged", .field = &Settings::scenes},
      {.name = "--output", .shortName = 'o', .kind = K::File,
       .help = "Output image: .png, .tif/.tiff or .exr (required unless --list)", .field = &Settings::output},
      {.name = "--camera",
       .help = "The camera to render from: its exact name, or its path (Parent/Child) where names repeat (required "
               "unless --list)",
       .field = &Settings::camera},
      {.name = "--object", .help = "The polygon object to bake into: exact name or path", .field = &Settings::object},
      // Checked while parsing, so that --list refuses it too.
      {.name = "--uv",
       .help = "The object's UV map to bake into, by name (FBX) or index (0 = the first, glTF TEXCOORD_n); default 0",
       .bakeOnly = true, .field = &Settings::uv, .cli = [](CLI::Option& o) { o.needs("--object"); }},
      {.name = "--list", .kind = K::Flag,
       .help = "Print the scene's objects (type, name, path, triangles, UV maps and the UDIM tiles they touch) and "
               "cameras (angles, aspect, position), then stop",
       .field = &Settings::list},
      {.name = "--size",
       .help = "Output size WIDTHxHEIGHT (default 1024x1024; the plain view follows the camera's aspect)",
       .field = &SettingTexts::size},
      {.name = "--samples", .kind = K::Whole, .defaultText = "1",
       .help = "Samples per pixel, stratified; 1 samples the pixel centre", .field = &Settings::samples,
       .cli = [](CLI::Option& o) { o.check(CLI::Range(1, 4096)); }},
      {.name = "--project", .kind = K::File,
       .help = "Shade with this image projected through the camera instead of the materials",
       .field = &Settings::project},
      {.name = "--band-rows", .kind = K::Whole,
       .help = "Render and write this many rows at a time, so that large images never sit whole in memory\n"
               "(default: as many as 256 MB of frame buffers holds, or a quarter of --max-memory; a band is\n"
               "written while the next renders; --fill-unseen and --export-model need the whole image at once)",
       .field = &Settings::bandRows, .cli = [](CLI::Option& o) { o.check(CLI::Range(1, 65536)); }},
  };
}

// The views of a bake, how they blend, and what the bake's texels hold.
std::vector<Setting> bakeSettings() {
  // Rows marked bakeOnly are refused without --object by checkBake; --margin is not among them,
  // and a negative margin is later replaced by checkBake.
  return {
      {.name = "--view", .repeatable = true,
       .help = "A view of the bake, CAMERA or CAMERA=PHOTO (the photo projected from that camera); repeat it for\n"
               "several cameras. Each view is one render of the lens; their results are blended per texel. The\n"
               "one-view form is --camera with --project",
       .field = &SettingTexts::views},
      {.name = "--blend", .defaultText = "weighted",
       .help = "How views make a texel: weighted (the views' colours, each weighted by visibility times\n"
               "max(0, facing) to the --blend-power, normalised over the views that see the texel) or best (the\n"
               "view of the largest weight) (default weighted)",
       .bakeOnly = true, .field = &SettingTexts::blend,
       .cli = [](CLI::Option& o) { o.check(CLI::IsMember({"weighted", "best"})); }},
      {.name = "--blend-power", .kind = K::Number, .defaultText = "2",
       .help = "The power of the facing cosine in a view's weight (default 2)", .bakeOnly = true,
       .field = &Settings::blendPower, .cli = [](CLI::Option& o) { o.check(CLI::Range(0.0, 64.0)); }},
      {.name = "--fill-unseen", .kind = K::Flag,
       .help = "Fill the covered texels no view sees from the nearest seen texel, for a texture without holes\n"
               "(by default they stay transparent, for a later bake or paint to fill)",
       .bakeOnly = true, .field = &Settings::fillUnseen},
      {.name = "--udim", .kind = K::Flag,
       .help = "Bake every UDIM tile the object's UVs touch (1001 + u tile + 10 x v tile), each into its own image\n"
               "at --size: the output name's <UDIM> is replaced by the tile's number (-o bake.<UDIM>.exr)",
       .bakeOnly = true, .field = &Settings::udim},
      {.name = "--margin", .kind = K::Whole,
       .help = "Grow the islands by this many pixels into texels outside every island, each taking the nearest\n"
               "covered texel's colour, alpha and passes (not the coverage) (default 16 for a bake, 0 for the plain "
               "view)",
       .field = &Settings::margin, .cli = [](CLI::Option& o) { o.check(CLI::Range(0, 4096)); }},
      {.name = "--occlusion", .defaultText = "mask",
       .help = "mask: a bake's texels are transparent where the camera does not see them or their surface faces "
               "away\n(alpha is the share of samples that reach the texel's own surface); ignore: filled with "
               "whatever\nthe camera's ray meets first (default mask)",
       .bakeOnly = true, .field = &SettingTexts::occlusion,
       .cli = [](CLI::Option& o) { o.check(CLI::IsMember({"mask", "ignore"})); }},
      {.name = "--falloff",
       .help = "START,END: fade a bake's alpha from 1 to 0 as the angle between the surface normal and the\n"
               "direction to the camera goes from START to END degrees (default off)",
       .bakeOnly = true, .field = &SettingTexts::falloff},
      {.name = "--export-model", .kind = K::File,
       .help = "Also write the baked object with the bake as its base-colour texture, as glTF binary (.glb)",
       .bakeOnly = true, .field = &Settings::exportModel},
      {.name = "--passes", .kind = K::List, .help = passesHelp(), .field = &SettingTexts::passes},
  };
}

// How the program runs, what it reads and writes, and which window of the image.
std::vector<Setting> runSettings() {
  // Rows marked batchLine (--threads, --module, --quiet here) are accepted on a line with --batch;
  // checkLine refuses the others there.
  return {
      {.name = "--threads", .kind = K::Whole, .defaultText = "0", .help = "Worker threads (0: all cores)",
       .batchLine = true, .field = &Settings::threads, .cli = [](CLI::Option& o) { o.check(CLI::Range(0, 4096)); }},
      {.name = "--module", .kind = K::File, .help = "The plug-in module to load (default: the built pryn)",
       .batchLine = true, .field = &Settings::module},
      {.name = "--max-memory", .kind = K::Number,
       .help = "Refuse a render whose estimate exceeds this many GB (default: the memory available)",
       .field = &Settings::maxMemory, .cli = [](CLI::Option& o) { o.check(CLI::PositiveNumber); }},
      {.name = "--bits", .kind = K::Whole,
       .help = "Bits per channel: PNG 8 or 16, TIFF 8, 16 or 32 (float), EXR 16 (half) or 32", .field = &Settings::bits,
       .cli = [](CLI::Option& o) { o.check(CLI::IsMember({8, 16, 32})); }},
      {.name = "--input-colorspace",
       .help = "Colour space of every image read (the scene's textures and the photos of --project and --view)\n"
               "whatever the file says: linear, sRGB or Rec709. Default: the file's own statement (PNG's sRGB or gAMA\n"
               "chunk, OpenEXR: linear), else sRGB for 8 and 16-bit integer data and linear for float data.\n"
               "Images are decoded to linear light with straight alpha, then premultiplied: filtering and\n"
               "blending happen in linear light",
       .field = &Settings::inputColourSpace, .label = "NAME"},
      {.name = "--output-colorspace",
       .help = "Colour space of the written image: linear, sRGB or Rec709. Default: linear for OpenEXR and\n"
               "32-bit TIFF, sRGB for 8 and 16-bit PNG and TIFF (stored with straight alpha). A PNG says its\n"
               "space in its chunks (TIFF and OpenEXR files hold no statement). Passes are data, never\n"
               "converted (PNG passes say linear); the --export-model texture is always sRGB, as glTF wants",
       .field = &Settings::outputColourSpace, .label = "NAME"},
      {.name = "--confine", .kind = K::File, .repeatable = true,
       .help = "Read only files inside this folder (repeat it for several): every file a scene names (glTF\n"
               "buffers and images, OBJ material libraries, textures of any format) must lie in one, after\n"
               "symbolic links and \"..\" are resolved; a scene that names another is refused (exit 3). The\n"
               "scene files themselves may lie anywhere. For scenes from others (default: anywhere)",
       .field = &Settings::confine, .label = "DIR"},
      {.name = "--quiet", .shortName = 'q', .kind = K::Flag,
       .help = "Hide the module's start banner and the progress bar", .batchLine = true, .field = &Settings::quiet},
      {.name = "--region",
       .help = "Render and write only this window of the image, X0,Y0,X1,Y1 in pixels (X1, Y1 exclusive): the\n"
               "whole render's pixels there. The file keeps the window's origin and the full size (EXR data\n"
               "window, TIFF position, PNG offset). The window is rendered grown by --margin, so margins\n"
               "that cross its edge are the whole render's too",
       .field = &SettingTexts::region},
  };
}

// A batch's own: its jobs' settings come from the manifest, where options that name files take paths
// relative to it.
std::vector<Setting> batchSettings() {
  // These rows have manifestKey false and batchLine true, which checkLine reads as "only with
  // --batch": --task 3 alone gives "--task needs --batch".
  return {
      {.name = "--batch", .kind = K::File,
       .help = "Render the jobs of this JSON manifest: a list of objects whose keys are the long option names\n"
               "(\"scene\": a file or a list of files; \"passes\": a text or a list; flags true or false).\n"
               "Relative paths are relative to the manifest's directory. Jobs on the same scene files\n"
               "share one import, in the manifest's order of first use. The exit code is the worst job's,\n"
               "from worst to best 1, 4, 2, 3, 5, 0; a bad manifest runs no job (exit 2).",
       .manifestKey = false, .batchLine = true, .field = &Settings::batch},
      {.name = "--task", .kind = K::Whole,
       .help = "With --batch: run only job K (0-based), e.g. one job per task of a cluster array",
       .manifestKey = false, .batchLine = true, .field = &Settings::task,
       .cli = [](CLI::Option& o) { o.check(CLI::NonNegativeNumber); }},
      {.name = "--force", .kind = K::Flag,
       .help = "With --batch: render jobs that are complete too. A job is complete, and skipped, while the record\n"
               "its last render left beside the output (.NAME.pryn-job) holds: the same settings, its scene\n"
               "files, photos and the textures it read unchanged (size and time), every file it wrote as written",
       .manifestKey = false, .batchLine = true, .field = &Settings::force},
      {.name = "--check", .kind = K::Flag,
       .help = "With --batch: check the whole manifest, print its number of jobs and render nothing",
       .manifestKey = false, .batchLine = true, .field = &Settings::check},
  };
}

// ---- The command line built from the table

const char* const kAbout =
    "pryn-render: renders a scene through the pryn module. With --object, the camera's view baked into\n"
    "the object's UV layout (the projection lens); without it, the camera's plain view.";

// Words into lines of at most `width`; a one-character word (an exit code, "a") stays with the next.
std::string wrap(const std::string& text, size_t width) {
  // Words are split on whitespace; a one-character word is held in unit and joined to the next
  // word so it never ends a line. A unit longer than width still gets a line of its own.
  std::istringstream words(text);
  std::string word, unit, line, wrapped;
  while (words >> word) {
    unit += (unit.empty() ? "" : " ") + word;
    // The last word of the text is not held back, since nothing follows it.
    if (word.size() == 1 && words.peek() != EOF) continue;
    if (!line.empty() && line.size() + 1 + unit.size() > width) {
      wrapped += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + unit;
    unit.clear();
  }
  return wrapped + line;
}

// --help's list of exit codes, in the order of their numbers.
std::string exitFooter() {
  // Sorted by number so the list reads "0 ..., 1 ..., 2 ..." whatever the order of kExitCodes.
  std::vector<ExitCode> codes(std::begin(kExitCodes), std::end(kExitCodes));
  std::sort(codes.begin(), codes.end(), [](const ExitCode& a, const ExitCode& b) { return a.code < b.code; });
  std::string text = "Exit codes:";
  for (size_t i = 0; i < codes.size(); ++i)
    text += " " + std::to_string(codes[i].code) + " " + codes[i].help + (i + 1 < codes.size() ? "," : ".");
  // The code list is wrapped at 100 columns; the signal sentence goes on its own line after it.
  return wrap(text, 100) + "\nSIGINT, SIGTERM and SIGHUP remove unfinished files and exit with 128 + the signal's number.";
}

// The value's name in --help: the row's, else its kind's.
const char* label(const Setting& s) {
  // A row's own label wins; otherwise the kind decides, and a flag gets no value name at all.
  if (*s.label) return s.label;
  switch (s.kind) {
    case K::Flag: return "";
    case K::Whole: return "INT";
    case K::Number: return "FLOAT";
    case K::Text: return "TEXT";
    case K::List: return "LIST";
    case K::File: return "FILE";
  }
  return "";
}

// The two overloads are chosen by the member pointer's class: a Settings member is read from o, a
// SettingTexts member from t, so one visitor can serve every alternative of s.field.
template <class Value>
Value& fieldOf(Settings& o, SettingTexts&, Value Settings::*field) {
  return o.*field;
}
template <class Value>
Value& fieldOf(Settings&, SettingTexts& t, Value SettingTexts::*field) {
  return t.*field;
}

// The row's option, bound to the field it fills; a field held as text starts with the default text.
void addSetting(CLI::App& app, const Setting& s, Settings& o, SettingTexts& t) {
  // A row with a short name becomes "-o,--output", the comma-separated form CLI11 takes; a
  // positional row keeps its bare name.
  const std::string names = s.shortName ? std::string{'-', s.shortName, ','} + s.name : std::string(s.name);
  CLI::Option* opt = std::visit(
      [&](auto field) {
        auto& value = fieldOf(o, t, field);
        using Value = std::remove_reference_t<decltype(value)>;
        // Bool fields become flags and every other field an option; a string field is first set to
        // the row's non-empty defaultText, so it holds the default when the option is not given.
        if constexpr (std::is_same_v<Value, bool>) {
          return app.add_flag(names, value, s.help);
        } else {
          if constexpr (std::is_same_v<Value, std::string>) {
            if (*s.defaultText) value = s.defaultText;
          }
          return app.add_option(names, value, s.help);
        }
      },
      s.field);
  // Only a non-empty label replaces CLI11's type name.
  if (*label(s)) opt->type_name(label(s));
  // The positional scene files are required here; parse clears this for a batch line.
  if (s.positional()) opt->required();
  // The row's extra checks, such as ranges and allowed values.
  if (s.cli) s.cli(*opt);
}

// Whether argv holds --batch: a batch line holds no job of its own.
bool batchLine(int argc, const char* const* argv) {
  // Looked at before parsing, since a batch line must not require scenes; both "--batch FILE" and
  // "--batch=FILE" count.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--batch" || std::string(argv[i]).rfind("--batch=", 0) == 0) return true;
  return false;
}

// ---- Checks once every setting is read; each returns the first fault's message, or nothing

// With --batch only the batch's own settings; without it none of those that only a batch has.
std::string checkLine(const CLI::App& app, bool batch) {
  // Only options actually given are weighed. On a batch line any row not marked batchLine is
  // refused; without --batch, rows that are batchLine but not manifestKey are refused, while rows
  // such as --threads are accepted both ways.
  for (const Setting& s : settingTable()) {
    if (app.count(s.name) == 0) continue;
    if (batch && !s.batchLine)
      return std::string(s.name) + ": with --batch, each job's settings come from the manifest";
    if (!batch && s.batchLine && !s.manifestKey) return std::string(s.name) + " needs --batch";
  }
  return "";
}

// Checked only when given, so an unset colour space never reaches knownColourSpace.
std::string checkColourSpaces(const CLI::App& app, const Settings& o) {
  std::string error;
  if (app.count("--input-colorspace") && !knownColourSpace(o.inputColourSpace, error))
    return "--input-colorspace: " + error;
  if (app.count("--output-colorspace") && !knownColourSpace(o.outputColourSpace, error))
    return "--output-colorspace: " + error;
  return "";
}

// The views, from --view or else from --camera and --project.
std::string readViews(Settings& o, const SettingTexts& t) {
  // Reached only for a job of its own, neither --list nor a batch line, so --output is required
  // from here on.
  if (o.output.empty()) return "--output is required (or --list to see what the scene holds)";
  if (!t.views.empty() && (!o.camera.empty() || !o.project.empty()))
    return "--view replaces --camera and --project: give each camera (and its photo) as --view CAMERA[=PHOTO]";
  for (const std::string& v : t.views) {
    // Split at the first '=': "Cam=photo.png" gives camera "Cam" and photo "photo.png", "Cam"
    // gives no photo, while "=x" and "Cam=" are refused.
    const size_t eq = v.find('=');
    ViewSpec view{v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1)};
    if (view.camera.empty() || (eq != std::string::npos && view.photo.empty()))
      return "--view \"" + v + "\": expected CAMERA or CAMERA=PHOTO";
    o.views.push_back(view);
  }
  // Without --view, one view is made from --camera and --project.
  if (o.views.empty()) {
    if (o.camera.empty()) return "--camera is required (or --list to see the scene's cameras)";
    o.views.push_back({o.camera, o.project});
  }
  // The first view is copied back so that code reading o.camera and o.project sees it.
  o.camera = o.views.front().camera;
  o.project = o.views.front().photo;
  // Any text other than "best" gives Weighted; the row's IsMember check has already limited the
  // text to the two names.
  o.blend = t.blend == "best" ? Blend::Best : Blend::Weighted;
  return "";
}

// The output name's format as the command line words its fault.
std::string checkOutputFormat(const std::string& path, int32_t bits) {
  std::string why;
  // formatProblem's kinds get the option they blame as a prefix; a Stream fault is passed on with
  // its own words.
  switch (formatProblem(path, bits, why)) {
    case FormatProblem::None: return "";
    case FormatProblem::Extension: return "-o " + why;
    case FormatProblem::Bits: return "--bits " + std::to_string(bits) + ": " + why;
    case FormatProblem::Stream: return why;
  }
  // Reached only for a value outside the enumerators.
  return why;
}

// The settings given as texts, and the object and the output named.
std::string readTexts(const CLI::App& app, Settings& o, const SettingTexts& t) {
  std::string error;
  // Parsed only when given; otherwise width and height keep what Settings starts with.
  if (!t.size.empty() && !parseSize(t.size, o.width, o.height, error)) return error;
  // app.count tells --object "" (given, empty) apart from no --object, which is the plain view.
  if (app.count("--object") && o.object.empty())
    return "--object \"\": give the name of a polygon object, or leave --object out for the plain view";
  if (error = checkOutputFormat(o.output, o.bits); !error.empty()) return error;
  if (!t.passes.empty() && !parsePasses(t.passes, o.passes, error)) return "--passes: " + error;
  if (!t.falloff.empty() && !parseFalloff(t.falloff, o.falloff, error)) return error;
  // The occlusion text starts as "mask", so masking is on unless "ignore" was given.
  o.maskOcclusion = t.occlusion == "mask";
  return "";
}

std::string checkExportModel(const std::string& path) {
  // The extension is lowercased, so "model.GLB" passes; any other extension is refused.
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".glb") return "";
  return "--export-model " + path + ": the model is written as glTF binary; name it NAME.glb";
}

// What only a bake takes, and what goes together.
std::string checkBake(const CLI::App& app, Settings& o) {
  // A bake is exactly a render with an object named.
  const bool bake = !o.object.empty();
  if (o.views.size() > 1 && !bake) return "several views need --object: they are blended into its texture";
  // The <UDIM> token and --udim must come together: either one alone is refused.
  const bool tokened = o.output.find("<UDIM>") != std::string::npos;
  if (o.udim && !tokened) return "--udim: the output name needs the <UDIM> token, e.g. -o bake.<UDIM>.exr";
  if (!o.udim && tokened) return "-o " + o.output + ": <UDIM> is replaced only with --udim";
  if (o.udim && !o.exportModel.empty())
    return "--udim with --export-model: a glTF model holds one texture, not a tile set";
  // Judged by app.count, so only options the user gave are refused, not defaults.
  for (const Setting& s : settingTable())
    if (s.bakeOnly && !bake && app.count(s.name)) return std::string(s.name) + " needs --object: it applies to a bake";
  // falloff.on is set only by parseFalloff, so this applies only when --falloff was given.
  if (o.falloff.on && !o.maskOcclusion) return "--falloff needs --occlusion mask: it fades the masked alpha";
  if (!o.exportModel.empty())
    if (std::string error = checkExportModel(o.exportModel); !error.empty()) return error;
  // A negative margin becomes 16 for a bake and 0 for the plain view.
  if (o.margin < 0) o.margin = bake ? 16 : 0;
  return "";
}

// The region, inside the size when it is known, and what the passes need.
std::string checkRegionAndPasses(Settings& o, const SettingTexts& t) {
  std::string error;
  if (!t.region.empty() && !parseRegion(t.region, o.region, error)) return error;
  // An unknown size (0) is taken as the largest allowed side, 65536, so the region is still
  // checked against the biggest image there could be.
  const int32_t width = o.width ? o.width : 65536, height = o.height ? o.height : 65536;
  if (!regionInside(o.region, width, height)) return regionOutside(o.region, width, height);
  // Each pass's needs are checked in the order the passes were given; the first unmet one is
  // reported.
  for (Pass p : o.passes) {
    const PassInfo& pass = passInfo(p);
    if (pass.needsBake && o.object.empty())
      return std::string("--passes ") + pass.name +
             " needs --object: it compares each hit with the point the lens aimed at";
    if (pass.needsOneSample && o.samples != 1)
      return std::string("--passes ") + pass.name + " needs --samples 1: it is the one ray of each pixel";
  }
  return "";
}

std::string check(const CLI::App& app, bool batch, Settings& o, const SettingTexts& t) {
  std::string error = checkLine(app, batch);
  if (error.empty()) error = checkColourSpaces(app, o);
  // The order matters: line and colour-space faults come first; --list and a batch line stop here,
  // since neither holds a job whose views, output and bake could be checked.
  if (!error.empty() || o.list || batch) return error;  // a batch line holds no job of its own
  if (error = readViews(o, t); !error.empty()) return error;
  if (error = readTexts(app, o, t); !error.empty()) return error;
  if (error = checkBake(app, o); !error.empty()) return error;
  return checkRegionAndPasses(o, t);
}

// The command line (argv[0] first), or one job of a manifest (`job` given: its message goes there,
// not to stderr).
bool parse(int argc, const char* const* argv, Settings& o, int& exit, std::string* job) {
  CLI::App app{kAbout};
  SettingTexts texts;
  for (const Setting& s : settingTable()) addSetting(app, s, o, texts);
  app.footer(exitFooter());
  // Only the real command line can be a batch line; a manifest job (job non-null) never is.
  const bool batch = !job && batchLine(argc, argv);
  // On a batch line nothing is required, so no scene file has to be given.
  if (batch)
    for (CLI::Option* opt : app.get_options()) opt->required(false);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A batch's own setting without --batch, which CLI11 would call a missing scene.
    if (const std::string misuse = batch || job ? "" : checkLine(app, false); !misuse.empty() && !app.count("--help")) {
      std::fprintf(stderr, "pryn-render: %s\n", misuse.c_str());
      exit = kExitUsage;
      return false;
    }
    // A manifest job gets CLI11's message in the string and usage as its exit code; nothing is
    // printed.
    if (job) {
      *job = e.what();
      exit = kExitUsage;
    } else {
      // app.exit prints the help or the fault and returns 0 for --help, which maps to kExitOk.
      exit = app.exit(e) == 0 ? kExitOk : kExitUsage;  // prints the help, or the fault
    }
    return false;
  }
  // The checks that span several settings run only after CLI11 has filled every field.
  const std::string error = check(app, batch, o, texts);
  if (error.empty()) return true;
  if (job)
    *job = error;
  else
    std::fprintf(stderr, "pryn-render: %s\n", error.c_str());
  exit = kExitUsage;
  return false;
}

}  // namespace

// The leading "--" is dropped: "--output" gives "output", and "scene" stays "scene"; short names
// are not keys.
std::string Setting::key() const { return std::string(name).substr(name[0] == '-' ? 2 : 0); }

// A row is positional exactly when its name has no leading dash.
bool Setting::positional() const { return name[0] != '-'; }

const std::vector<Setting>& settingTable() {
  // Built on the first call and kept; rows follow the group order scene, bake, run, batch, which
  // checkLine and the manifest's key list follow too.
  static const std::vector<Setting> table = [] {
    std::vector<Setting> rows;
    for (auto group : {sceneSettings, bakeSettings, runSettings, batchSettings})
      for (Setting& s : group()) rows.push_back(std::move(s));
    return rows;
  }();
  return table;
}

const Setting* findSetting(const std::string& key) {
  const std::vector<Setting>& table = settingTable();
  // A linear search by long key; an unknown key, or a short name, gives nullptr.
  const auto it = std::find_if(table.begin(), table.end(), [&](const Setting& s) { return s.key() == key; });
  return it == table.end() ? nullptr : &*it;
}

// A null job sends messages to stderr and sets exit for the caller.
bool parseSettings(int argc, char** argv, Settings& settings, int& exit) {
  return parse(argc, argv, settings, exit, nullptr);
}

bool parseJob(const std::vector<std::string>& args, Settings& settings, std::string& error) {
  // A program name is put first since CLI11 skips argv[0]; the pointers point into args, which
  // outlives the call.
  std::vector<const char*> argv = {"pryn-render"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  int exit = 0;
  // The exit code is dropped: a job's fault is told through error alone.
  return parse(static_cast<int>(argv.size()), argv.data(), settings, exit, &error);
}

}  // namespace pryn::render
