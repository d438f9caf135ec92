/* Explicit byte order: the one set of routines that read and write 16- and 32-bit (and read 64-bit)
 * integers in a stated byte order at any (unaligned) address. Files (.dbf little-endian,
 * .fpt and .cdx nodes big-endian, .cdx headers little-endian) and packets (big-endian)
 * go through these; nothing else shifts bytes into integers. C-callable, header-only. */
#ifndef VEXA_UTIL_BYTEORDER_H
#define VEXA_UTIL_BYTEORDER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint16_t get_le16(const void* p) {
  const unsigned char* b = (const unsigned char*)p;
  return (uint16_t)((unsigned)b[0] | ((unsigned)b[1] << 8));
}
static inline uint32_t get_le32(const void* p) {
  const unsigned char* b = (const unsigned char*)p;
  return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}
static inline uint64_t get_le64(const void* p) {
  return (uint64_t)get_le32(p) | ((uint64_t)get_le32((const unsigned char*)p + 4) << 32);
}
static inline uint16_t get_be16(const void* p) {
  const unsigned char* b = (const unsigned char*)p;
  return (uint16_t)(((unsigned)b[0] << 8) | (unsigned)b[1]);
}
static inline uint32_t get_be32(const void* p) {
  const unsigned char* b = (const unsigned char*)p;
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
}
static inline void put_le16(void* p, uint16_t v) {
  unsigned char* b = (unsigned char*)p;
  b[0] = (unsigned char)v;
  b[1] = (unsigned char)(v >> 8);
}
static inline void put_le32(void* p, uint32_t v) {
  unsigned char* b = (unsigned char*)p;
  b[0] = (unsigned char)v;
  b[1] = (unsigned char)(v >> 8);
  b[2] = (unsigned char)(v >> 16);
  b[3] = (unsigned char)(v >> 24);
}
static inline void put_be16(void* p, uint16_t v) {
  unsigned char* b = (unsigned char*)p;
  b[0] = (unsigned char)(v >> 8);
  b[1] = (unsigned char)v;
}
static inline void put_be32(void* p, uint32_t v) {
  unsigned char* b = (unsigned char*)p;
  b[0] = (unsigned char)(v >> 24);
  b[1] = (unsigned char)(v >> 16);
  b[2] = (unsigned char)(v >> 8);
  b[3] = (unsigned char)v;
}

#ifdef __cplusplus
}
#endif

#endif
