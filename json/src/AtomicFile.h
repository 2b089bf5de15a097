// Replaces a file's content as a whole: readers see the old file or the new one, never a part.
#pragma once

#include <filesystem>
#include <string_view>

namespace config {

// Writes `content` to a temporary file in the target's folder, syncs it and
// renames it over `path`. An existing target keeps its permission bits. On
// failure the temporary file is removed and the target is left as it was.
// Does not create folders.
bool ReplaceFileContent(const std::filesystem::path& path, std::string_view content);

}  // namespace config
