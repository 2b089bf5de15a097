// The browser page's files, compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace web {

struct StaticFile {
  std::string_view path;  // as requested, e.g. "/" or "/app.js"
  std::string_view contentType;
  std::string_view body;
};

std::span<const StaticFile> StaticFiles();

}  // namespace web
