#pragma once

// The stand-in host: its function table over the scene model, its registries, its console, and the
// switches tests use to make the host refuse or fail. One host per process, as with the real one.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "c4d_os.h"
#include "resources.h"
#include "scene.h"

namespace pryn::host {

// The interface version this host reports: both module flavours accept it.
inline constexpr int32_t kHostVersion = 17039;

struct Plugin {
  int32_t type = 0;
  int32_t id = 0;
  std::string name;
  C4D_VideoPostPlugin record{};
  int32_t version = 0;
};

struct RegisteredDescription {
  int32_t pluginId = 0;
  Description description;
};

class Host {
 public:
  static Host& instance();

  // The table handed to modules at open; its version field follows `version`.
  C4D_OS* table();

  // Settings.
  int32_t version = kHostVersion;
  std::string startupPath;

  // Faults for tests: after `after` more allocations succeed, the next `count` fail.
  void failAllocations(int64_t after, int64_t count = 1);
  bool refuseResources = false;
  bool refuseDescriptions = false;
  bool refusePlugins = false;

  // What modules did.
  std::vector<std::string> console() const;
  void clearConsole();
  // The host's own messages (for example why a resource file was rejected).
  std::vector<std::string> messages() const;
  void message(std::string text);
  // Every directory a module asked to load resources from, in order (refused ones too).
  std::vector<std::string> resourceRequests() const;
  int64_t liveAllocations() const { return liveAllocations_; }
  int64_t liveClones() const { return liveClones_; }
  int64_t liveResources() const { return liveResources_; }

  const Plugin* plugin(int32_t id) const;
  const RegisteredDescription* description(int32_t pluginId) const;
  const std::map<int32_t, Plugin>& plugins() const { return plugins_; }

  // Forgets registrations, console and faults: a host started afresh, for the next module.
  void reset();

 private:
  Host();
  friend struct TableImpl;

  C4D_OS table_{};
  mutable std::mutex mutex_;
  std::vector<std::string> console_;
  std::vector<std::string> messages_;
  std::vector<std::string> resourceRequests_;
  std::atomic<int64_t> allocSkip_{0}, allocFail_{0};
  std::atomic<int64_t> liveAllocations_{0}, liveClones_{0}, liveResources_{0};
  std::map<int32_t, Plugin> plugins_;
  std::map<int32_t, RegisteredDescription> descriptions_;
};

}  // namespace pryn::host
