// Playing a sound file without waiting for it: the ALSA player in a child process.
#pragma once

#include <filesystem>

namespace platform {

enum class SoundResult {
  kStarted,   // the player runs in the background
  kNoFile,    // the sound file does not exist
  kNoPlayer,  // no player program could be started
};

// Starts the player on `file` and returns at once; the child is reaped in the background.
// The player is "aplay"; $VIDORA_SOUND_PLAYER names another program (it gets the file as its
// only argument). Thread-safe.
SoundResult PlaySoundAsync(const std::filesystem::path& file);

}  // namespace platform
