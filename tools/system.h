// The tool's one seam to the operating system: terminals, files, time and the board
// path of a handle. system_posix.cpp implements it on Linux; a Windows build gives its
// own implementation of the same declarations. Nothing else in tools/ calls the system.
#ifndef USBBRIDGE_TOOLS_SYSTEM_H
#define USBBRIDGE_TOOLS_SYSTEM_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace usbbridge::tool {

// Readies the standard streams for the run (on Windows: binary data through a pipe or
// file, UTF-8 text on a console) and returns the arguments after the program name as
// UTF-8, as the user typed them.
std::vector<std::string> StartUp(int argc, char** argv);

bool StdinIsTerminal();
bool StderrIsTerminal();
bool StdoutIsTerminal();

// The width in columns of the terminal on stderr, read afresh at each call (it
// follows a resize); 0 when stderr is no terminal or its width is unknown.
int StderrColumns();

// Waits nMilliseconds (log --follow between looks at the file).
void SleepMilliseconds(int nMilliseconds);

// Opens a file given by its name as the user typed it (UTF-8), with an fopen mode;
// null with errno set when it cannot be opened. Files are always binary.
std::FILE* OpenFile(const std::string& path, const char* pszMode);

// What tells one file from another whatever its name (device and inode on Linux,
// volume and file index on Windows): log --follow sees by it that its name now names
// another file.
struct FileId {
    std::uint64_t nVolume = 0;
    std::uint64_t nFile = 0;
    bool operator==(const FileId&) const = default;
};

// The identity of an open file; false when it cannot be told.
bool IdentityOf(std::FILE* pFile, FileId* pId);
// The identity of the file that the name names now; false when none does.
bool IdentityOf(const std::string& path, FileId* pId);

// True when the name names a regular file (following links): one that opening for
// reading cannot block on, as a FIFO's open does.
bool IsRegularFile(const std::string& path);

// The size of an open file in bytes, -1 when unknown; and a seek to an offset from its
// start (both with 64-bit offsets on every system).
std::int64_t FileSize(std::FILE* pFile);
bool SeekTo(std::FILE* pFile, std::uint64_t nOffset);

// Checks that the file can be appended to (creating it if needed) and closes it
// again. False with the reason in *pError.
bool CanAppendTo(const std::string& path, std::string* pError);

// A file written whole under a name: a regular file (or a name not taken yet) is
// written as a temporary file in the same folder and renamed over the name by Commit,
// so that a conversion that fails or is refused leaves what the name held as it was,
// and no empty file behind. A FIFO is written in place. On Linux the name itself is
// never followed as a symbolic link, and only a regular file or a FIFO is written, as
// the log's rule. A FIFO without a reader is waited for as the tool's --capture waits
// (service/capture/fifo_wait.h), and refused after that bound.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // without Commit: the temporary file is removed

    // False with the reason in *pError. pNotThis: the identity of a file that must not
    // be written (the input of the conversion). waiting(words) is called once before a
    // FIFO's reader is waited for, with words that say so.
    bool Open(const std::string& path, const FileId* pNotThis,
              const std::function<void(const std::string&)>& waiting, std::string* pError);
    std::FILE* File() const { return m_pFile; }
    // Flushes and closes the file and puts it in place under its name.
    bool Commit(std::string* pError);

private:
    std::FILE* m_pFile = nullptr;
    std::string m_path;
    std::string m_temp;  // empty for a FIFO
};

// A file name in the form the library's _SetLog opens it by: unchanged on Linux; in the
// ANSI code page on Windows (or as the file's short name where that cannot hold it).
std::string LibraryFileName(const std::string& path);

// Points the library at the service of the run (Linux): the prefix of --namespace
// (pOption, null when not given), else a prefix of this process's own for the boards
// of --simulate, else that of USBBRIDGE_NAMESPACE, else the default. False, with the
// fault in *pError, for a malformed prefix; Windows has no service addresses.
bool SelectService(const std::string* pOption, bool bSimulate, std::string* pPrefix,
                   std::string* pError);

// Why no board was found at all, in words. bOfService: the words are about the
// service (a refusal, another protocol version), not about this step's boards.
struct NoBoardReason {
    std::string text;
    bool bOfService;
};
NoBoardReason ExplainNoBoard();

// The device path of an open board slot's handle, or "?".
std::string BoardPath(std::int32_t nHandle);

// True when an open board slot's connection is shut down (by the library after the
// service did not answer in time, or by the service); false where that cannot be told.
bool BoardConnectionShut(std::int32_t nHandle);

// For a board that is a kernel I2C adapter, its device node and name as the service
// describes the board at path ("/dev/i2c-1", "..."); false for any other board, or when
// the service does not say.
bool BoardAdapter(const std::string& path, std::string* pNode, std::string* pName);

}  // namespace usbbridge::tool

#endif
