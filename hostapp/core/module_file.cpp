/*
 * Checks a module file's own headers before the system loader sees it. moduleFileSound tells ELF
 * from PE by the first bytes, then runs the PE check on Windows and the ELF check elsewhere; each
 * verifies that every header table and each segment or section it lists lies inside the file.
 * Bytes reads one field at a time by seeking, so only the headers are read, and the first read
 * past the end latches ok to false.
 */
#include "module_file.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace pryn::host {

namespace {

namespace fs = std::filesystem;

// Little- or big-endian fields read where they lie in the file (only the headers are read, however
// large the file); reads beyond its end give `ok = false`.
struct Bytes {
  std::ifstream& in;
  // The bound for every read, taken from the file system rather than the stream.
  uint64_t size;
  bool big = false;
  // Once false, every later get returns 0 without reading, so a caller may read several fields and
  // test ok once.
  bool ok = true;

  uint64_t get(uint64_t at, int n) {
    unsigned char field[8] = {};
    // at > size is tested first so that size - at cannot wrap around.
    if (!ok || at > size || static_cast<uint64_t>(n) > size - at) {
      ok = false;
      return 0;
    }
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(field), n)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    // Little-endian bytes {0x01, 0x02} give 0x0201; big-endian gives 0x0102.
    for (int i = 0; i < n; ++i) v = (v << 8) | field[big ? i : n - 1 - i];
    return v;
  }
};

// [offset, offset + length) inside a file of `size` bytes, without overflow.
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

std::string bytes(uint64_t n) { return std::to_string(n) + " bytes"; }

// [[maybe_unused]] because each target calls only one of the two checks.
[[maybe_unused]] bool elfSound(Bytes& b, std::string& error) {
  const uint64_t size = b.size;
  const uint64_t cls = b.get(4, 1), order = b.get(5, 1);
  // Class 1 is 32-bit and 2 is 64-bit; encoding 1 is little-endian and 2 big-endian; anything else
  // ends the check before any offset is read.
  if ((cls != 1 && cls != 2) || (order != 1 && order != 2)) {
    error = "damaged ELF header (unknown class or byte order)";
    return false;
  }
  const bool wide = cls == 2;
  b.big = order == 2;
  const int word = wide ? 8 : 4;
  const uint64_t type = b.get(16, 2);
  // Field offsets differ between the 32- and 64-bit layouts; word is the width of the
  // address-sized fields.
  const uint64_t phoff = b.get(wide ? 32 : 28, word), shoff = b.get(wide ? 40 : 32, word);
  const uint64_t phentsize = b.get(wide ? 54 : 42, 2), phnum = b.get(wide ? 56 : 44, 2);
  const uint64_t shentsize = b.get(wide ? 58 : 46, 2), shnum = b.get(wide ? 60 : 48, 2);
  // One test covers every header read above, thanks to the latching ok.
  if (!b.ok) {
    error = "truncated: the ELF header is cut short (" + bytes(size) + ")";
    return false;
  }
  // Only ET_DYN (type 3) files pass, so executables and relocatable objects are refused.
  if (type != 3) {
    error = "not a shared library (ELF file type " + std::to_string(type) + ")";
    return false;
  }
  const uint64_t phMin = wide ? 56 : 32, shMin = wide ? 64 : 40;
  // Both factors are 16-bit fields, so their product fits easily in 64 bits.
  if (phnum == 0 || phentsize < phMin || !inside(phoff, phnum * phentsize, size)) {
    error = "truncated or damaged: its program headers lie outside the file (" + bytes(size) + ")";
    return false;
  }
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t at = phoff + i * phentsize;
    const uint64_t offset = b.get(at + (wide ? 8 : 4), word), filesz = b.get(at + (wide ? 32 : 16), word);
    // Segments with no bytes in the file are not checked.
    if (filesz > 0 && !inside(offset, filesz, size)) {
      error = "truncated: segment " + std::to_string(i) + " ends at byte " + std::to_string(offset + filesz) +
              ", beyond the end of the file (" + bytes(size) + ")";
      return false;
    }
  }
  // A zero section header offset or count skips the section checks.
  if (shoff != 0 && shnum != 0) {
    if (shentsize < shMin || !inside(shoff, shnum * shentsize, size)) {
      error = "truncated or damaged: its section headers lie outside the file (" + bytes(size) + ")";
      return false;
    }
    for (uint64_t i = 0; i < shnum; ++i) {
      const uint64_t at = shoff + i * shentsize;
      const uint64_t shType = b.get(at + 4, 4);
      const uint64_t offset = b.get(at + (wide ? 24 : 16), word), length = b.get(at + (wide ? 32 : 20), word);
      if (shType != 8 /* SHT_NOBITS: no bytes in the file */ && length > 0 && !inside(offset, length, size)) {
        error = "truncated: section " + std::to_string(i) + " lies beyond the end of the file (" + bytes(size) + ")";
        return false;
      }
    }
  }
  // Reads inside the loops can still fail, so ok is returned rather than true.
  return b.ok;
}

