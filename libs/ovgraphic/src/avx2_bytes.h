// Eight-lane helpers shared by the brightness correction's vector paths.
#pragma once

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>

namespace ovgraphic {

// Sixteen 32-bit results to bytes with saturation. The packs work within each half of the
// register: the permutation puts the quarters back in order.
__attribute__((target("avx2"))) inline __m128i PackedBytes(__m256i lo, __m256i hi) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

}  // namespace ovgraphic
#endif
