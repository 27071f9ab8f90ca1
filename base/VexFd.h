#pragma once

// The one owner of a system file descriptor in the product: closes it in the destructor, on Reset and on
// a move onto it. Move-only; Release hands the descriptor over without closing it.
class TVexFd {
public:
    TVexFd() = default;
    explicit TVexFd(int fd) : FFd(fd) {}
    ~TVexFd() { Reset(); }
    TVexFd(TVexFd&& other) noexcept : FFd(other.Release()) {}
    TVexFd& operator=(TVexFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    TVexFd(const TVexFd&) = delete;
    TVexFd& operator=(const TVexFd&) = delete;

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release() {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes fd.
    void Reset(int fd = -1);

private:
    int FFd = -1;
};
