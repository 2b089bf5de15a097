// Snapshot-sized pictures made on large pages: a fresh buffer's first touch is then one page
// fault per 2 MiB instead of one per 4 KiB.
#pragma once

#include <opencv2/core/mat.hpp>

#include "platform/large_pages.h"

namespace ovgraphic {

// Makes `picture` `size` x `type`, keeping its buffer when it already is; a new buffer is
// advised large pages before anything writes to it.
inline void MakeLargePicture(cv::Mat& picture, cv::Size size, int type) {
  if (picture.size() == size && picture.type() == type) return;
  picture.create(size, type);
  platform::AdviseLargePages(picture.data, picture.total() * picture.elemSize());
}

}  // namespace ovgraphic
