// The median of each 5 x 5 neighbourhood of an 8-bit picture, the picture's edge repeated
// outwards: the same pictures as cv::medianBlur with 5, whose general method on the small
// colour pictures of the detector costs more than all the detector's arithmetic around it.
// Here a network of minimums and maximums takes sixteen samples at a time.
#pragma once

#include <opencv2/core.hpp>

namespace ovgraphic {

// Any number of channels, each on its own; `target` may be `source`.
void MedianBlur5(const cv::Mat& source, cv::Mat& target);

namespace median {

// The steps are always inlined into the loops that use them, so a vector wider than the
// baseline's never crosses a call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

template <class T, class Lo, class Hi>
__attribute__((always_inline)) inline void Exchange(T& a, T& b, Lo lo, Hi hi) {
  const T low = lo(a, b);
  b = hi(a, b);
  a = low;
}

// Five values in ascending order.
template <class T, class Lo, class Hi>
__attribute__((always_inline)) inline void SortFive(T& a, T& b, T& c, T& d, T& e, Lo lo, Hi hi) {
  Exchange(a, b, lo, hi);
  Exchange(d, e, lo, hi);
  Exchange(c, e, lo, hi);
  Exchange(c, d, lo, hi);
  Exchange(a, d, lo, hi);
  Exchange(a, c, lo, hi);
  Exchange(b, e, lo, hi);
  Exchange(b, d, lo, hi);
  Exchange(b, c, lo, hi);
}

// The median of 25 values given as five columns of five in ascending order, column j's k-th
// smallest in w[5 j + k]; w is left in disorder. The ranks across the columns are sorted next;
// then only thirteen cells can hold the median (each other one has fourteen values on one side
// of it), and it is the middle one of those, sorted by an odd-even merge network. Steps whose
// results the median does not depend on are left out, and so are the unused halves of the
// others. The tests run the steps on every pattern of 25 zeros and ones, which proves them for
// all values.
template <class T, class Lo, class Hi>
__attribute__((always_inline)) inline T MedianOfSortedColumns(T (&w)[25], Lo lo, Hi hi) {
  Exchange(w[0], w[5], lo, hi);
  Exchange(w[15], w[20], lo, hi);
  Exchange(w[10], w[20], lo, hi);
  w[15] = hi(w[10], w[15]);
  w[15] = hi(w[0], w[15]);
  Exchange(w[5], w[20], lo, hi);
  w[15] = hi(w[5], w[15]);
  Exchange(w[1], w[6], lo, hi);
  Exchange(w[16], w[21], lo, hi);
  Exchange(w[11], w[21], lo, hi);
  Exchange(w[11], w[16], lo, hi);
  Exchange(w[1], w[16], lo, hi);
  w[11] = hi(w[1], w[11]);
  Exchange(w[6], w[21], lo, hi);
  Exchange(w[6], w[16], lo, hi);
  w[11] = hi(w[6], w[11]);
  Exchange(w[2], w[7], lo, hi);
  Exchange(w[17], w[22], lo, hi);
  Exchange(w[12], w[22], lo, hi);
  Exchange(w[12], w[17], lo, hi);
  Exchange(w[2], w[17], lo, hi);
  w[12] = hi(w[2], w[12]);
  w[7] = lo(w[7], w[22]);
  Exchange(w[7], w[17], lo, hi);
  Exchange(w[7], w[12], lo, hi);
  Exchange(w[3], w[8], lo, hi);
  Exchange(w[18], w[23], lo, hi);
  Exchange(w[13], w[23], lo, hi);
  Exchange(w[13], w[18], lo, hi);
  Exchange(w[3], w[18], lo, hi);
  Exchange(w[3], w[13], lo, hi);
  w[8] = lo(w[8], w[23]);
  w[8] = lo(w[8], w[18]);
  Exchange(w[8], w[13], lo, hi);
  Exchange(w[4], w[9], lo, hi);
  Exchange(w[19], w[24], lo, hi);
  Exchange(w[14], w[24], lo, hi);
  Exchange(w[14], w[19], lo, hi);
  Exchange(w[4], w[19], lo, hi);
  Exchange(w[4], w[14], lo, hi);
  w[9] = lo(w[9], w[24]);
  w[9] = lo(w[9], w[19]);
  w[9] = lo(w[9], w[14]);
  Exchange(w[15], w[20], lo, hi);
  Exchange(w[11], w[16], lo, hi);
  Exchange(w[21], w[7], lo, hi);
  Exchange(w[12], w[17], lo, hi);
  Exchange(w[3], w[8], lo, hi);
  Exchange(w[13], w[4], lo, hi);
  Exchange(w[15], w[11], lo, hi);
  Exchange(w[20], w[16], lo, hi);
  Exchange(w[21], w[12], lo, hi);
  Exchange(w[7], w[17], lo, hi);
  Exchange(w[3], w[13], lo, hi);
  Exchange(w[8], w[4], lo, hi);
  Exchange(w[20], w[11], lo, hi);
  Exchange(w[7], w[12], lo, hi);
  Exchange(w[8], w[13], lo, hi);
  Exchange(w[15], w[21], lo, hi);
  Exchange(w[20], w[7], lo, hi);
  Exchange(w[11], w[12], lo, hi);
  w[16] = lo(w[16], w[17]);
  Exchange(w[3], w[9], lo, hi);
  Exchange(w[11], w[21], lo, hi);
  Exchange(w[16], w[7], lo, hi);
  Exchange(w[13], w[9], lo, hi);
  Exchange(w[20], w[11], lo, hi);
  Exchange(w[16], w[21], lo, hi);
  Exchange(w[7], w[12], lo, hi);
  Exchange(w[8], w[13], lo, hi);
  Exchange(w[4], w[9], lo, hi);
  w[3] = hi(w[15], w[3]);
  w[8] = hi(w[20], w[8]);
  w[13] = hi(w[11], w[13]);
  w[16] = lo(w[16], w[4]);
  w[21] = lo(w[21], w[9]);
  w[3] = hi(w[21], w[3]);
  w[7] = lo(w[7], w[8]);
  w[12] = lo(w[12], w[13]);
  w[7] = hi(w[16], w[7]);
  w[12] = lo(w[12], w[3]);
  w[12] = hi(w[7], w[12]);
  return w[12];
}

#pragma GCC diagnostic pop

}  // namespace median
}  // namespace ovgraphic