[[maybe_unused]] bool peSound(Bytes& b, std::string& error) {
  const uint64_t size = b.size;
  // Offset 0x3c of the DOS header holds the file offset of the PE signature.
  const uint64_t pe = b.get(0x3c, 4);
  const uint64_t signature = b.get(pe, 4);
  if (!b.ok || signature != 0x4550) {  // "PE\0\0"
    error = "truncated or damaged: no PE header where the DOS header points (" + bytes(size) + ")";
    return false;
  }
  const uint64_t sections = b.get(pe + 6, 2), optional = b.get(pe + 20, 2), flags = b.get(pe + 22, 2);
  if (!b.ok) {
    error = "truncated: the PE header is cut short (" + bytes(size) + ")";
    return false;
  }
  // 0x2000 in the characteristics marks a DLL.
  if (!(flags & 0x2000)) {
    error = "not a DLL (PE characteristics " + std::to_string(flags) + ")";
    return false;
  }
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header of its declared size; each entry is 40 bytes, with raw size at +16 and raw offset at
  // +20.
  const uint64_t table = pe + 24 + optional;
  if (!inside(table, sections * 40, size)) {
    error = "truncated: its section table lies beyond the end of the file (" + bytes(size) + ")";
    return false;
  }
  for (uint64_t i = 0; i < sections; ++i) {
    const uint64_t length = b.get(table + i * 40 + 16, 4), offset = b.get(table + i * 40 + 20, 4);
    if (length > 0 && !inside(offset, length, size)) {
      error = "truncated: section " + std::to_string(i) + " lies beyond the end of the file (" + bytes(size) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace

bool moduleFileSound(const std::string& path, std::string& error) {
  std::error_code ec;
  // With an error code this does not throw; a failed lookup gives a status that fails exists.
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) {
    error = "no such file";
    return false;
  }
  if (!fs::is_regular_file(status)) {
    error = "not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  // A size that cannot be read is reported as unreadable, like a stream that would not open.
  const uint64_t size = fs::file_size(path, ec);
  if (!in || ec) {
    error = "cannot be read (permission denied?)";
    return false;
  }
  Bytes b{in, size};
  // Files under 4 bytes are tested only for MZ; under 2 bytes head stays 0, which matches neither.
  const uint64_t head = size >= 4 ? b.get(0, 4) : size >= 2 ? b.get(0, 2) : 0;
  [[maybe_unused]] const bool elf = size >= 4 && head == 0x464c457f;  // "\x7fELF"
  // The low two bytes of the little-endian head are the first two bytes of the file.
  const bool pe = (head & 0xffff) == 0x5a4d;          // "MZ"
#ifdef __APPLE__
  // Mach-O files are left to the system loader here.
  if (!elf && !pe) return true;
#endif
#ifdef _WIN32
  // On Windows an ELF file falls through to the no-header message.
  if (pe) return peSound(b, error);
#else
  if (elf) return elfSound(b, error);
  if (pe) {
    error = "a Windows DLL, not a library for this system";
    return false;
  }
#endif
  error = size == 0 ? "empty file, not a library" : "not a library (no library header)";
  return false;
}

std::string loaderPath(const std::string& path) {
  // An empty path and "dir/lib.so" come back unchanged; only a bare "lib.so" gets the prefix.
  if (path.empty() || fs::path(path).has_parent_path()) return path;
#ifdef _WIN32
  return ".\\" + path;
#else
  return "./" + path;
#endif
}

}  // namespace pryn::host
