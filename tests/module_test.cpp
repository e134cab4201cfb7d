// The real module, loaded by the stand-in host and driven through c4d_main: the entry point's actions,
// open/close counting, version checks, resources, registration and the banner, for both flavours.
// Every case loads its own copy of the module file, so each starts from a freshly loaded module.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "host.h"
#include "module.h"

namespace {

namespace fs = std::filesystem;
using namespace pryn::host;

// One build of the module: a name for traces, the path of its file, and the version its plug-in
// registers. VersionBoundaries shows that version is also the lowest host version the build opens
// against. The banner is the exact single console line expected after a start.
struct Flavour {
  const char* name;
  const char* module;
  int32_t version;
  const char* banner;
};

const Flavour kWindows{"windows", PRYN_MODULE_WINDOWS, 17039,
                       "========================== \nVelmora  \nPRYN Plugin V. 1.1 initialized\n =========================="};
const Flavour kMacOS{"macos", PRYN_MODULE_MACOS, 16049,
                     "========================== \nVelmora  \nPRYN Plugin V. 1.0 initialized\n =========================="};

// Turns an integer into the pointer argument the module's actions take.
void* id(uint64_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Host is a single instance shared by every test, so it is reset first. A startup path that
    // does not exist keeps the central resource layout out of play unless a test sets its own.
    Host::instance().reset();
    Host::instance().startupPath = "/nonexistent-startup";
    // The test name is part of the directory, so copies from different tests never share a folder.
    dir = fs::temp_directory_path() / ("pryn_module_test_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The module is unloaded before its folder is removed.
    module.unload();
    fs::remove_all(dir);
  }

  // Copies the module (and, unless told otherwise, its "res") into folder and loads the copy.
  std::string install(const Flavour& f, const fs::path& folder, bool withResources = true) {
    fs::create_directories(folder);
    const fs::path target = folder / fs::path(f.module).filename();
    // overwrite_existing lets a test install again into the same folder, as
    // ResourceDirectoryLayouts does with startup/plugins.
    fs::copy_file(f.module, target, fs::copy_options::overwrite_existing);
    if (withResources) fs::copy(PRYN_RES_DIR, folder / "res", fs::copy_options::recursive);
    std::string error;
    // This is EXPECT rather than ASSERT because the helper returns a value. The path is returned
    // even when loading failed.
    EXPECT_TRUE(module.load(target.string(), error)) << error;
    return target.string();
  }

  // The four wrappers use action 1 (open, with the host table and the module path), 6 (message,
  // with the id as a pointer), 2 (start) and 3 (close).
  int32_t open(const std::string& path) { return module.call(1, Host::instance().table(), nullptr, const_cast<char*>(path.c_str())); }
  int32_t message(uint64_t messageId) { return module.call(6, id(messageId), nullptr); }
  int32_t start() { return module.call(2); }
  int32_t close() { return module.call(3); }

  fs::path dir;
  Module module;
};

TEST_F(ModuleTest, ActionTable) {
  const std::string path = install(kWindows, dir);
  // Action 4 answers 5 whatever its three arguments are. Action 5 and unknown actions, including
  // negative ones, answer -1.
  for (void* arg : {id(0), id(7), id(~0ull)}) EXPECT_EQ(module.call(4, arg, arg, arg), 5);
  EXPECT_EQ(module.call(5), -1);
  for (int32_t action : {0, 7, 100, -1}) EXPECT_EQ(module.call(action), -1) << "action " << action;
  EXPECT_EQ(open(path), 1);
  // Only message id 1 is accepted. Id 2 is refused even after a successful open.
  EXPECT_EQ(message(2), -1);
  EXPECT_EQ(message(1), 1);
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(close(), 1);
}

TEST_F(ModuleTest, StartsRegistersAndPrintsItsBannerOnce) {
  for (const Flavour* f : {&kWindows, &kMacOS}) {
    SCOPED_TRACE(f->name);
    // Each flavour starts from a reset host and an unloaded module, in its own subfolder. The
    // banner and resource checks therefore see only this flavour's output.
    Host::instance().reset();
    module.unload();
    const std::string path = install(*f, dir / f->name);
    std::string error;
    ASSERT_TRUE(module.start(error)) << error;
    EXPECT_EQ(Host::instance().console(), std::vector<std::string>{f->banner});
    // The one resource request names the res folder beside this copy of the module.
    EXPECT_EQ(Host::instance().resourceRequests(), std::vector<std::string>{(dir / f->name / "res").string()});

    const Plugin* plugin = Host::instance().plugin(1039113);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->type, 8);
    EXPECT_EQ(plugin->name, "PRYN Projection Lens");
    EXPECT_EQ(plugin->version, f->version);
    EXPECT_EQ(plugin->record.info, 0);
    EXPECT_EQ(plugin->record.arg1, 0);
    EXPECT_EQ(plugin->record.arg2, 0);
    EXPECT_EQ(plugin->record.icon, nullptr);
    EXPECT_EQ(plugin->record.data, nullptr);
    const RegisteredDescription* description = Host::instance().description(1039113);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->description.name, "Ziridazazidurevavad");
    ASSERT_EQ(description->description.parameters.size(), 2u);
    EXPECT_EQ(description->description.parameters[0].id, 1000);
    EXPECT_EQ(description->description.parameters[0].accept, 5100);
    EXPECT_EQ(description->description.parameters[1].id, 1001);
    EXPECT_EQ(description->description.parameters[1].accept, 5103);

