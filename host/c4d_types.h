/* Value types shared by the host and the module. Plain C structs so that they can cross the module
 * boundary; C++ gets the arithmetic the lens relies on, each operation rounding exactly where written. */
#ifndef PRYN_C4D_TYPES_H
#define PRYN_C4D_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
#include <cmath>
#endif

typedef struct Vector64 {
#ifdef __cplusplus
  double x{}, y{}, z{};
#else
  double x, y, z;
#endif
#ifdef __cplusplus
  /* Components multiplied by the reciprocal of the length; a vector of length exactly 0 stays as it is. */
  void Normalize() {
    const double len = std::sqrt(x * x + y * y + z * z);
    if (len != 0.0) {
      const double inv = 1.0 / len;
      x *= inv;
      y *= inv;
      z *= inv;
    }
  }
#endif
} Vector64;

/* Affine transform: offset first, then the three axes. */
typedef struct Matrix64 {
#ifdef __cplusplus
  /* The identity by default. */
  Vector64 off{0, 0, 0}, v1{1, 0, 0}, v2{0, 1, 0}, v3{0, 0, 1};
#else
  Vector64 off, v1, v2, v3;
#endif
} Matrix64;

/* UVW coordinates of one polygon, corners in polygon order (x = u, y = v, z = w). */
typedef struct UVWStruct {
  Vector64 a, b, c, d;
} UVWStruct;

/* Point indices of one polygon; a triangle repeats its third index in d. */
typedef struct CPolygon {
  int32_t a, b, c, d;
} CPolygon;

/* A camera ray: origin, direction, then the differential origins and directions. */
typedef struct Ray {
  Vector64 p, v;
  Vector64 pp[3];
  Vector64 vv[3];
} Ray;

#ifdef __cplusplus
inline Vector64 operator+(const Vector64& a, const Vector64& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vector64 operator-(const Vector64& a, const Vector64& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vector64 operator*(double s, const Vector64& v) { return {s * v.x, s * v.y, s * v.z}; }
inline Vector64 operator*(const Vector64& v, double s) { return {v.x * s, v.y * s, v.z * s}; }
inline bool operator==(const Vector64& a, const Vector64& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

/* x·x′ + y·y′ + z·z′, summed left to right. */
inline double Dot(const Vector64& a, const Vector64& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

/* They cross the module boundary: C layout, copied as bytes. */
#include <type_traits>
static_assert(std::is_standard_layout_v<Vector64> && std::is_trivially_copyable_v<Vector64> && sizeof(Vector64) == 24);
static_assert(std::is_standard_layout_v<Matrix64> && std::is_trivially_copyable_v<Matrix64> && sizeof(Matrix64) == 96);
static_assert(std::is_standard_layout_v<UVWStruct> && std::is_trivially_copyable_v<UVWStruct>);
static_assert(std::is_standard_layout_v<CPolygon> && std::is_trivially_copyable_v<CPolygon> && sizeof(CPolygon) == 16);
static_assert(std::is_standard_layout_v<Ray> && std::is_trivially_copyable_v<Ray> && sizeof(Ray) == 8 * 24);

/* offset + v1·p.x + v2·p.y + v3·p.z, summed in that order. */
inline Vector64 operator*(const Matrix64& m, const Vector64& p) { return m.off + m.v1 * p.x + m.v2 * p.y + m.v3 * p.z; }
#endif

#endif
