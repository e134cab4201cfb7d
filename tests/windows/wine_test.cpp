// The Windows module's contract, proven under wine: the stand-in host core, cross-built, loads
// pryn.rer64 from beside this program and drives it through c4d_main and the function table.
// GoogleTest is not available for mingw, so a small runner: one line per failed check with its
// inputs, then "N passed, N failed"; the exit status is non-zero when any check failed.

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "module.h"
#include "render_driver.h"
#include "resources.h"
#include "scene.h"

// Last, so that its macros (LoadString, min, max) touch none of the headers above.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace fs = std::filesystem;
using pryn::host::Host;
using pryn::host::Module;

namespace {

// ---- the runner -------------------------------------------------------------------------------

int passed = 0;
// Counts failed checks. main exits with 1 when this is non-zero, and each failure has already
// printed its own line by then.
int failed = 0;
// Set by main before each case runs, so that every FAIL line names the case it came from.
std::string currentCase;

// The text overloads turn check inputs into readable strings for failure lines. CHECK_EQ picks one
// by the types of got and want, so both sides need a matching overload; this is why callers write
// int32_t{...}, int64_t{0} or size_t{1} for the expected value.
std::string text(int32_t v) { return std::to_string(v); }
std::string text(int64_t v) { return std::to_string(v); }
std::string text(size_t v) { return std::to_string(v); }
// %.17g prints enough significant digits to round-trip a double, so two values that differ only in
// their last bits still print differently.
std::string text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
// Pointers print in hex through uintptr_t. For example, the all-ones junk pointer in actionTable
// prints as 0xffffffffffffffff.
std::string text(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}
// Quotes the string and escapes newlines and double quotes, so a multi-line value such as the
// banner stays on one FAIL line. Backslashes are copied as they are.
std::string text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
  return out + "\"";
}
// Prints each coordinate with the double overload, so near-equal vectors can be told apart in the
// message.
std::string text(const Vector64& v) { return "(" + text(v.x) + ", " + text(v.y) + ", " + text(v.z) + ")"; }

// Records one outcome and returns it, so callers can guard a dependent check, e.g. index
// console[0] only when the size check passed. The flush keeps the line even if the loaded module
// later brings the process down.
bool check(bool ok, int line, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAIL %s (wine_test.cpp:%d): %s\n", currentCase.c_str(), line, what.c_str());
    std::fflush(stdout);
  }
  return ok;
}

// The condition is stringified as written, and the caller's inputs are appended in brackets.
#define CHECK(cond, inputs) check((cond), __LINE__, std::string(#cond) + "  [" + (inputs) + "]")
// The immediately invoked lambda evaluates got and want exactly once each. A call with effects,
// such as f.call(3), therefore runs once yet can still be printed. Both values must compare with
// == and have a text overload.
#define CHECK_EQ(got, want, inputs)                                                                      \
  [&](const auto& got_, const auto& want_) {                                                       \
    return check(got_ == want_, __LINE__,                                                            \
                 std::string(#got) + " = " + text(got_) + ", expected " + text(want_) + "  [" + (inputs) + \
                     "]");                                                                            \
  }((got), (want))

// ---- the module under test --------------------------------------------------------------------

constexpr int32_t kLensId = 1039113;
// The exact console entry expected after a start. It is compared whole, so every space and newline
// must match.
const char* const kBanner = "========================== \nVelmora  \nPRYN Plugin V. 1.1 initialized\n ==========================";

// 32768 wide characters is the Windows long-path limit. The buffer is then cut to the length the
// call reports.
fs::path exeDirectory() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf).parent_path();
}

// Set in main, from argv[1] or beside the executable. Both the loading cases and the copies in
// resourceDirectories read it.
fs::path modulePath;  // pryn.rer64 beside this program
// Removed at the start of resourceDirectories and again at the end of main, with errors ignored
// both times.
fs::path scratch;     // directories the resource-layout cases build

// Renders a module call for failure messages, with the pointer arguments in hex.
std::string callText(int32_t action, const void* p1, const void* p2, const void* p3) {
  return "c4d_main(" + text(action) + ", " + text(p1) + ", " + text(p2) + ", " + text(p3) + ")";
}