    // A node made through the registered allocator is freed through the record's destructor.
    const int64_t live = Host::instance().liveAllocations();
    {
      Document doc;
      ASSERT_NE(doc.addVideoPost(1039113), nullptr);
      EXPECT_GT(Host::instance().liveAllocations(), live);
    }
    EXPECT_EQ(Host::instance().liveAllocations(), live);
    module.close();
    EXPECT_EQ(Host::instance().liveAllocations(), 0);
    EXPECT_EQ(Host::instance().liveResources(), 0);
  }
}

TEST_F(ModuleTest, VersionBoundaries) {
  struct Case {
    const Flavour* flavour;
    int32_t hostVersion;
    int32_t answer;
  };
  // The Windows build needs a host version of at least 17039, so 17038 and 16049 are refused with
  // -3. The macOS build needs at least 16049 and accepts the higher 17039.
  const Case cases[] = {{&kWindows, 17038, -3}, {&kWindows, 17039, 1}, {&kWindows, 16049, -3},
                        {&kMacOS, 16048, -3},   {&kMacOS, 16049, 1},   {&kMacOS, 17039, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flavour->name) + " against host " + std::to_string(c.hostVersion));
    module.unload();
    const std::string path = install(*c.flavour, dir / (std::string(c.flavour->name) + std::to_string(c.hostVersion)));
    Host::instance().version = c.hostVersion;
    EXPECT_EQ(open(path), c.answer);
    // A refused open still counts: a second open only raises the counter.
    EXPECT_EQ(open(path), 1);
    // Two closes balance the two opens. No allocation may stay live even when the first open was
    // refused.
    EXPECT_EQ(close(), 1);
    EXPECT_EQ(close(), 1);
    EXPECT_EQ(Host::instance().liveAllocations(), 0);
  }
}

TEST_F(ModuleTest, RefusedOpens) {
  const std::string path = install(kWindows, dir);
  // A null module path is refused with -3, and the following close still answers 1.
  EXPECT_EQ(module.call(1, Host::instance().table(), nullptr, nullptr), -3) << "no module path";
  EXPECT_EQ(close(), 1);
  module.unload();
  // The module is reinstalled without res into a new folder, so nothing from the first load
  // carries over.
  install(kWindows, dir / "again", false);
  EXPECT_EQ(module.call(1, nullptr, nullptr, const_cast<char*>(path.c_str())), -3) << "no function table";
  EXPECT_EQ(start(), 0) << "a start without a table has nothing to register with";
  EXPECT_EQ(message(1), -1);
  EXPECT_EQ(close(), 1);
}

TEST_F(ModuleTest, OnlyTheLastCloseReleases) {
  const std::string path = install(kWindows, dir);
  ASSERT_EQ(open(path), 1);
  ASSERT_EQ(message(1), 1);
  EXPECT_EQ(open(path), 1);
  // The second open causes no second resource request: resources are loaded once per first open.
  EXPECT_EQ(Host::instance().resourceRequests().size(), 1u);
  EXPECT_EQ(close(), 1);
  EXPECT_EQ(Host::instance().liveResources(), 1) << "the second close must release nothing";
  EXPECT_GT(Host::instance().liveAllocations(), 0);
  EXPECT_EQ(close(), 1);
  EXPECT_EQ(Host::instance().liveResources(), 0);
  EXPECT_EQ(Host::instance().liveAllocations(), 0);
}

