#pragma once

// pryn-render's command line: the settings, their defaults and help, and their checks.

#include <cstdint>
#include <string>
#include <vector>

#include "passes.h"
#include "renderer.h"
#include "region.h"

namespace pryn::render {

// Exit codes, also listed in --help.
enum Exit : int {
  kExitOk = 0,
  kExitInternal = 1,  // a fault of the program itself, or out of memory
  kExitUsage = 2,     // a bad option or value
  kExitScene = 3,     // a scene or image that cannot be read, an unknown name, an object the lens refuses
  kExitModule = 4,    // the plug-in module cannot be loaded or started
  kExitOutput = 5     // the output cannot be written
};

// One view of a bake: a camera, and the photo taken from it (empty: the scene's materials).
struct ViewSpec {
  std::string camera, photo;
};

// How several views make one texel: the mean weighted by each view's weight, or the best view's.
enum class Blend { Weighted, Best };

struct Options {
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

// Parses and checks the command line. False when the program should stop at once, with the exit
// code in `exit` (0 after --help); messages are already printed.
bool parseOptions(int argc, char** argv, Options& options, int& exit);

// A key of a batch manifest's job: an option of the single-job command line, by its long name.
struct JobKey {
  enum Kind { Flag, Number, Text, List };  // List: a text of comma-separated items, or a list of them
  std::string name;                        // without dashes; "scene" for the scene files
  Kind kind = Text;
  bool many = false;  // several values (the scene files): one, or a list of them
  bool path = false;  // a file name, which a manifest gives relative to its own directory
};
// Every option a job of a manifest can set.
std::vector<JobKey> jobKeys();

// Parses and checks one job given as command-line arguments (without the program's name) exactly as
// the command line is checked, printing nothing; false with the message.
bool parseJob(const std::vector<std::string>& args, Options& options, std::string& error);

// "WxH" with two positive integers of at most 65536 and at most 2^28 pixels; false with the reason.
bool parseSize(const std::string& text, int32_t& width, int32_t& height, std::string& error);

// "START,END" in degrees, 0 <= START <= END <= 90; false with the reason.
bool parseFalloff(const std::string& text, Falloff& falloff, std::string& error);

}  // namespace pryn::render
