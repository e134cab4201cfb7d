// The module's hooks: start registers the lens and prints the banner, message 1 loads resources.

#include <string>

#include "Pryn.h"
#include "c4d_flavour.h"
#include "c4d_plugin.h"
#include "c4d_resource.h"

Bool PluginStart() {
  std::string banner = "========================== \nVelmora  \nPRYN Plugin ";
  banner += PRYN_VERSION_TEXT;
  banner += " initialized";
  if (!ZeriraruDeri()) return false;
  banner += "\n ==========================";
  GePrint(banner.c_str());
  return true;
}

void PluginEnd() {}

Bool PluginMessage(Int32 id, void*) {
  if (id == 1) return resource.Init();
  return false;
}
