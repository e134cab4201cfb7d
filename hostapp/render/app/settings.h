#pragma once

// pryn-render's settings, declared once in a table that both the command line and a batch manifest's jobs read.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "exit_codes.h"
#include "facing.h"
#include "parse.h"
#include "passes.h"
#include "region.h"
#include "views.h"

namespace CLI {
class Option;
}

namespace pryn::render {

// One view of a bake: a camera, and the photo taken from it (empty: the scene's materials).
struct ViewSpec {
  std::string camera, photo;
};

struct Settings {
  std::vector<std::string> scenes;
  std::string output;
  std::string camera;
  std::string object;  // empty: the plain view of the camera
  std::string uv;      // the object's UV map the lens unwraps, by name or index; empty: map 0
  bool list = false;   // print what the scene holds and stop
  int32_t width = 0, height = 0;  // 0: chosen from the camera
  int32_t samples = 1;
  std::string project;
  int32_t margin = -1;  // -1: 16 for a bake, 0 for the plain view
  bool maskOcclusion = true;
  Falloff falloff;
  std::string exportModel;  // a .glb file for the baked object with its texture; empty for none
  // The views: from --view, else the one view of --camera and --project.
  std::vector<ViewSpec> views;
  Blend blend = Blend::Weighted;
  double blendPower = 2;
  bool fillUnseen = false;  // covered texels no view sees take the nearest seen texel's values
  bool udim = false;        // one image per UDIM tile the UVs touch, named by the output's <UDIM> token
  std::vector<Pass> passes;
  int32_t threads = 0;  // 0: all cores
  std::string module;
  std::vector<std::string> confine;  // folders every file a scene names must lie in; empty: anywhere
  int32_t bits = 0;  // 0: the format's default
  // Colour spaces (colour.h's names), empty for the rules of each file: every image read, and the image written.
  std::string inputColourSpace, outputColourSpace;
  double maxMemory = 0;  // GB a render may plan to use; 0: the memory available
  int32_t bandRows = 0;  // rows rendered and written at once; 0: as many as the band budget holds
  Region region;     // whole: the full image
  bool quiet = false;
  // A batch: the manifest of jobs, the one job to run (-1: every job), and whether complete outputs are redone.
  std::string batch;
  int32_t task = -1;
  bool force = false;
  bool check = false;  // check the manifest, print its number of jobs, render nothing
};

// The settings held as given while parsing, and read once every setting is known.
struct SettingTexts {
  std::string size, passes, occlusion, falloff, blend, region;
  std::vector<std::string> views;
};

// What a setting's value is, on the command line and in a manifest alike.
enum class ValueKind {
  Flag,    // present or not; true or false in a manifest
  Whole,   // a whole number
  Number,  // a number, fractions too
  Text,
  List,  // comma-separated items; in a manifest a text or a list of texts
  File   // a file name; a manifest's are relative to its directory
};

// The field a setting fills: one of Settings', or a text read after parsing.
using SettingField = std::variant<bool Settings::*, int32_t Settings::*, double Settings::*, std::string Settings::*,
                                  std::vector<std::string> Settings::*, std::string SettingTexts::*,
                                  std::vector<std::string> SettingTexts::*>;

// A row of the settings table.
struct Setting {
  const char* name = "";  // "--output"; the scene files, the one positional setting, are "scene"
  char shortName = 0;     // 'o' for -o
  ValueKind kind = ValueKind::Text;
  bool repeatable = false;  // given several times (the positional: several values)
  // The value when the setting is not given, as a command line gives it; empty when it has none or
  // the value is chosen later. A field held as text starts with it; Settings' own defaults agree.
  const char* defaultText = "";
  std::string help;
  bool bakeOnly = false;     // needs --object
  bool manifestKey = true;   // a key of a manifest's job
  bool batchLine = false;    // allowed on a command line with --batch
  SettingField field = {};
  void (*cli)(CLI::Option&) = nullptr;  // CLI11's checks of the value, or of another setting it needs
  const char* label = "";               // the value's name in --help when not its kind's

  // The name without dashes, as a manifest's key.
  std::string key() const;
  bool positional() const;
};

// Every setting, in the order of --help.
const std::vector<Setting>& settingTable();
// The row of a key ("samples"), or null.
const Setting* findSetting(const std::string& key);

// Parses and checks the command line. False when the program should stop at once, with the exit
// code in `exit` (0 after --help); messages are already printed.
bool parseSettings(int argc, char** argv, Settings& settings, int& exit);

// Parses and checks one job given as command-line arguments (without the program's name) exactly as
// the command line is checked, printing nothing; false with the message.
bool parseJob(const std::vector<std::string>& args, Settings& settings, std::string& error);

}  // namespace pryn::render
