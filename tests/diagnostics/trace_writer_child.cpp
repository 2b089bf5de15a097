// Helper process for the shared trace file test: traces numbered lines of one
// letter, then ends its writer. Arguments: <process letter> <lines> <length>.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "diagnostics/clsWriteLogFile.h"
#include "platform/registry.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char letter = argv[1][0];
  const int lines = std::atoi(argv[2]);
  const int length = std::atoi(argv[3]);
  if (platform::RegistrySetString({platform::Hive::kCurrentUser, "", "Software\\Orvanta\\vidora6"},
                                  "ServiceLog", "1") != platform::kRegSuccess) {
    return 3;
  }
  const std::string payload(static_cast<std::size_t>(length), letter);
  {
    diag::clsWriteLogFile writer;
    for (int i = 0; i < lines; ++i) {
      diag::TraceLog(std::string("proc ") + letter + " line " + std::to_string(i) + " " + payload);
      // Spread the lines over many small batches so that both processes write often.
      if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return 0;
}