TEST_F(ModuleTest, CloseWithoutOpenReleasesNothing) {
  const std::string path = install(kWindows, dir);
  EXPECT_EQ(close(), 1);  // the counter goes to -1
  EXPECT_EQ(open(path), 1);  // back to 0: not a first open, so no set-up
  // With the counter back at 0 there was no first open, so start has nothing set up. It answers 0
  // and prints no banner.
  EXPECT_EQ(start(), 0);
  EXPECT_TRUE(Host::instance().console().empty());
}

TEST_F(ModuleTest, MessageOneLoadsOnceAndCountsOnItsLow32Bits) {
  const std::string path = install(kWindows, dir);
  ASSERT_EQ(open(path), 1);
  // Only the low 32 bits of the id are compared: (7 << 32) | 2 counts as 2 and is refused, (7 <<
  // 32) | 1 counts as 1. The plain message(1) that follows makes no second request.
  EXPECT_EQ(message((uint64_t{7} << 32) | 2), -1);
  EXPECT_EQ(message((uint64_t{7} << 32) | 1), 1);
  EXPECT_EQ(message(1), 1);
  EXPECT_EQ(Host::instance().resourceRequests().size(), 1u);
  EXPECT_EQ(close(), 1);
}

TEST_F(ModuleTest, FailedLoadIsNotRetried) {
  const std::string path = install(kWindows, dir);
  // A refused load is remembered. Once resources are allowed again, message(1) still answers -1
  // without asking the host a second time.
  Host::instance().refuseResources = true;
  ASSERT_EQ(open(path), 1);
  EXPECT_EQ(message(1), -1);
  Host::instance().refuseResources = false;
  EXPECT_EQ(message(1), -1);
  EXPECT_EQ(Host::instance().resourceRequests().size(), 1u);
  // Without resources the description cannot be registered: start fails and prints nothing.
  EXPECT_EQ(start(), 0);
  EXPECT_TRUE(Host::instance().console().empty());
  EXPECT_EQ(Host::instance().plugin(1039113), nullptr);
  EXPECT_EQ(close(), 1);
}

TEST_F(ModuleTest, ResourceDirectoryLayouts) {
  // A module whose folder lies directly in the start-up directory takes its resources centrally.
  const fs::path startup = dir / "app";
  // A module folder directly under the start-up directory takes resources from
  // startup/resource/modules/pryn. The first attempt finds nothing there and fails, but its
  // request is still recorded.
  Host::instance().startupPath = startup.string();
  const std::string central = install(kWindows, startup / "plugins", false);
  ASSERT_EQ(open(central), 1);
  EXPECT_EQ(message(1), -1);
  EXPECT_EQ(close(), 1);
  module.unload();
  fs::create_directories(startup / "resource" / "modules");
  fs::copy(PRYN_RES_DIR, startup / "resource" / "modules" / "pryn", fs::copy_options::recursive);
  install(kWindows, startup / "plugins", false);
  ASSERT_EQ(open(central), 1);
  EXPECT_EQ(message(1), 1);
  EXPECT_EQ(close(), 1);
  module.unload();

  // Anywhere else: the module's own "res", even one level deeper below the start-up directory.
  const std::string nested = install(kWindows, startup / "plugins" / "pryn");
  // plugins/pryn lies two levels below the start-up directory, so the module's own res is used.
  ASSERT_EQ(open(nested), 1);
  EXPECT_EQ(message(1), 1);
  EXPECT_EQ(close(), 1);

  const std::vector<std::string> expected{(startup / "resource" / "modules" / "pryn").string(),
                                          (startup / "resource" / "modules" / "pryn").string(),
                                          (startup / "plugins" / "pryn" / "res").string()};
  EXPECT_EQ(Host::instance().resourceRequests(), expected);
}

TEST_F(ModuleTest, WithoutMemoryForItsPathTheModuleLooksInRes) {
  const std::string path = install(kWindows, dir);
  // With this allocation failing, the module falls back to the relative path "res". Its answer to
  // message(1) is not checked, since that depends on the working directory.
  Host::instance().failAllocations(0, 1);  // the path object
  ASSERT_EQ(open(path), 1);
  message(1);
  EXPECT_EQ(Host::instance().resourceRequests(), std::vector<std::string>{"res"});
  EXPECT_EQ(close(), 1);
  EXPECT_EQ(Host::instance().liveAllocations(), 0);
}

