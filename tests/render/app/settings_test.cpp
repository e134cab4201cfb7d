// Unit tests of the settings: the text parsers, the table the command line is built from, its checks
// and the exit codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "describe_settings.h"
#include "exit_codes.h"
#include "parse.h"
#include "settings.h"

namespace pryn::render {
namespace {

// Joins the arguments with single spaces so that a failing case prints its command line; an empty
// list gives "".
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// What parseSettings makes of a command line (the program's name first), with what it prints.
struct CommandLine {
  // The value parseSettings returns: true only when the run should go on.
  bool ok = false;
  // Starts at -1, so a case where parseSettings never sets the exit code shows up as -1 in a
  // failure message.
  int exit = -1;
  Settings settings;
  std::string out, err;
};

// Puts the program's name first, as a real argv has it. The argv pointers point into the strings
// of the local copy `args`, which is not resized after this, so they stay valid for the call.
CommandLine run(std::vector<std::string> args) {
  args.insert(args.begin(), "pryn-render");
  std::vector<char*> argv;
  // std::string::data() gives a non-const char* here, which parseSettings' char** argument needs.
  for (std::string& a : args) argv.push_back(a.data());
  CommandLine r;
  // Both streams are captured before the call and read back after it. Anything parseSettings
  // prints therefore lands in `out` and `err` instead of the test log.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.ok = parseSettings(static_cast<int>(argv.size()), argv.data(), r.settings, r.exit);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// ---- The text parsers

TEST(ParseSize, Cases) {
  // Rows that should fail leave w and h at 0 and never compare them. "16384x16384" is 268435456
  // pixels, exactly the limit, so it passes; "20000x20000" is 400000000 and fails. "70000x1" fails
  // on its side alone, which is over 65536.
  const struct {
    const char* text;
    bool ok;
    int32_t w, h;
  } cases[] = {{"2048x1024", true, 2048, 1024}, {"1X1", true, 1, 1},  {"0x10", false, 0, 0},
               {"10x", false, 0, 0},           {"x10", false, 0, 0}, {"-5x10", false, 0, 0},
               {"10x10x", false, 0, 0},        {"abc", false, 0, 0}, {"70000x1", false, 0, 0},
               {"20000x20000", false, 0, 0},   {"16384x16384", true, 16384, 16384}};
  for (const auto& c : cases) {
    int32_t w = 0, h = 0;
    std::string error;
    EXPECT_EQ(parseSize(c.text, w, h, error), c.ok) << c.text << ": " << error;
    if (c.ok) {
      EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.w, c.h)) << c.text;
    } else {
      // Every refusal must quote the text it was given.
      EXPECT_NE(error.find(c.text), std::string::npos) << "the message names the value: " << error;
    }
  }
}

// Tells text that is not WIDTHxHEIGHT apart from a well-formed size beyond the limits. A side too
// long to fit a number counts as out of range, not as malformed.
TEST(ParseSize, TheMessageTellsTheFormFromTheLimits) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {{"big", "expected WIDTHxHEIGHT"},
               {"10x", "expected WIDTHxHEIGHT"},
               {"0x10", "each side must be 1 to 65536 pixels"},
               {"20000x20000", "at most 268435456 pixels in all"},
               {"99999999999999999999x1", "each side must be 1 to 65536 pixels"}};  // too long for a number
  for (const auto& c : cases) {
    int32_t w = 0, h = 0;
    std::string error;
    EXPECT_FALSE(parseSize(c.text, w, h, error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
  }
}

// A falloff is two angles "START,END" in degrees. Both lie in 0..90 and START may not exceed END,
// so "45,45" passes, "85,60" and "60,91" fail, and "nan" is refused.
TEST(ParseFalloff, Cases) {
  const struct {
    const char* text;
    bool ok;
    double start, end;
  } cases[] = {{"60,85", true, 60, 85}, {"0,90", true, 0, 90},   {"45,45", true, 45, 45}, {"70.5,80", true, 70.5, 80},
               {"85,60", false, 0, 0},  {"-1,80", false, 0, 0},  {"60,91", false, 0, 0}, {"60", false, 0, 0},
               {"60,", false, 0, 0},    {"a,b", false, 0, 0},    {"60,80,90", false, 0, 0}, {"nan,80", false, 0, 0}};
  for (const auto& c : cases) {
    Falloff f;
    std::string error;
    EXPECT_EQ(parseFalloff(c.text, f, error), c.ok) << c.text << ": " << error;
    if (c.ok) {
      // A successful parse also switches the falloff on.
      EXPECT_TRUE(f.on) << c.text;
      EXPECT_EQ(std::make_pair(f.start, f.end), std::make_pair(c.start, c.end)) << c.text;
    } else {
      EXPECT_NE(error.find(c.text), std::string::npos) << "the message names the value: " << error;
    }
  }
}

// Spaces after commas are accepted and a repeated pass counts once. The result comes out as
// Coverage then Visibility, whatever order the text gave.
TEST(ParsePasses, OrderRepeatsAndUnknown) {
  std::vector<Pass> passes;
  std::string error;
  ASSERT_TRUE(parsePasses("visibility, coverage,visibility", passes, error)) << error;
  EXPECT_EQ(passes, (std::vector<Pass>{Pass::Coverage, Pass::Visibility}));
  EXPECT_FALSE(parsePasses("coverage,visibilty", passes, error));
  // The message quotes the unknown name, and it must also contain the correct "visibility". The
  // misspelling "visibilty" does not contain that word, so the list of known passes has to supply
  // it.
  EXPECT_NE(error.find("\"visibilty\""), std::string::npos) << error;
  EXPECT_NE(error.find("visibility"), std::string::npos) << "the known passes are listed: " << error;
}

// The first ten rows fail on form and the last three on order. Unlike parseSize, a number too big
// to read ("99999999999") counts as bad form here. "-1" does read as a number and then fails the 0
// <= X0 rule.
TEST(ParseRegion, Cases) {
  const struct {
    const char* text;
    bool ok;
    Region want;
    const char* says;
  } cases[] = {
      {"0,0,512,512", true, {0, 0, 512, 512}, ""},
      {"16,8,17,9", true, {16, 8, 17, 9}, ""},
      {"0,0,16", false, {}, "expected X0,Y0,X1,Y1"},
      {"0,0,16,16,", false, {}, "expected X0,Y0,X1,Y1"},
      {"0,0,16,16,4", false, {}, "expected X0,Y0,X1,Y1"},
      {"0;0;16;16", false, {}, "expected X0,Y0,X1,Y1"},
      {"a,0,16,16", false, {}, "expected X0,Y0,X1,Y1"},
      {"0,0,1.5,16", false, {}, "expected X0,Y0,X1,Y1"},
      {"0,0,99999999999,16", false, {}, "expected X0,Y0,X1,Y1"},
      {"", false, {}, "expected X0,Y0,X1,Y1"},
      {"16,0,0,16", false, {}, "needs 0 <= X0 < X1 and 0 <= Y0 < Y1"},
      {"0,16,16,16", false, {}, "needs 0 <= X0 < X1 and 0 <= Y0 < Y1"},
      {"-1,0,16,16", false, {}, "needs 0 <= X0 < X1 and 0 <= Y0 < Y1"},
  };
  for (const auto& c : cases) {
    Region r;
    std::string error;
    EXPECT_EQ(parseRegion(c.text, r, error), c.ok) << "\"" << c.text << "\": " << error;
    if (c.ok) {
      EXPECT_EQ(std::vector<int32_t>({r.x0, r.y0, r.x1, r.y1}),
                std::vector<int32_t>({c.want.x0, c.want.y0, c.want.x1, c.want.y1}))
          << c.text;
    } else {
      // Every refusal starts with the option's name, followed by the text it was given.
      EXPECT_NE(error.find(std::string("--region ")), std::string::npos) << c.text << ": " << error;
      EXPECT_NE(error.find(c.text), std::string::npos) << "the message names the value: " << error;
      EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
    }
  }
}

// regionOutside returns the whole message. The second row shows that 65536, the largest side, is
// used as the image size in it.
TEST(RegionOutside, NamesTheRegionAndTheImage) {
  const struct {
    Region region;
    int32_t width, height;
    const char* want;
  } cases[] = {{{0, 0, 65, 16}, 64, 64, "--region 0,0,65,16: outside the 64x64 image"},
               {{8, 40, 16, 70000}, 65536, 65536, "--region 8,40,16,70000: outside the 65536x65536 image"}};
  for (const auto& c : cases) EXPECT_EQ(regionOutside(c.region, c.width, c.height), c.want);
}

// ---- The table

template <class Member>
struct ValueOf;
// Takes a pointer-to-data-member type apart to get the member's value type. The primary template
// has no definition, so any other alternative in the variant fails to compile.
template <class Class, class Value>
struct ValueOf<Value Class::*> {
  using type = Value;
};

// Whether the field, of Settings or of the texts, holds a Value.
template <class Value>
bool holds(const SettingField& field) {
  // Each alternative of the SettingField variant is a pointer to a member. The visitor compares
  // the type that member holds with Value.
  return std::visit([](auto member) { return std::is_same_v<typename ValueOf<decltype(member)>::type, Value>; }, field);
}

// Flags, whole numbers and numbers fill a bool, an int32_t or a double and can never repeat. Text,
// list and file settings fill a vector<string> when repeatable and a single string when not.
TEST(SettingTable, EachKindFillsAFieldThatHoldsIt) {
  for (const Setting& s : settingTable()) {
    bool fits = false;
    switch (s.kind) {
      case ValueKind::Flag: fits = holds<bool>(s.field) && !s.repeatable; break;
      case ValueKind::Whole: fits = holds<int32_t>(s.field) && !s.repeatable; break;
      case ValueKind::Number: fits = holds<double>(s.field) && !s.repeatable; break;
      case ValueKind::Text:
      case ValueKind::List:
      case ValueKind::File:
        fits = s.repeatable ? holds<std::vector<std::string>>(s.field) : holds<std::string>(s.field);
        break;
    }
    // s.field.index() names which variant alternative the field is, for when a kind and its field
    // disagree.
    EXPECT_TRUE(fits) << s.name << ": kind " << static_cast<int>(s.kind) << ", repeatable " << s.repeatable
                      << ", field alternative " << s.field.index();
  }
}

// Long keys and short letters must each be unique; a shortName of 0 means the setting has no
// letter. Only "scene" is positional. findSetting must return the very same table entry (pointer
// equality), and a near miss such as "sample" gives nullptr.
TEST(SettingTable, NamesAreUniqueAndOnlyTheSceneFilesArePositional) {
  std::set<std::string> keys;
  std::set<char> shorts;
  for (const Setting& s : settingTable()) {
    EXPECT_TRUE(keys.insert(s.key()).second) << s.name << " twice";
    if (s.shortName) {
      EXPECT_TRUE(shorts.insert(s.shortName).second) << s.name << ": -" << s.shortName << " twice";
    }
    EXPECT_EQ(s.positional(), s.key() == "scene") << s.name;
    EXPECT_EQ(findSetting(s.key()), &s) << s.name;
    EXPECT_FALSE(s.help.empty()) << s.name;
  }
  EXPECT_EQ(findSetting("sample"), nullptr);
}

// --module, --threads and --quiet may appear both on a batch's command line and in its manifest.
// The other four belong only to the command line.
TEST(SettingTable, TheBatchLineTakesTheBatchsOwnSettings) {
  std::set<std::string> batchLine, notKeys;
  for (const Setting& s : settingTable()) {
    if (s.batchLine) batchLine.insert(s.name);
    if (!s.manifestKey) notKeys.insert(s.name);
  }
  EXPECT_EQ(batchLine,
            (std::set<std::string>{"--batch", "--task", "--force", "--check", "--module", "--threads", "--quiet"}));
  EXPECT_EQ(notKeys, (std::set<std::string>{"--batch", "--task", "--force", "--check"}));
}

// A setting given its default text reads as one not given.
TEST(SettingTable, DefaultTextsAgreeWithTheSettingsDefaults) {
  // A bake's minimal command line; "--" ends the options, so "s.gltf" is read as the scene.
  const std::vector<std::string> job = {"-o", "a.png", "--camera", "C", "--object", "O", "--", "s.gltf"};
  Settings plain;
  std::string error;
  ASSERT_TRUE(parseJob(job, plain, error)) << error;
  int defaults = 0;
  for (const Setting& s : settingTable()) {
    // Skips settings that have no default text and those a manifest cannot hold.
    if (!*s.defaultText || !s.manifestKey) continue;
    ++defaults;
    std::vector<std::string> args = job;
    // Prepends "NAME=DEFAULT", such as "--samples=" followed by that setting's default text, to
    // the same job.
    args.insert(args.begin(), std::string(s.name) + "=" + s.defaultText);
    Settings given;
    ASSERT_TRUE(parseJob(args, given, error)) << joined(args) << ": " << error;
    // describe turns Settings into text, so a default that parses to a different value shows up as
    // a difference.
    EXPECT_EQ(describe(given), describe(plain)) << s.name << " " << s.defaultText;
  }
  // Guards against the loop quietly checking nothing when the table's defaults or keys change.
  EXPECT_GE(defaults, 5) << "samples, blend, blend-power, occlusion, threads";
}

// ---- The command line's checks

struct LineCase {
  std::vector<std::string> args;
  int exit;
  // An empty text is found in any message, so such cases check only the exit code here.
  const char* says;  // in the message on stderr
};

TEST(CommandLine, ChecksAndTheirMessages) {
  // The base job has no --object, so bake-only options added by `with` are refused for that
  // reason.
  const std::vector<std::string> job = {"s.gltf", "-o", "a.png", "--camera", "C"};
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), job.begin(), job.end());
    return more;
  };
  // The first rows show fractions accepted for number settings and refused for whole ones. The
  // --batch rows show job settings and a scene refused beside a manifest, while the batch's own
  // settings are accepted.
  const LineCase cases[] = {
      {with({"--max-memory", "1.5"}), kExitOk, ""},
      {with({"--object", "O", "--blend-power", "2.5"}), kExitOk, ""},
      {with({"--samples", "1.5"}), kExitUsage, "--samples"},
      {with({"--samples", "0"}), kExitUsage, "--samples"},
      {with({"--task", "0"}), kExitUsage, "--task needs --batch"},
      {with({"--check"}), kExitUsage, "--check needs --batch"},
      {{"--batch", "m.json", "--camera", "C"}, kExitUsage,
       "--camera: with --batch, each job's settings come from the manifest"},
      {{"--batch", "m.json", "s.gltf"}, kExitUsage, "scene: with --batch"},
      {{"--batch", "m.json", "--threads", "2", "-q", "--module", "m.so", "--task", "1", "--force"}, kExitOk, ""},
      {with({"--occlusion", "ignore"}), kExitUsage, "--occlusion needs --object: it applies to a bake"},
      {with({"--uv", "1"}), kExitUsage, "--uv requires --object"},
      {{"s.gltf", "--list", "--occlusion", "ignore"}, kExitOk, ""},
      {{"s.gltf", "--camera", "C"}, kExitUsage, "--output is required"},
      {{"s.gltf", "-o", "a.png"}, kExitUsage, "--camera is required"},
      {with({"--size", "64x64", "--region", "0,0,65,16"}), kExitUsage, "--region 0,0,65,16: outside the 64x64 image"},
      {with({"--region", "0,0,70000,16"}), kExitUsage, "--region 0,0,70000,16: outside the 65536x65536 image"},
      {{"s.gltf", "-o", "a.xyz", "--camera", "C"}, kExitUsage,
       "-o a.xyz: unsupported output format \".xyz\" (use .png, .tif, .tiff or .exr)"},
      {with({"--bits", "32"}), kExitUsage, "--bits 32: a.png is png, which holds 8 or 16-bit channels"},
      {with({"--object", "O", "--export-model", "m.gltf"}), kExitUsage,
       "--export-model m.gltf: the model is written as glTF binary; name it NAME.glb"},
      {with({"--passes", "visibility"}), kExitUsage, "--passes visibility needs --object"},
      {with({"--passes", "direction", "--samples", "4"}), kExitUsage, "--passes direction needs --samples 1"},
      {with({"--view", "A"}), kExitUsage, "--view replaces --camera and --project"},
  };
  for (const LineCase& c : cases) {
    const CommandLine r = run(c.args);
    // Success is expected exactly for the kExitOk rows. The exit code is compared only when
    // parsing stopped.
    EXPECT_EQ(r.ok, c.exit == kExitOk) << joined(c.args) << "\n" << r.err;
    if (!r.ok) {
      EXPECT_EQ(r.exit, c.exit) << joined(c.args) << "\n" << r.err;
    }
    EXPECT_NE(r.err.find(c.says), std::string::npos) << joined(c.args) << ": lacks \"" << c.says << "\"\n" << r.err;
    if (c.exit == kExitOk) {
      // A run that goes on must print nothing to stderr.
      EXPECT_EQ(r.err, "") << joined(c.args);
    }
  }
}

