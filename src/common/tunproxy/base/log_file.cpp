#include "common/tunproxy/base/log_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace tunproxy {

namespace {

std::size_t pageSize() {
    static const std::size_t size = [] {
        long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return size;
}

// Extends the file to `size` bytes with its blocks allocated, so that a page
// of the map never needs a block the disk no longer has (that fault would
// kill the process). Filesystems without allocation get a plain extension.
bool extendFile(int fd, std::size_t from, std::size_t size) {
    for (;;) {
        if (::fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(size - from)) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EOPNOTSUPP) return false;
        return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    }
}

// A fresh, empty file under the name, put in place by a rename: another
// process that still has the old file mapped (a second copy of the program,
// an older run) keeps its own file, whereas emptying that file under its map
// would kill it at its next line. Where no file can be made beside it (a
// folder without write access), the file itself is emptied.
int openEmptied(const std::string& path) {
    static std::atomic<unsigned> serial{0};
    const std::string fresh =
        path + ".new." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
    int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        if (::rename(fresh.c_str(), path.c_str()) == 0) return fd;
        ::close(fd);
        ::unlink(fresh.c_str());
    }
    // Never through a link in the file's place: as root a planted link would
    // empty whatever it points at. The link goes and a file of our own is made.
    constexpr int kFlags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    fd = ::open(path.c_str(), kFlags, 0666);
    if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), kFlags, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

MappedLogFile::~MappedLogFile() {
    close();
}

bool MappedLogFile::open(const std::string& path) {
    close();
    const int fd = openEmptied(path);
    if (fd < 0) return false;
    fd_ = fd;
    owner_ = ::getpid();
    length_ = 0;
    fileSize_ = 0;
    return true;
}

bool MappedLogFile::append(const char* data, std::size_t n) {
    if (fd_ < 0) return false;
    if (n == 0) return true;
    if (!makeRoom(length_ + n)) return false;
    std::memcpy(map_ + (length_ - mapStart_), data, n);
    length_ += n;
    return true;
}

// Makes the window cover [length_, end): a new window from the page that
// holds length_, at least one step long, the file extended under it.
bool MappedLogFile::makeRoom(std::size_t end) {
    if (map_ && end <= mapStart_ + mapLen_) return true;
    const std::size_t page = pageSize();
    const std::size_t start = length_ / page * page;
    const std::size_t len = std::max(kStep, (end - start + page - 1) / page * page);
    if (start + len > fileSize_) {
        if (!extendFile(fd_, fileSize_, start + len)) return false;
        fileSize_ = start + len;
    }
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(start));
    if (p == MAP_FAILED) return false;
#ifdef MADV_POPULATE_WRITE
    // The whole step is made writable in this one call rather than by a page
    // fault every 4 KiB of lines; a kernel without it leaves the faults.
    ::madvise(p, len, MADV_POPULATE_WRITE);
#endif
    unmap();
    map_ = static_cast<char*>(p);
    mapStart_ = start;
    mapLen_ = len;
    return true;
}

void MappedLogFile::unmap() {
    if (map_) ::munmap(map_, mapLen_);
    map_ = nullptr;
    mapStart_ = mapLen_ = 0;
}

void MappedLogFile::trim() {
    if (fd_ < 0) return;
    // The map goes first: no page of it may lie past the new end.
    unmap();
    if (fileSize_ != length_ && owner_ == ::getpid()) {
        int r;
        while ((r = ::ftruncate(fd_, static_cast<off_t>(length_))) != 0 && errno == EINTR) {}
        if (r == 0) fileSize_ = length_;
    }
}

void MappedLogFile::close() {
    if (fd_ < 0) return;
    trim();
    ::close(fd_);
    fd_ = -1;
    length_ = fileSize_ = 0;
}

}  // namespace tunproxy
