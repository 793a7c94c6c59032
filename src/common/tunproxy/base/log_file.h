#pragma once
// The message file, written through a shared memory map of it. A line is a
// copy into the file's pages: every reader of the file sees it at once, and
// the kernel keeps it when the process dies (even by SIGKILL), which is what
// a write and a flush per line gave, without a system call per line.
//
// The file grows in steps of kStep bytes whose blocks are allocated when the
// step is taken (a full disk refuses the step instead of faulting on a page),
// so while it is open the file ends in NUL padding: the unused part of the
// last step. close() and trim() cut the file to its length; a process that is
// killed leaves the padding after its last line, and every line before it is
// whole.
//
// Not locked: the caller serialises every call.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tunproxy {

class MappedLogFile {
public:
    static constexpr std::size_t kStep = 1u << 20;

    MappedLogFile() = default;
    ~MappedLogFile();
    MappedLogFile(const MappedLogFile&) = delete;
    MappedLogFile& operator=(const MappedLogFile&) = delete;

    // Starts the file afresh: a new empty file takes the name (another
    // process that has the old one mapped keeps writing into that one), or,
    // where the folder takes no new file, the file is emptied. False (errno
    // set) when it cannot be opened; nothing is open then.
    bool open(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }

    // Appends n bytes; false (nothing written) when no room could be made.
    bool append(const char* data, std::size_t n);
    // Bytes written since the open.
    std::size_t length() const { return length_; }

    // Cuts the file to its length and drops the map; the next append makes
    // room again. Only the process that opened the file cuts it: a forked
    // child shares the parent's file and must not shorten it under the
    // parent's map.
    void trim();
    // trim(), then closes the file.
    void close();

private:
    bool makeRoom(std::size_t end);
    void unmap();

    int fd_ = -1;
    pid_t owner_ = 0;
    std::size_t length_ = 0;
    std::size_t fileSize_ = 0;  // length plus padding
    char* map_ = nullptr;       // window [mapStart_, mapStart_ + mapLen_) of the file
    std::size_t mapStart_ = 0;
    std::size_t mapLen_ = 0;
};

}  // namespace tunproxy
