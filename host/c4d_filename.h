#pragma once

// A file path held in host memory. Operations that cannot get memory leave an empty path.

#include "c4d_general.h"

class Filename {
 public:
  Filename() = default;
  explicit Filename(const char* path);
  Filename(const Filename& other);
  Filename& operator=(const Filename& other);
  ~Filename();

  const char* GetString() const { return text_ ? text_ : ""; }
  bool IsEmpty() const { return !text_ || !text_[0]; }
  // False when the host had no memory for the copy.
  bool SetString(const char* path);

  // Everything before the last separator; empty when there is none.
  Filename GetDirectory() const;
  // The last component.
  Filename GetFileString() const;
  // Removes every suffix of the last component ("pryn.tar.gz" becomes "pryn").
  void ClearSuffixComplete();
  // This path joined with one more component.
  Filename operator+(const Filename& component) const;
  // Equal paths, ignoring one trailing separator on either side.
  bool operator==(const Filename& other) const;

 private:
  char* text_ = nullptr;
};
