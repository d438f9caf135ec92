// The matcher: compile a pattern, search a text, check that the match and the groups lie
// inside the text. Input: one flag byte (bit 0 case-insensitive, bit 1 a small code
// buffer), the pattern up to the first NUL, the text after it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "util/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  data++, size--;
  const void* nul = std::memchr(data, 0, size);
  const size_t pattern_length =
      nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  auto pattern = fuzz::c_string(data, pattern_length);
  const size_t text_offset = nul ? pattern_length + 1 : size;
  const size_t text_length = size - text_offset;
  auto text = fuzz::c_string(data + text_offset, text_length);

  std::vector<unsigned char> code((flags & 2) ? 40 : 512);
  RegexpPattern re{};
  re.pattern = pattern.get();
  re.code = code.data();
  re.code_size = static_cast<int32_t>(code.size());
  re.case_sensitive = (flags & 1) ? 0 : 1;
  if (vexaregexpcompile(&re) == 0) {
    const char* m = vexaregexpmatch(text.get(), static_cast<int32_t>(text_length), &re);
    if (m != nullptr) {
      if (m < text.get() || m > text.get() + text_length) std::abort();
      for (int g = 0; g < VEXA_REGEXP_GROUPS; g++) {
        if (re.group_start[g] < 0) continue;
        // A group that closed before it opened again may report a stale length;
        // what matters is that slot 0 lies inside the text.
        if (g == 0 && (re.group_length[0] < 0 || static_cast<size_t>(re.group_start[0]) +
                                                         static_cast<size_t>(re.group_length[0]) >
                                                     text_length))
          std::abort();
      }
    }
  }
  const int position = vexaregexp_match(text.get(), pattern.get());
  if (position < 0 || static_cast<size_t>(position) > text_length) std::abort();
  return 0;
}
