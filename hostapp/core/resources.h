#pragma once

// A module's resource directory, as the host reads it:
//
//   strings.txt                    one string per line: an id, then the text in double quotes
//   description/NAME.res           one description: "DESCRIPTION NAME", then one parameter per line:
//                                  LINK id "display name" ACCEPT objecttype
//
// Blank lines and lines starting with '#' are ignored; within quotes, \" and \\ escape. A malformed
// file is rejected whole with a message naming the file and the line.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct Parameter {
  int32_t id = 0;
  std::string kind;  // "LINK"
  std::string label;
  int32_t accept = 0;  // object type a link accepts
};

struct Description {
  std::string name;
  std::vector<Parameter> parameters;
};

struct C4D_Resource {
  std::string directory;
  std::map<int32_t, std::string> strings;
  std::map<std::string, Description> descriptions;
};

namespace pryn::host {

// The resources in directory, or null with the reason in error.
std::unique_ptr<C4D_Resource> loadResources(const std::string& directory, std::string& error);

}  // namespace pryn::host
