#pragma once

// pryn-render's exit codes, declared once: each code's words in --help and its place from worst to best.

namespace pryn::render {

enum Exit : int {
  kExitOk = 0,
  kExitInternal = 1,  // a fault of the program itself, or out of memory
  kExitUsage = 2,     // a bad option or value
  kExitScene = 3,     // a scene or image that cannot be read, an unknown name, an object the lens refuses
  kExitModule = 4,    // the plug-in module cannot be loaded or started
  kExitOutput = 5     // the output cannot be written
};

struct ExitCode {
  Exit code;
  const char* help;  // its words in --help's list of exit codes
};

// Worst first, the order in which a batch reports the worst of its jobs: a fault of the program, no
// module (no job can run), then the user's mistakes.
inline constexpr ExitCode kExitCodes[] = {
    {kExitInternal, "internal error"},
    {kExitModule, "module not loaded"},
    {kExitUsage, "bad option (also an output that would replace an input, a size beyond the limits or the memory)"},
    {kExitScene,
     "scene or image problem (unreadable, not a regular file, too large, unknown name, object without UVs)"},
    {kExitOutput, "output not written"},
    {kExitOk, "done"},
};

// The worse of two exit codes in kExitCodes' order; of two codes it does not hold, the larger.
constexpr int worseExit(int a, int b) {
  for (const ExitCode& e : kExitCodes)
    if (a == e.code || b == e.code) return e.code;
  return a > b ? a : b;
}

}  // namespace pryn::render
