// DOS names over the drive map, and the 16-bit-compatible file calls the core
// uses (_lopen ... _lclose, OpenFile with its styles and delete,
// GetTempFileNameA, CreateDirectoryA).
//
// A DOS name is "X:\DIR\NAME", "\DIR\NAME" (root of the current drive, C:) or
// "DIR\NAME" (relative to the current directory, the root of C:). '\' and '/'
// both separate. Drive X maps to a host directory: OrbexMapDrive, else the
// environment variable ORBEX_DRIVE_X; C: defaults to the current working
// directory of the process at the first lookup. Every open goes through
// openat2 with RESOLVE_BENEATH on the drive's root, so a name that climbs out
// with "..", follows a symbolic link out, or names an unmapped drive fails as
// any failed open does (HFILE_ERROR) and nothing is created outside the root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Windows' MAX_PATH: a DOS name of 260 characters or more is refused, and a
// name buffer of 260 bytes holds every name that is taken.
constexpr size_t MaxDosName = 260;

using HFILE = int;
constexpr HFILE HFILE_ERROR = -1;

// _lopen modes.
constexpr int OF_READ = 0x0000;
constexpr int OF_WRITE = 0x0001;
constexpr int OF_READWRITE = 0x0002;
constexpr int OF_DELETE = 0x0200;
constexpr int OF_CREATE = 0x1000;

// The open-file record OpenFile fills; kept by the caller for the delete.
struct OfStruct {
    int lastError = 0;         // errno of the last failure, 0 after success
    char hostPath[4096] = {};  // where the name landed on the host, for messages
};

// Origins of Llseek.
constexpr int SeekSet = 0, SeekCur = 1, SeekEnd = 2;

// _lopen: opens an existing file (mode OF_READ, OF_WRITE or OF_READWRITE).
// On failure errno says why (ENOENT: there is no such file).
HFILE Lopen(const char* dosName, int mode);
// _lcreat: creates or empties a file for reading and writing (attribute 0).
HFILE Lcreat(const char* dosName, int attribute);
// OpenFile with a style: OF_READ/OF_WRITE/OF_READWRITE, optionally | OF_CREATE
// (create or truncate), or OF_DELETE (returns 1 on success, HFILE_ERROR else).
HFILE OpenFile(const char* dosName, OfStruct* of, unsigned style);
// _lread/_lwrite: the count moved, or -1 on failure.
long Lread(HFILE file, void* buffer, unsigned count);
long Lwrite(HFILE file, const void* buffer, unsigned count);
// _llseek: the new position, or -1 on failure. Positions are 64-bit.
int64_t Llseek(HFILE file, int64_t offset, int origin);
// _lclose: 0, or HFILE_ERROR on failure.
int Lclose(HFILE file);
// The open file's size in bytes, or -1 on failure.
int64_t Lsize(HFILE file);
// Cuts the open file to size bytes (ftruncate): 0, or HFILE_ERROR.
int Ltruncate(HFILE file, int64_t size);
// Flushes the open file's data, and what is needed to read them back, to
// stable storage (fdatasync): 0, or HFILE_ERROR.
int Lsync(HFILE file);
// GetTempFileNameA with unique 0: creates an empty file with a fresh name
// "<dir>\<prefix>XXXX.TMP" and writes its DOS name into out. With dir null or
// empty the temporary directory C:\TEMP is used (created on demand). Returns
// the unique number, 0 on failure (out is then left unchanged).
unsigned GetTempFileName(const char* dosDir, const char* prefix, unsigned unique, char* out, size_t outSize);
// mkstemp over a DOS name: the XXXXXX that end dosTemplate become six random
// upper-case letters and digits, and the file is created empty, exclusively
// (O_EXCL); a name that exists already is passed over for another, up to
// MakeTempFileTries names. True with the DOS name in out; false (out left
// unchanged) when no file could be made.
constexpr int MakeTempFileTries = 100;
bool MakeTempFile(const char* dosTemplate, char* out, size_t outSize);
// CreateDirectoryA: 1 created, 0 failed (exists, parent missing, refused).
int CreateDirectory(const char* dosName);

// The system's text for an errno value (strerror's, from any thread), for
// failure lines.
std::string ErrorText(int error);

// Blocks SIGXFSZ in the calling thread. The signal goes to the thread whose
// write crossed the process's file-size limit (RLIMIT_FSIZE) and would end the
// process; blocked, the write fails with EFBIG and the caller sees a failed or
// short write. The signal is then left pending: the thread must keep it
// blocked for good. For the threads that write the board's files.
void BlockFileSizeSignal();

// Drive map. Resets the cached map so that ORBEX_DRIVE_* is read again.
void ResetDrives();
int MapDrive(char letter, const char* hostDirectory);
// The host path a DOS name stands for (no confinement check); false when the
// drive is unmapped or the name is empty or too long.
bool DosToHostPath(const char* dosName, char* out, size_t size);

// The calls above marked in fault_seam.h (FaultSeam::FileOpen .. FileSync)
// are fault seams: a test can make them fail with EIO, or a read or write
// come out short, without touching the disk.

}  // namespace plat
