#pragma once
// The message file.
//
// A regular file is written through a shared memory map of it. A line is a
// copy into the file's pages: every reader of the file sees it at once, and
// the kernel keeps it when the process dies (even by SIGKILL), which is what
// a write and a flush per line gave, without a system call per line.
//
// The file grows in windows of kStep bytes whose blocks are allocated when
// the window is made (a full disk refuses the window, or gives a smaller one,
// instead of faulting on a page), so while it is open the file ends in NUL
// padding: the unused part of the window in use and the window made ahead.
// close() and trim() cut the file to its length; a process that is killed
// leaves the padding after its last line, and every line before it is
// whole. A line finds room for all of its bytes before its first is copied.
//
// The next window is made ahead, on a thread of the file's own, while the
// lines still go into the current one: allocating it, mapping it, making its
// pages writable and touching each page once. On a virtual machine whose
// page tables are shadowed the first touch of a page costs microseconds,
// which the writer would otherwise pay inside a line every 4 KiB.
//
// Anyone may shorten the file while it is mapped (": > app.log", logrotate's
// copytruncate, a second copy of the program), and a page of a file system
// that allocates late may find no block: a copy into such a page raises
// SIGBUS. The copies into the map run under a SIGBUS handler that answers a
// fault inside the window being copied into with anonymous memory over the
// rest of the window; the copy completes there, the window is dropped, and
// the line is written again from the file's new end (a line that found no
// block is lost). Other faults go on to the handler that was installed
// before (the crash recorder, a sanitizer, the default action). With each
// line the writer also reads back the last byte it wrote before it: a cut
// below it zeroes it even where no page faults (the window made ahead may
// have grown the file again since); the line is then taken back and written
// from the file's new end, or from its start when the file no longer says
// where it was cut.
//
// Only a regular file is mapped, emptied or replaced: a path that names a
// character device or a FIFO is written as it is (one write per line), and
// anything else (a link, a directory, a socket, a block device) is refused.
//
// Not locked: the caller serialises every call.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace tunproxy {

class MappedLogFile {
public:
    static constexpr std::size_t kStep = 1u << 20;

    MappedLogFile() = default;
    ~MappedLogFile();
    MappedLogFile(const MappedLogFile&) = delete;
    MappedLogFile& operator=(const MappedLogFile&) = delete;

    // Starts the log at the path. A regular file (or none) is started afresh:
    // a new empty file takes the name (another process that has the old one
    // mapped keeps writing into that one), or, where the folder takes no new
    // file, the file is emptied. A character device or a FIFO with a reader
    // is opened for writing as it is. False (errno set) when nothing could be
    // opened; refusal() then says why when the path names what the log never
    // writes.
    bool open(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }
    // A regular file written through the map (the one kind that is rotated).
    bool isMapped() const { return fd_ >= 0 && !plain_; }
    // What the path named when the last open refused it ("a symbolic link",
    // "a socket", ...); nullptr after any other outcome.
    const char* refusal() const { return refusal_; }
    // Whether the path still names the open file (not something put in its
    // place since).
    bool isNamedBy(const std::string& path) const;

    // Appends n bytes; false when they could not be written (no room, the
    // device refused them).
    bool append(const char* data, std::size_t n);
    // Bytes written since the open, less what someone cut off the file.
    std::size_t length() const { return length_; }

    // Cuts the file to its length and drops the maps; the next append makes
    // room again. Only the process that opened the file cuts it: a forked
    // child shares the parent's file and must not shorten it.
    void trim();
    // trim(), then closes the file.
    void close();
    // Ends the thread that makes windows ahead (a program does so before it
    // returns from main); the next window that needs it starts it again.
    void endAhead();

    struct Window {
        char* map = nullptr;  // [start, start + len) of the file
        std::size_t start = 0;
        std::size_t len = 0;
        std::size_t end() const { return start + len; }
    };
    struct Preparer;

private:
    enum class Copy { done, noRoom, faulted, cut };
    Window windowFrom(std::size_t pos, std::size_t need);
    void switchTo(const Window& w);
    Copy copyAt(std::size_t pos, const char* data, std::size_t n);
    bool resync(bool lost);
    bool cutBelow(std::size_t pos);
    void dropWindows();
    void askAhead();
    bool appendPlain(const char* data, std::size_t n);

    int fd_ = -1;
    bool plain_ = false;  // a character device or a FIFO: plain writes
    bool fifo_ = false;
    pid_t owner_ = 0;
    const char* refusal_ = nullptr;
    std::size_t length_ = 0;
    std::size_t fileSize_ = 0;  // what the file was extended to for the windows taken
    bool ownLast_ = false;      // the byte before length_ is ours and not NUL
    Window cur_;
    std::shared_ptr<Preparer> preparer_;  // what the thread that makes the next window works on
    std::thread ahead_;
};

}  // namespace tunproxy