// 1.5 and 2.5 are exact in binary, so exact equality is a fair test of the double fields.
TEST(CommandLine, FractionsLandWhereTheyAreTaken) {
  const CommandLine r = run({"s.gltf", "-o", "a.png", "--camera", "C", "--object", "O", "--max-memory", "1.5",
                             "--blend-power", "2.5"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.settings.maxMemory, 1.5);
  EXPECT_EQ(r.settings.blendPower, 2.5);
}

// --help stops the run (false) yet exits with kExitOk, and prints to stdout.
TEST(CommandLine, HelpListsThePassesAndTheExitCodes) {
  const CommandLine r = run({"--help"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exit, kExitOk);
  const Setting* passes = findSetting("passes");
  ASSERT_NE(passes, nullptr);
  for (const PassInfo& p : passTable()) {
    // In the --passes help each pass takes its own line, indented two spaces, as "NAME:
    // DESCRIPTION".
    const std::string entry = std::string("\n  ") + p.name + ": " + p.description;
    EXPECT_NE(passes->help.find(entry), std::string::npos) << "--passes help lacks " << p.name << "\n" << passes->help;
    EXPECT_NE(r.out.find(std::string(" ") + p.name + ": "), std::string::npos)
        << "--help lacks " << p.name << "\n" << r.out;
  }
  // The texts include the help's own line breaks, so a change to how the help is wrapped breaks
  // these checks.
  for (const char* words : {"Exit codes: 0 done, 1 internal error, 2 bad option (also an output that would replace an "
                           "input,\na size beyond the limits or the memory), 3 scene or image problem",
                           "4 module not loaded, 5 output not written.\nSIGINT, SIGTERM and SIGHUP remove unfinished files"})
    EXPECT_NE(r.out.find(words), std::string::npos) << "--help lacks \"" << words << "\"\n" << r.out;
}

// ---- Exit codes

TEST(ExitCodes, WorseExitFollowsTheOrder) {
  // worseExit picks the more serious of two codes, from worst to best 1, 4, 2, 3, 5, 0. For
  // example, 5 and 3 give 3, and 2 and 4 give 4. Each row is checked both ways round, so the
  // function must be symmetric.
  const struct {
    int a, b, want;
  } cases[] = {{0, 0, 0}, {0, 5, 5}, {5, 3, 3}, {3, 2, 2}, {2, 4, 4},
               {4, 1, 1}, {1, 0, 1}, {0, 4, 4}, {3, 5, 3}, {2, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(worseExit(c.a, c.b), c.want) << c.a << " and " << c.b;
    EXPECT_EQ(worseExit(c.b, c.a), c.want) << c.b << " and " << c.a;
  }
}

TEST(ExitCodes, TheBatchHelpStatesTheTablesOrder) {
  std::string order = "from worst to best";
  // kExitCodes is an array, so `&e == kExitCodes` is true only for its first entry, which gets a
  // space instead of a comma. The result reads "from worst to best 1, 4, 2, 3, 5, 0".
  for (const ExitCode& e : kExitCodes) order += std::string(&e == kExitCodes ? " " : ", ") + std::to_string(e.code);
  EXPECT_EQ(order, "from worst to best 1, 4, 2, 3, 5, 0");
  const Setting* batch = findSetting("batch");
  ASSERT_NE(batch, nullptr);
  std::string help = batch->help;
  // The help is wrapped across lines; turning newlines into spaces lets the phrase match wherever
  // it breaks.
  std::replace(help.begin(), help.end(), '\n', ' ');
  EXPECT_NE(help.find(order), std::string::npos) << help;
}

}  // namespace
}  // namespace pryn::render
