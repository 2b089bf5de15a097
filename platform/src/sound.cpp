// Sound playback through an outside player program.
#include "platform/sound.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform {

SoundResult PlaySoundAsync(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return SoundResult::kNoFile;

  const char* configured = std::getenv("VIDORA_SOUND_PLAYER");
  const bool ownPlayer = configured != nullptr && configured[0] != '\0';
  std::string player = ownPlayer ? configured : "aplay";
  std::string quiet = "-q";
  std::string path = file.string();
  char* argvDefault[] = {player.data(), quiet.data(), path.data(), nullptr};
  char* argvOwn[] = {player.data(), path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The player must not write into the service's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int result = posix_spawnp(&pid, player.c_str(), &actions, nullptr,
                                  ownPlayer ? argvOwn : argvDefault, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return SoundResult::kNoPlayer;

  // Reaped by a short-lived thread, so the caller never waits for the sound to end.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return SoundResult::kStarted;
}

}  // namespace platform
