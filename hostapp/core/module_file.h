#pragma once

// Checks a module file before the system loader maps it: a loader trusts the offsets in the file's
// headers, and a truncated or damaged library makes it read past the end of the mapping (SIGBUS)
// instead of failing. Plain C++ on the bytes, so that it builds for every target.

#include <string>

namespace pryn::host {

// True when path is a regular file whose ELF (or, for Windows, PE) headers, program headers and
// sections all lie inside the file; otherwise false with the problem in error (without the path).
bool moduleFileSound(const std::string& path, std::string& error);

// The path to hand the system loader: a bare file name gets "./" (".\" on Windows), so that it names
// a file in the current directory, never a library on the system's search path.
std::string loaderPath(const std::string& path);

}  // namespace pryn::host
