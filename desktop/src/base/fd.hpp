// The owned file descriptor every part of the engine and the programs on top of
// it use: state files, transfer files, sockets, pipes and lock files.
#pragma once

#include <unistd.h>

#include <utility>

namespace desktop::base {

// A file descriptor owned alone; closed when the owner goes. -1 owns nothing.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
    // Safe on itself: the released descriptor is taken straight back.
    FileHandle& operator=(FileHandle&& o) noexcept {
        reset(o.release());
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (a failure to close is not seen) and takes `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and gives close's own result, for a writer that must know its
    // data reached the file; owns nothing afterwards either way.
    int close() noexcept { return ::close(release()); }

private:
    int fd_ = -1;
};

}  // namespace desktop::base
