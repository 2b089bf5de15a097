// The area eSCL clients are offered matches the snapshot's whole-area size at 300 dpi.
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "capture/CImgProcClass.h"
#include "web/escl_settings.h"

namespace {

TEST(PlatenTest, MatchesTheSnapshotSizeTableAt300Dpi) {
  // A private root: the processor reads registry values that must not come from the machine.
  const auto root =
      std::filesystem::temp_directory_path() / ("web_platen_" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  ::setenv("VIDORA_ROOT", root.c_str(), 1);
  const auto defaults = [](std::string_view, int def) { return def; };
  for (bool landscape : {false, true}) {
    SCOPED_TRACE(landscape ? "landscape" : "portrait");
    capture::CImgProcClass processor(landscape, landscape ? 3664 : 2748, landscape ? 2748 : 3664,
                                     -1.0, defaults);
    const capture::TableSize row = processor.SizeFor(300);
    const web::PlatenSize platen = web::PlatenFor(landscape);
    EXPECT_EQ(platen.width, row.width);
    EXPECT_EQ(platen.height, row.height);
  }
  ::unsetenv("VIDORA_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