TEST_F(ModuleTest, RefusedRegistrationPrintsNothing) {
  struct Case {
    const char* name;
    bool refuseDescriptions, refusePlugins;
  } const cases[] = {{"description refused", true, false}, {"plug-in refused", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host::instance().reset();
    module.unload();
    const std::string path = install(kWindows, dir / c.name);
    ASSERT_EQ(open(path), 1);
    ASSERT_EQ(message(1), 1);
    Host::instance().refuseDescriptions = c.refuseDescriptions;
    Host::instance().refusePlugins = c.refusePlugins;
    EXPECT_EQ(start(), 0);
    EXPECT_TRUE(Host::instance().console().empty());
    EXPECT_EQ(Host::instance().plugin(1039113), nullptr);
    EXPECT_EQ(close(), 1);
  }
}

TEST_F(ModuleTest, LoadsRunsAndUnloadsManyTimesWithoutLeaks) {
  const fs::path folder = dir / "loop";
  // Each round resets the host and loads a fresh copy. The first round copies the file, and later
  // rounds load the same file again. One console line per round means the banner is printed once
  // per load, and allocation and resource counts must be zero after each unload.
  for (int round = 0; round < 25; ++round) {
    Host::instance().reset();
    if (round == 0) {
      install(kWindows, folder);
    } else {
      std::string error;
      ASSERT_TRUE(module.load((folder / fs::path(kWindows.module).filename()).string(), error)) << error;
    }
    std::string error;
    ASSERT_TRUE(module.start(error)) << error;
    {
      Document doc;
      ASSERT_NE(doc.addVideoPost(1039113), nullptr);
    }
    module.close();
    module.unload();
    ASSERT_EQ(Host::instance().liveAllocations(), 0) << "round " << round;
    ASSERT_EQ(Host::instance().liveResources(), 0) << "round " << round;
    ASSERT_EQ(Host::instance().console().size(), 1u) << "round " << round;
  }
}

// Reads a command's output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed popen gives empty output, which fails the nm comparison below. Reading stops when
  // fread returns 0.
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool providedByRuntime(const std::string& name) {
  // The symbol is looked up among libraries already loaded into this process, and dladdr names the
  // file that provides it. The match is by prefix, so for example "libc.so.6" counts as libc.so.
  void* address = dlsym(RTLD_DEFAULT, name.c_str());
  Dl_info info{};
  if (!address || !dladdr(address, &info) || !info.dli_fname) return false;
  const std::string library = fs::path(info.dli_fname).filename().string();
  for (const char* runtime : {"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "libasan.so", "libubsan.so", "libtsan.so"})
    if (library.rfind(runtime, 0) == 0) return true;
  return false;
}

TEST(ModuleExports, OnlyTheEntryPointAndNoHostSymbol) {
  for (const Flavour* f : {&kWindows, &kMacOS}) {
    SCOPED_TRACE(f->module);
    // c4d_main must be the only defined dynamic symbol.
    EXPECT_EQ(run(std::string("nm -D --defined-only --format=just-symbols ") + f->module), "c4d_main\n");
    // Everything the module needs comes from the platform's C and C++ runtimes: no host symbol.
    std::istringstream undefined(run(std::string("nm -D --undefined-only ") + f->module));
    std::string line;
    int count = 0;
    while (std::getline(undefined, line)) {
      ++count;
      std::istringstream fields(line);
      std::string kind, name;
      fields >> kind >> name;
      // Weak undefined symbols ("w") may be absent at run time and are skipped.
      if (kind == "w") continue;
      const bool versioned = name.find("@GLIBC") != std::string::npos || name.find("@GCC") != std::string::npos ||
                             name.find("@CXXABI") != std::string::npos || name.find("@GLIBCXX") != std::string::npos;
      // Sanitizer runtimes interpose C and C++ runtime functions unversioned: such a symbol must come
      // from one of those runtime libraries.
      const bool instrumentation = name.rfind("__asan", 0) == 0 || name.rfind("__ubsan", 0) == 0 ||
                                   name.rfind("__tsan", 0) == 0 || name.rfind("__sanitizer", 0) == 0;
      EXPECT_TRUE(versioned || instrumentation || providedByRuntime(name)) << line;
    }
    // A count of zero would mean nm produced no output, and the loop above would then pass without
    // checking anything.
    EXPECT_GT(count, 0);
  }
}

}  // namespace