// A module freshly loaded into a host started afresh: module globals (the open counter among
// them) live in the library, so only unloading resets them.
struct Fresh {
  // Owned by this Fresh. It is reset to null when the load fails, which operator bool reports so
  // each case can return early.
  std::unique_ptr<Module> module = std::make_unique<Module>();
  std::string path;     // as given to the loader
  std::string absPath;  // as handed to the module at open
  // Host counters read right after the reset. expectNothingHeld compares differences against them,
  // not absolute counts.
  int64_t allocations = 0, resources = 0, clones = 0;

  // The steps run in this order: reset the host, clear the start-up path, read the baselines, then
  // load. That way the baselines come before anything the load itself takes. path is passed to the
  // loader as given, while open hands absPath to the module.
  explicit Fresh(const fs::path& p = modulePath) : path(p.string()), absPath(fs::absolute(p).string()) {
    Host& h = Host::instance();
    h.reset();
    // With no start-up path, the resource lookup uses the module's own directory until a case sets
    // one (see resourceDirectories).
    h.startupPath.clear();
    allocations = h.liveAllocations();
    resources = h.liveResources();
    clones = h.liveClones();
    std::string error;
    const bool ok = module->load(path, error);
    CHECK(ok, "load " + path + ": " + error);
    if (!ok) module.reset();
  }
  explicit operator bool() const { return module != nullptr; }

  // Forwards to the module's entry point. Unused arguments default to null.
  int32_t call(int32_t action, void* p1 = nullptr, void* p2 = nullptr, void* p3 = nullptr) const {
    return module->call(action, p1, p2, p3);
  }
  // Action 1 receives the host function table as argument 1 and the absolute module path as
  // argument 3. nullPath shows that argument 2 is not read as the path. const_cast is needed only
  // because the entry takes void*.
  int32_t open() const { return call(1, Host::instance().table(), nullptr, const_cast<char*>(absPath.c_str())); }
  // Passes an integer through a pointer-sized argument. actionTable shows that only the low 32
  // bits count: 0x100000001 answers like 1, and 0x100000000 answers like 0.
  static void* id(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

  // Whatever the module took from the host is back once it is closed.
  void expectNothingHeld(const std::string& when) const {
    // Each counter is checked as a difference from the baseline, so anything the host held before
    // this load does not count against the module.
    const Host& h = Host::instance();
    CHECK_EQ(h.liveAllocations() - allocations, int64_t{0}, "host allocations still held " + when);
    CHECK_EQ(h.liveResources() - resources, int64_t{0}, "resources still held " + when);
    CHECK_EQ(h.liveClones() - clones, int64_t{0}, "object clones still held " + when);
  }
};

// Makes one call and compares its answer with want as int32_t. On failure the message shows the
// full call with its arguments.
#define EXPECT_CALL_ANSWER(fresh, want, action, p1, p2, p3) \
  CHECK_EQ((fresh).call((action), (p1), (p2), (p3)), int32_t{want}, callText((action), (p1), (p2), (p3)))

// ---- PE image reading -------------------------------------------------------------------------

const IMAGE_NT_HEADERS64* ntHeaders(const BYTE* base) {
  // e_lfanew is the file offset from the DOS header to the NT headers. The headers are read with
  // the 64-bit layout that a .rer64 image uses.
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
}

// Reads the export directory of an image mapped in this process, so every RVA is simply added to
// the base. functionCount also counts exports reachable only by ordinal, which lets the case catch
// an unnamed export that the name list would miss. With no export directory it reports zero
// exports and an empty list.
std::vector<std::string> exportedNames(HMODULE image, DWORD& functionCount) {
  const auto* base = reinterpret_cast<const BYTE*>(image);
  const IMAGE_DATA_DIRECTORY& dir = ntHeaders(base)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  functionCount = 0;
  std::vector<std::string> names;
  if (dir.VirtualAddress == 0) return names;
  const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  functionCount = exp->NumberOfFunctions;
  const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  // AddressOfNames is an array of RVAs, one per name, each pointing to a NUL-terminated string.
  for (DWORD i = 0; i < exp->NumberOfNames; ++i) names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
  return names;
}

std::vector<std::string> importedLibraries(HMODULE image) {
  const auto* base = reinterpret_cast<const BYTE*>(image);
  const IMAGE_DATA_DIRECTORY& dir = ntHeaders(base)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<std::string> names;
  if (dir.VirtualAddress == 0) return names;
  // The import descriptor array ends with an entry whose Name is 0, and that entry stops the loop.
  for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d)
    names.emplace_back(reinterpret_cast<const char*>(base + d->Name));
  return names;
}

