// Moving date characters between date pictures.
#include "util/convert.h"

#include <cstdint>
#include <cstring>

extern "C" {

char* vexaencode_n(char* result, size_t size, const char* data, const char* target_picture,
                   const char* data_picture) {
  const size_t target_len = std::strlen(target_picture);
  if (result == nullptr || size <= target_len) return nullptr;
  std::memcpy(result, target_picture, target_len + 1);
  const size_t picture_len = std::strlen(data_picture);
  const size_t data_len = strnlen(data, picture_len);

  size_t k = 0;  // position in data and in its picture
  while (k < picture_len && k < data_len) {
    const char c = data_picture[k];
    const char* hit = std::strchr(target_picture, c);
    size_t pos = hit ? static_cast<size_t>(hit - target_picture) : target_len;
    // The run's characters fill the target's run of the same character from its
    // start; characters beyond the target's run (or without one) are dropped.
    for (; k < picture_len && k < data_len && data_picture[k] == c; k++) {
      if (target_picture[pos] == c) result[pos++] = data[k];
    }
  }
  return result;
}

char* vexaencode(char* result, const char* data, const char* target_picture,
                 const char* data_picture) {
  return vexaencode_n(result, SIZE_MAX, data, target_picture, data_picture);
}

}  // extern "C"
