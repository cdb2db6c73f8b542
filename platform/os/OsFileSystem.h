// File-system services by name: attributes, delete, rename, folders, and the process's
// current and temporary directories. Names may use `\` or `/`; `\` becomes `/` here.
// Attributes use the classic bit values so that masks such as 47 and 63 keep their meaning.
// Every failure sets the thread's last OS error (LastOSError). Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace dorv::os {

inline constexpr uint32_t kOsAttrReadOnly = 0x01;
inline constexpr uint32_t kOsAttrHidden = 0x02;   // name begins with '.'
inline constexpr uint32_t kOsAttrSystem = 0x04;   // not a regular file or directory
inline constexpr uint32_t kOsAttrVolumeId = 0x08;  // never set here
inline constexpr uint32_t kOsAttrDirectory = 0x10;
inline constexpr uint32_t kOsAttrArchive = 0x20;  // every regular file
inline constexpr uint32_t kOsAttrAnyFile = 0x3F;

// The name with every `\` turned into `/`.
std::string NativePath(const std::string& name);

// False (and the last error set) when the name does not exist.
bool GetFileAttributes(const std::string& name, uint32_t& attributes);
// Exists and is not a directory.
bool FileExists(const std::string& name);
bool DirectoryExists(const std::string& name);
// Sets or clears the read-only attribute (the write permission bits).
bool SetReadOnly(const std::string& name, bool readOnly);
// Folders and read-only files are refused (access denied).
bool DeleteFile(const std::string& name);
// Moves a file; fails when `newName` exists already.
bool RenameFile(const std::string& oldName, const std::string& newName);
// Moves a file over `newName` in one step: the name names either file, never neither.
bool ReplaceFile(const std::string& oldName, const std::string& newName);
// A second name for a file (a hard link); fails when `newName` exists or the file system has
// no links.
bool LinkFile(const std::string& oldName, const std::string& newName);
// How many names (hard links) the file has; 0 when it does not exist.
int LinkCountOf(const std::string& name);
// Writes the folder that holds `name` to the disk, so that files created, moved or deleted in
// it stay so after a power cut.
bool SyncDirectoryOf(const std::string& name);
bool CreateDirectory(const std::string& name);
bool RemoveDirectory(const std::string& name);

// Native names: the functions below take a name byte for byte, `/` the only separator, so any
// Linux file name (one holding `\` or `:`) can be given.

// Attributes of the named file, links followed.
bool GetNativeFileAttributes(const std::string& path, uint32_t& attributes);
// The device and inode of the named file, links followed.
bool GetNativeFileIdentity(const std::string& path, uint64_t& device, uint64_t& inode);
// The absolute name of the file with every link and "." or ".." resolved; empty (and the last
// error set) when a part of it is missing.
std::string RealNativePath(const std::string& path);
// Reads the whole named file. Only a regular file is read: the file is opened without waiting
// (a FIFO or a device never holds the caller), and anything else is refused (access denied).
// On failure `why` says what went wrong, in words for a log.
bool ReadRegularFile(const std::string& path, std::string& contents, std::string& why);

// The current directory, without a trailing separator.
std::string CurrentDirectory();
bool SetCurrentDirectory(const std::string& name);
// The temporary-files directory ($TMPDIR or /tmp), with a trailing separator.
std::string TempDirectory();

}  // namespace dorv::os