// Lowercases ASCII letters only, independent of locale, which is enough for DLL names.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The GNU runtime DLLs (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) are linked in statically, so
// nothing beyond what every Windows has is needed beside the binaries.
void expectNoRuntimeDlls(HMODULE image, const std::string& who) {
  // rfind(x, 0) == 0 is a prefix test. For example, LIBSTDC++-6.DLL lowercases to libstdc++-6.dll
  // and fails, while KERNEL32.dll passes.
  for (const std::string& dll : importedLibraries(image)) {
    const std::string name = lower(dll);
    CHECK(name.rfind("lib", 0) != 0, who + " imports " + dll);
  }
}

// ---- files ------------------------------------------------------------------------------------

void writeFile(const fs::path& file, const std::string& content) {
  // Creates the parent directories first, so files can be written deep inside scratch paths that
  // do not exist yet.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// A copy of the shipped resources whose string 10000 says where it came from.
void writeResources(const fs::path& dir, const std::string& displayName) {
  // File by file: mingw's fs::copy refuses a directory tree whose target directory exists.
  const fs::path shipped = modulePath.parent_path() / "res";
  // Every file and subdirectory of the shipped res is recreated under dir, at the same relative
  // path.
  fs::create_directories(dir);
  for (const auto& entry : fs::recursive_directory_iterator(shipped)) {
    const fs::path target = dir / fs::relative(entry.path(), shipped);
    if (entry.is_directory())
      fs::create_directories(target);
    else
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
  }
  // Replaces strings.txt entirely with a single line: 10000 "displayName". The registered display
  // name then shows which res directory the module actually read.
  writeFile(dir / "strings.txt", "10000 \"" + displayName + "\"\n");
}

// The display name a started module registered its lens under, or "(none)".
std::string registeredName() {
  // Looks up whatever the host recorded for the lens id.
  const pryn::host::Plugin* p = Host::instance().plugin(kLensId);
  return p ? p->name : std::string("(none)");
}

// ---- the cases --------------------------------------------------------------------------------

void exportsAndImports() {
  Fresh f;
  if (!f) return;
  // The module is mapped in this process by Fresh, so GetModuleHandleW finds it by its absolute
  // path without loading it a second time.
  HMODULE image = GetModuleHandleW(fs::absolute(modulePath).wstring().c_str());
  if (!CHECK(image != nullptr, "GetModuleHandle " + f.absPath)) return;
  DWORD functions = 0;
  const std::vector<std::string> names = exportedNames(image, functions);
  // Exactly one named export and one function slot, and that name must be c4d_main.
  CHECK_EQ(names.size(), size_t{1}, "named exports of " + f.path);
  CHECK_EQ(static_cast<size_t>(functions), size_t{1}, "exported functions of " + f.path);
  for (const std::string& n : names) CHECK_EQ(n, std::string("c4d_main"), "export of " + f.path);
  expectNoRuntimeDlls(image, f.path);
  // The test executable itself must not need the GNU runtime DLLs either.
  expectNoRuntimeDlls(GetModuleHandleW(nullptr), "pryn_wine_test.exe");
}

void actionTable() {
  Fresh f;
  if (!f) return;
  void* table = Host::instance().table();
  void* path = const_cast<char*>(f.absPath.c_str());
  // All bits set. It shows that the answers to actions 4 and 5 do not depend on the arguments
  // passed.
  void* junk = reinterpret_cast<void*>(~uintptr_t{0});

  // Query and "not handled" need no open.
  EXPECT_CALL_ANSWER(f, 5, 4, nullptr, nullptr, nullptr);
  EXPECT_CALL_ANSWER(f, -1, 5, nullptr, nullptr, nullptr);

  // Open, message 1, then start. After these the console must hold exactly the one banner entry.
  EXPECT_CALL_ANSWER(f, 1, 1, table, nullptr, path);
  EXPECT_CALL_ANSWER(f, 1, 6, Fresh::id(1), nullptr, nullptr);
  EXPECT_CALL_ANSWER(f, 1, 2, nullptr, nullptr, nullptr);
  // The number of console entries is the check that later actions print nothing more.
  CHECK_EQ(Host::instance().console().size(), size_t{1}, "console entries after one start");

  EXPECT_CALL_ANSWER(f, 5, 4, nullptr, nullptr, nullptr);
  EXPECT_CALL_ANSWER(f, 5, 4, table, Fresh::id(1), path);
  EXPECT_CALL_ANSWER(f, 5, 4, junk, junk, junk);
  EXPECT_CALL_ANSWER(f, -1, 5, nullptr, nullptr, nullptr);
  EXPECT_CALL_ANSWER(f, -1, 5, table, Fresh::id(1), path);

  // Message 1 after the load answers as the load did; an id whose low 32 bits are 1 is message 1.
  EXPECT_CALL_ANSWER(f, 1, 6, Fresh::id(1), nullptr, nullptr);
  // Ids other than 1 follow below, including 0x100000000, whose low 32 bits are 0; each must
  // answer -1.
  EXPECT_CALL_ANSWER(f, 1, 6, Fresh::id(0x100000001ULL), nullptr, nullptr);
  for (uint64_t id : {uint64_t{0}, uint64_t{2}, uint64_t{3}, uint64_t{1000}, uint64_t{0xFFFFFFFFULL}, uint64_t{0x100000000ULL}})
    EXPECT_CALL_ANSWER(f, -1, 6, Fresh::id(id), nullptr, nullptr);

  // Unknown actions, including both int32 extremes, answer -1 whether or not arguments are passed.
  for (int32_t action : {0, 7, 8, 9, 100, -1, -3, INT32_MAX, INT32_MIN}) {
    EXPECT_CALL_ANSWER(f, -1, action, nullptr, nullptr, nullptr);
    EXPECT_CALL_ANSWER(f, -1, action, table, Fresh::id(1), path);
  }
  // None of those printed or registered anything more.
  CHECK_EQ(Host::instance().console().size(), size_t{1}, "console entries after the other actions");

  // Close answers 1, and from then on everything the module took from the host must be released.
  EXPECT_CALL_ANSWER(f, 1, 3, nullptr, nullptr, nullptr);
  f.expectNothingHeld("after the close");
}

void resourceLoadFailure() {
  Fresh f;
  if (!f) return;
  // Makes the host refuse resource loading. Open still answers 1, but message 1 then answers -1.
  Host::instance().refuseResources = true;
  CHECK_EQ(f.open(), int32_t{1}, "open with the host refusing resources");
  EXPECT_CALL_ANSWER(f, -1, 6, Fresh::id(1), nullptr, nullptr);
  // One load attempt only: a host that would now load them is not asked again.
  Host::instance().refuseResources = false;
  EXPECT_CALL_ANSWER(f, -1, 6, Fresh::id(1), nullptr, nullptr);
  // Close still answers 1, and nothing is left held, even though no resources were ever loaded.
  CHECK_EQ(f.call(3), int32_t{1}, "close");
  f.expectNothingHeld("after the close");
}

void openCloseCounting() {
  Fresh f;
  if (!f) return;
  Host& h = Host::instance();
  // Opens nest: two opens need two closes. The one resource taken by message 1 stays held until
  // the last close.
  CHECK_EQ(f.open(), int32_t{1}, "first open");
  CHECK_EQ(f.call(6, Fresh::id(1)), int32_t{1}, "message 1");
  CHECK_EQ(h.liveResources() - f.resources, int64_t{1}, "resources held after message 1");
  CHECK_EQ(f.open(), int32_t{1}, "second open");
  CHECK_EQ(f.call(3), int32_t{1}, "close balancing the second open");
  CHECK_EQ(h.liveResources() - f.resources, int64_t{1}, "resources held after a close that leaves one open");
  CHECK_EQ(f.call(3), int32_t{1}, "last close");
  f.expectNothingHeld("after the last close");
}

void versionBoundary() {
  Host& h = Host::instance();
  // Host interface versions up to 17038 are refused with -3, before anything is allocated. A close
  // after a refused open still answers 1.
  for (int32_t version : {17038, 17000, 16049, 0, -1, INT32_MIN}) {
    Fresh f;
    if (!f) return;
    h.version = version;
    CHECK_EQ(f.open(), int32_t{-3}, "open with host interface version " + text(version));
    CHECK_EQ(h.liveAllocations() - f.allocations, int64_t{0}, "allocations after a refused open, version " + text(version));
    CHECK_EQ(f.call(3), int32_t{1}, "close after the refused open");
    f.expectNothingHeld("after a refused open, version " + text(version));
  }
  // Versions from 17039 up are accepted. The registration always carries 17039, whatever the
  // host's own version is; for example, a host at INT32_MAX still receives 17039.
  for (int32_t version : {17039, 17040, INT32_MAX}) {
    Fresh f;
    if (!f) return;
    h.version = version;
    CHECK_EQ(f.open(), int32_t{1}, "open with host interface version " + text(version));
    CHECK_EQ(f.call(6, Fresh::id(1)), int32_t{1}, "message 1, version " + text(version));
    CHECK_EQ(f.call(2), int32_t{1}, "start, version " + text(version));
    const pryn::host::Plugin* p = h.plugin(kLensId);
    if (CHECK(p != nullptr, "lens registered, version " + text(version)))
      CHECK_EQ(p->version, int32_t{17039}, "version handed over with the registration");
    CHECK_EQ(f.call(3), int32_t{1}, "close, version " + text(version));
    f.expectNothingHeld("after the close, version " + text(version));
  }
  // The refused open counts: a later open is a second one and does no set-up; only after both are
  // closed does an open set the module up again.
  {
    Fresh f;
    if (!f) return;
    h.version = 17038;
    CHECK_EQ(f.open(), int32_t{-3}, "open with version 17038");
    h.version = 17039;
    CHECK_EQ(f.open(), int32_t{1}, "second open with version 17039");
    // A second open allocates nothing, which is how this case shows it did no set-up.
    CHECK_EQ(h.liveAllocations() - f.allocations, int64_t{0}, "a second open stores no path");
    CHECK_EQ(f.call(3), int32_t{1}, "close of the second open");
    CHECK_EQ(f.call(3), int32_t{1}, "close of the refused open");
    CHECK_EQ(f.open(), int32_t{1}, "open after both closes");
    // Only "more than before" is checked, because the size of the stored path depends on where the
    // module lies.
    CHECK(h.liveAllocations() - f.allocations > 0, "an open that is the first again stores the module path");
    CHECK_EQ(f.call(6, Fresh::id(1)), int32_t{1}, "message 1 after the new first open");
    CHECK_EQ(f.call(3), int32_t{1}, "close");
    f.expectNothingHeld("after the close");
  }
}

void nullPath() {
  Fresh f;
  if (!f) return;
  void* table = Host::instance().table();
  // A null path refuses the open with -3 before any allocation, and the close still answers 1.
  EXPECT_CALL_ANSWER(f, -3, 1, table, nullptr, nullptr);
  CHECK_EQ(Host::instance().liveAllocations() - f.allocations, int64_t{0}, "allocations after the refused open");
  EXPECT_CALL_ANSWER(f, 1, 3, nullptr, nullptr, nullptr);
  // Argument 2 is not the path.
  Fresh g;
  if (!g) return;
  // A path passed in argument 2 with a null argument 3 is refused the same way.
  EXPECT_CALL_ANSWER(g, -3, 1, table, const_cast<char*>(g.absPath.c_str()), nullptr);
  EXPECT_CALL_ANSWER(g, 1, 3, nullptr, nullptr, nullptr);
  g.expectNothingHeld("after the close");
}

void nullTable() {
  Fresh f;
  if (!f) return;
  void* path = const_cast<char*>(f.absPath.c_str());
  // Open without a function table answers -3. The start that follows then answers 0.
  EXPECT_CALL_ANSWER(f, -3, 1, nullptr, nullptr, path);
  // Nothing to work with: no start, no resources, nothing printed or registered.
  EXPECT_CALL_ANSWER(f, 0, 2, nullptr, nullptr, nullptr);
  EXPECT_CALL_ANSWER(f, -1, 6, Fresh::id(1), nullptr, nullptr);
  CHECK_EQ(Host::instance().console().size(), size_t{0}, "console entries");
  CHECK(Host::instance().plugin(kLensId) == nullptr, "lens registered without a table");
  EXPECT_CALL_ANSWER(f, 1, 3, nullptr, nullptr, nullptr);
  f.expectNothingHeld("after the close");
}

void bannerAndRegistration() {
  Fresh f;
  if (!f) return;
  Host& h = Host::instance();
  std::string error;
  // Module::start drives the start sequence itself and reports any failure through error.
  const bool started = f.module->start(error);
  CHECK(started, "start sequence: " + error);
  const std::vector<std::string> console = h.console();
  // The returned outcome guards the console[0] read below.
  if (CHECK_EQ(console.size(), size_t{1}, "console entries after start"))
    CHECK_EQ(console[0], std::string(kBanner), "the one console entry");
  std::string messages;
  for (const std::string& m : h.messages()) messages += m + "; ";
  // The messages are joined into one string only so that the failure line can show them.
  CHECK(h.messages().empty(), "host messages: " + messages);

  // The lens's display name is string 10000 of the module's own resources.
  std::string loadError;
  // The shipped resources are loaded here directly, to compare the display name against string
  // 10000.
  const auto shipped = pryn::host::loadResources((modulePath.parent_path() / "res").string(), loadError);
  if (!CHECK(shipped != nullptr, "shipped res: " + loadError)) return;
  const pryn::host::Plugin* p = h.plugin(kLensId);
  if (CHECK(p != nullptr, "plugin(1039113)")) {
    CHECK_EQ(p->type, int32_t{8}, "plug-in type");
    CHECK_EQ(p->id, kLensId, "plug-in id");
    CHECK_EQ(p->version, int32_t{17039}, "version handed over with the registration");
    CHECK(!p->name.empty(), "display name");
    // strings.at throws std::out_of_range if string 10000 is missing. main catches the exception
    // and counts it as one failure.
    CHECK_EQ(p->name, shipped->strings.at(10000), "display name against res/strings.txt");
    CHECK_EQ(p->record.info, int32_t{0}, "info flags");
    // Each of the five callbacks of the registration record must be set.
    CHECK(p->record.alloc && p->record.destroy && p->record.Execute && p->record.CreateRay &&
              p->record.GetRenderInfo,
          "callbacks of the registration record");
  }
  const pryn::host::RegisteredDescription* d = h.description(kLensId);
  if (CHECK(d != nullptr, "description(1039113)")) {
    // Compared exactly as written. Parameters 1000 and 1001 are the two links that
    // renderThroughLens fills with the polygon object and the camera.
    CHECK_EQ(d->description.name, std::string("Ziridazazidurevavad"), "description name");
    if (CHECK_EQ(d->description.parameters.size(), size_t{2}, "description parameters")) {
      CHECK_EQ(d->description.parameters[0].id, int32_t{1000}, "first parameter");
      CHECK_EQ(d->description.parameters[0].accept, int32_t{5100}, "parameter 1000 accepts");
      CHECK_EQ(d->description.parameters[1].id, int32_t{1001}, "second parameter");
      CHECK_EQ(d->description.parameters[1].accept, int32_t{5103}, "parameter 1001 accepts");
    }
  }
  // Closing prints nothing: the console still holds only the banner.
  f.module->close();
  CHECK_EQ(h.console().size(), size_t{1}, "console entries after the close");
  f.expectNothingHeld("after the close");
}

// The resources come from the module's own directory, not the working directory (which holds the
// shipped "res" while this runs), and with a start-up directory above the module's, from there.
void resourceDirectories() {
  std::error_code ec;
  // Clears any leftovers from an earlier run. The copy_file calls below throw if their target
  // already exists.
  fs::remove_all(scratch, ec);
  Host& h = Host::instance();

  const fs::path alone = scratch / "alone";
  fs::create_directories(alone);
  fs::copy_file(modulePath, alone / "pryn.rer64");
  {
    Fresh f(alone / "pryn.rer64");
    if (!f) return;
    CHECK_EQ(f.open(), int32_t{1}, "open " + f.absPath);
    // With no res beside the module, message 1 answers -1. This holds even though the working
    // directory has one.
    CHECK_EQ(f.call(6, Fresh::id(1)), int32_t{-1}, "message 1 with no res beside " + f.absPath);
    CHECK_EQ(f.call(3), int32_t{1}, "close");
    f.expectNothingHeld("after the close");
  }
  // From here on, a res holding the marker name lies beside the module.
  writeResources(alone / "res", "Lens from its own res");
  {
    Fresh f(alone / "pryn.rer64");
    if (!f) return;
    std::string error;
    CHECK(f.module->start(error), "start " + f.absPath + ": " + error);
    CHECK_EQ(registeredName(), std::string("Lens from its own res"), "display name, module at " + f.absPath);
    CHECK(h.description(kLensId) != nullptr, "description registered from " + (alone / "res").string());
    f.module->close();
    f.expectNothingHeld("after the close");
  }

  // start-up/plugins/pryn.rer64: the module's directory lies directly in the start-up directory.
  const fs::path startup = fs::absolute(scratch / "startup");
  const fs::path plugins = startup / "plugins";
  fs::create_directories(plugins);
  fs::copy_file(modulePath, plugins / "pryn.rer64");
  writeResources(plugins / "res", "Lens from the res beside it");
  // The start-up directory's resource/modules/pryn wins over the res beside the module, because
  // plugins lies directly inside the start-up directory.
  writeResources(startup / "resource" / "modules" / "pryn", "Lens from the start-up directory");
  {
    Fresh f(plugins / "pryn.rer64");
    if (!f) return;
    h.startupPath = startup.string();
    std::string error;
    CHECK(f.module->start(error), "start " + f.absPath + ", start-up " + h.startupPath + ": " + error);
    CHECK_EQ(registeredName(), std::string("Lens from the start-up directory"),
             "display name, module at " + f.absPath + ", start-up " + h.startupPath);
    f.module->close();
    f.expectNothingHeld("after the close");
  }
  {
    // The same module with another start-up directory uses the res beside it.
    Fresh f(plugins / "pryn.rer64");
    if (!f) return;
    // This directory is never created, and plugins does not lie inside it, so the res beside the
    // module is used.
    h.startupPath = (scratch / "elsewhere").string();
    std::string error;
    CHECK(f.module->start(error), "start " + f.absPath + ": " + error);
    CHECK_EQ(registeredName(), std::string("Lens from the res beside it"),
             "display name, module at " + f.absPath + ", start-up " + h.startupPath);
    f.module->close();
    f.expectNothingHeld("after the close");
  }
  // Keeps the start-up path from reaching later cases, although Fresh also clears it.
  h.startupPath.clear();
}

// Normalize changes its object in place, so a copy is normalized and returned.
Vector64 normalized(Vector64 v) {
  v.Normalize();
  return v;
}

// Each component is compared on its own against an absolute tolerance.
bool within(const Vector64& a, const Vector64& b, double tolerance) {
  return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

void renderThroughLens() {
  using namespace pryn::host;
  Fresh f;
  if (!f) return;
  Host& h = Host::instance();
  std::string error;
  if (!CHECK(f.module->start(error), "start: " + error)) return;
  {
    // One quad of 2×2 units whose UVs fill the square (0.1, 0.1)–(0.6, 0.6): UV (u, v) lies on the
    // local point (4(u − 0.1), 4(v − 0.1), 0); the object sits at (10, 0, 0).
    Document doc;
    // A UV span of 0.5 covers 2 units, hence the factor 4. For example, UV (0.5, 0.2) maps to
    // local (1.6, 0.4, 0), which is world (11.6, 0.4, 0).
    const std::vector<UVWStruct> uvw{{{0.1, 0.1, 0}, {0.6, 0.1, 0}, {0.6, 0.6, 0}, {0.1, 0.6, 0}}};
    Object& obj = doc.addObject(
        makePolygonObject("quad", {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}, {{0, 1, 2, 3}}, &uvw));
    obj.local.off = {10, 0, 0};
    auto camera = std::make_unique<Object>(C4D_OBJECT_CAMERA, "camera");
    camera->local.off = {1, 1, -5};
    Object& cam = doc.addObject(std::move(camera));

    // Parameter 1000 links the polygon object and 1001 links the camera. The description case
    // checks the same two ids.
    VideoPost* vp = doc.addVideoPost(kLensId);
    if (!CHECK(vp != nullptr, "addVideoPost(1039113)")) return;
    vp->data.setLink(1000, &obj);
    vp->data.setLink(1001, &cam);
    {
      RenderSession session(doc, 100, 100);
      // The session finds the lens among the document's video posts, and it must be this one.
      CHECK(session.lens() == vp, "the lens video post declares itself a lens");
      // The render open must answer 0, or the ray checks below would be meaningless.
      if (!CHECK_EQ(session.open(), int32_t{0}, "render open, 100×100")) return;
      const Vector64 origin{1, 1, -5};
      struct Sample {
        double x, y;
        Vector64 target;
      };
      // Samples in both triangles of the triangulated quad, (a, b, c) and (a, c, d).
      for (const Sample& s : {Sample{50, 20, {11.6, 0.4, 0}}, Sample{45, 30, {11.4, 0.8, 0}},
                              Sample{20, 50, {10.4, 1.6, 0}}}) {
        Ray ray{};
        session.createRay(&ray, s.x, s.y);
        const std::string at = "createRay at pixel (" + text(s.x) + ", " + text(s.y) + ") of 100×100";
        CHECK_EQ(ray.p, origin, at + ": origin");
        const Vector64 want = normalized(s.target - origin);
        CHECK(within(ray.v, want, 1e-6), at + ": direction " + text(ray.v) + ", expected " + text(want) +
                                           " towards " + text(s.target));
        // Both stored differentials, indices 0 and 2, repeat the ray's origin and direction.
        CHECK(ray.pp[0] == ray.p && ray.pp[2] == ray.p && ray.vv[0] == ray.v && ray.vv[2] == ray.v,
              at + ": differentials");
      }
      // A UV point in no triangle gets the fixed default ray.
      Ray ray{};
      // UV (0.8, 0.8) lies outside the quad's (0.1 to 0.6) square, so no triangle holds it.
      session.createRay(&ray, 80, 80);
      CHECK_EQ(ray.p, (Vector64{0, 0, 0}), "createRay at pixel (80, 80), outside the UVs: origin");
      CHECK_EQ(ray.v, (Vector64{0, 1, 0}), "createRay at pixel (80, 80), outside the UVs: direction");
    }
    // A missing link ends the preparation with one console line and result 2.
    vp->data.setLink(1000, nullptr);
    // Clearing the console first keeps the start banner out of the count below.
    h.clearConsole();
    {
      RenderSession session(doc, 100, 100);
      CHECK_EQ(session.open(), int32_t{2}, "render open without the polygon object link");
      const std::vector<std::string> console = h.console();
      if (CHECK_EQ(console.size(), size_t{1}, "console entries after the failed render"))
        CHECK_EQ(console[0], std::string("ZozevarareRavIrer: Polyobject missing"), "console line");
    }
  }
  // Checked after the document scope has ended but before the close, so any working copies must go
  // with the document and not with the module.
  CHECK_EQ(h.liveClones() - f.clones, int64_t{0}, "working copies left after the document is gone");
  f.module->close();
  f.expectNothingHeld("after the close");
}

void repeatedLoads() {
  // Each round loads again, so module globals such as the open counter start afresh. Every round
  // must therefore print the banner once, register the lens and, after close and unload, leave
  // nothing held.
  for (int round = 1; round <= 12; ++round) {
    Fresh f;
    if (!f) return;
    std::string error;
    const std::string r = "round " + text(int32_t{round});
    CHECK(f.module->start(error), r + ": " + error);
    const std::vector<std::string> console = Host::instance().console();
    if (CHECK_EQ(console.size(), size_t{1}, r + ": console entries"))
      CHECK_EQ(console[0], std::string(kBanner), r + ": banner");
    CHECK(Host::instance().plugin(kLensId) != nullptr, r + ": lens registered");
    f.module->close();
    f.module->unload();
    CHECK(!f.module->loaded(), r + ": unloaded");
    f.expectNothingHeld(r + ", after close and unload");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A module path given as argument 1 overrides the copy beside the executable.
  modulePath = argc > 1 ? fs::path(argv[1]) : exeDirectory() / "pryn.rer64";
  scratch = exeDirectory() / "wine_test_scratch";

  // The cases run in this order, all sharing the one Host instance and the pass and fail counters.
  // Each case starts from a Fresh load.
  const std::vector<std::pair<const char*, std::function<void()>>> cases{
      {"exports and imports", exportsAndImports},
      {"action table", actionTable},
      {"resource load failure", resourceLoadFailure},
      {"open and close counting", openCloseCounting},
      {"version boundary", versionBoundary},
      {"null path", nullPath},
      {"null function table", nullTable},
      {"banner and registration", bannerAndRegistration},
      {"resource directories", resourceDirectories},
      {"render through the lens", renderThroughLens},
      {"load, start, close, unload repeatedly", repeatedLoads},
  };
  for (const auto& [name, run] : cases) {
    currentCase = name;
    try {
      run();
    } catch (const std::exception& e) {
      check(false, 0, std::string("exception: ") + e.what());
    }
  }
  std::error_code ec;
  // Leftover scratch directories are removed, and any error doing so is ignored.
  fs::remove_all(scratch, ec);
  std::printf("%d passed, %d failed\n", passed, failed);
  // The process exits with 0 only when no check failed.
  return failed == 0 ? 0 : 1;
}
