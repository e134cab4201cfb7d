/*
 * Keeps a path as a zero-filled copy in host memory and derives directories, last components,
 * joins and comparisons by scanning for the last separator. Every derived path gets its own copy,
 * and a failed allocation leaves an empty path rather than reporting an error.
 */
#include "c4d_filename.h"

#include <cstring>

namespace {

#ifdef _WIN32
// On Windows, scanning accepts both slashes, but joining always writes a backslash.
constexpr char kSeparator = '\\';
bool isSeparator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool isSeparator(char c) { return c == '/'; }
#endif

// Length of the last separator's position, or -1.
int64_t lastSeparator(const char* s) {
  int64_t found = -1;
  for (int64_t i = 0; s[i]; ++i)
    if (isSeparator(s[i])) found = i;
  return found;
}

size_t withoutTrailingSeparator(const char* s) {
  size_t n = std::strlen(s);
  // Only one trailing separator is dropped, and never from a one-character path, so "/" keeps
  // length 1.
  if (n > 1 && isSeparator(s[n - 1])) --n;
  return n;
}

}  // namespace

Filename::Filename(const char* path) { SetString(path); }

Filename::Filename(const Filename& other) { SetString(other.GetString()); }

Filename& Filename::operator=(const Filename& other) {
  if (this != &other) SetString(other.GetString());
  return *this;
}

Filename::~Filename() { DeleteMem(text_); }

bool Filename::SetString(const char* path) {
  const size_t n = std::strlen(path);
  // The new copy is allocated before the old text is freed, so a failed allocation still replaces
  // the old path with an empty one.
  char* copy = static_cast<char*>(AllocClear(static_cast<Int64>(n + 1)));
  DeleteMem(text_);
  text_ = copy;
  if (!copy) return false;
  std::memcpy(copy, path, n);
  return true;
}

Filename Filename::GetDirectory() const {
  const char* s = GetString();
  const int64_t sep = lastSeparator(s);
  if (sep < 0) return Filename();
  Filename dir;
  // For "/a" the separator is at 0, so the copy holds "/"; for "/a/b" it is at 2, so the copy
  // holds "/a".
  const size_t n = sep == 0 ? 1 : static_cast<size_t>(sep);  // the root keeps its separator
  char* copy = static_cast<char*>(AllocClear(static_cast<Int64>(n + 1)));
  if (copy) std::memcpy(copy, s, n);
  dir.text_ = copy;
  return dir;
}

Filename Filename::GetFileString() const {
  const char* s = GetString();
  // With no separator the index is -1, so the whole string becomes the component.
  return Filename(s + lastSeparator(s) + 1);
}

void Filename::ClearSuffixComplete() {
  if (!text_) return;
  const int64_t sep = lastSeparator(text_);
  char* dot = std::strchr(text_ + sep + 1, '.');
  if (dot && dot != text_ + sep + 1) *dot = '\0';  // a leading dot names a hidden file, not a suffix
}

Filename Filename::operator+(const Filename& component) const {
  if (IsEmpty()) return component;
  const char* base = GetString();
  const size_t n = std::strlen(base);
  // The base is not empty here, so n is at least 1 and base[n - 1] is in range.
  const bool needSeparator = !isSeparator(base[n - 1]);
  const size_t m = std::strlen(component.GetString());
  Filename joined;
  char* copy = static_cast<char*>(AllocClear(static_cast<Int64>(n + needSeparator + m + 1)));
  if (copy) {
    std::memcpy(copy, base, n);
    if (needSeparator) copy[n] = kSeparator;
    std::memcpy(copy + n + needSeparator, component.GetString(), m);
  }
  joined.text_ = copy;
  return joined;
}

bool Filename::operator==(const Filename& other) const {
  const char* a = GetString();
  const char* b = other.GetString();
  const size_t n = withoutTrailingSeparator(a);
  return n == withoutTrailingSeparator(b) && std::strncmp(a, b, n) == 0;
}
