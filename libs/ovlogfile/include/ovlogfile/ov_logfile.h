// Logging library: one log file per handle, one time-stamped entry per line,
// kept below a size limit by rotation, with pause/resume and named stopwatches.
//
// Entry layout: "<yyyy-mm-dd hh:mm:ss.mmm><sep><thread id><sep><text>", where <sep> is
// the separator given to CreateLogData. Line breaks inside a text are replaced by
// spaces, so one entry is always exactly one line.
//
// Thread-safety: every function may be called from any thread for the same handle,
// except FreeLogData, which must be the last call on a handle. A null handle is
// accepted everywhere and does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace OV::Logfile {

struct LogData;
using LogHandle = LogData*;

inline constexpr int kLogOk = 0;
inline constexpr int kLogInvalidArgument = -1;
inline constexpr int kLogCannotOpen = -2;

// Opens (creating folders and file as needed) the log at `filePath`.
//   overwrite   true empties an existing file first; false appends to it.
//   backupFiles when the file would grow past `sizeLimit` bytes it is renamed to
//               "<name>.1<ext>" (older ones move up to "<name>.<backupFiles><ext>",
//               the oldest is deleted) and a fresh file is started. 0 keeps no
//               backup: the file is emptied instead. Clamped to 0..1000.
//   reserved1, reserved2  no meaning yet; pass 0.
//   separator   field separator between time stamp, thread id and text (null: ";").
//   sizeLimit   maximum file size in bytes (0: 10,000,000).
// On success `handle` receives the new log and kLogOk is returned; otherwise
// `handle` is null and a negative code is returned.
int CreateLogData(LogHandle& handle, const char* filePath, bool overwrite, int backupFiles,
                  int reserved1, int reserved2, const char* separator, std::uint64_t sizeLimit);

// Flushes and closes the log and frees the handle; sets `handle` to null.
void FreeLogData(LogHandle& handle);

// The path of `fileName` in the library's temporary folder ($TMPDIR or /tmp).
std::string GetTempFolderAndFilename(const char* fileName);

// Appends `text` as one entry (dropped while paused).
void WriteLogfile(LogHandle handle, const char* text);
// Appends `text` immediately followed by the decimal `value` ("r1 = " -> "r1 = 42").
// `reserved` has no meaning yet; pass 0.
void WriteLogfile(LogHandle handle, const char* text, int reserved, int value);

// While paused every entry, stopwatch entries included, is dropped.
void PauseLogging(LogHandle handle);
void ResumeLogging(LogHandle handle);
bool IsLoggingPaused(LogHandle handle);

// Named stopwatches on a log. TM_Start (re)starts the watch `label`; TM_Stop stops it
// and keeps the measured span. TM_WriteToLog appends "<text><sep><milliseconds>" for
// the watch (its kept span, or the time so far while it runs). TM_GetDuration returns
// that span in milliseconds, or -1 for a label never started.
void TM_Start(LogHandle handle, const char* label);
void TM_Stop(LogHandle handle, const char* label);
void TM_WriteToLog(LogHandle handle, const char* label, const char* text);
long TM_GetDuration(LogHandle handle, const char* label);

}  // namespace OV::Logfile
