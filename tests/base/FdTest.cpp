/*
 * Hands real descriptors from one TVexFd to another and asks the kernel after each step whether
 * the number is still open. A single test runs the destructor, move construction, move assignment,
 * Release and Reset in turn, and the steps after the first block build on the owners left by
 * earlier ones.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "base/VexFd.h"

namespace {

// F_GETFD fails on a closed number and changes nothing on an open one. A number closed earlier can
// be reused by the next open, so ask before opening another.
bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int OpenNull() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

// Each way a descriptor leaves an owner: closed exactly once where the owner gives it up, never where it
// hands it on.
TEST(VexFd, ClosesWhatItOwnsOnceAndNothingItHandedOn) {
    const int a = OpenNull();
    ASSERT_GE(a, 0);
    {
        TVexFd owner(a);
        TVexFd moved(std::move(owner));
        EXPECT_FALSE(owner.Valid());
        EXPECT_EQ(moved.Get(), a);
        EXPECT_TRUE(IsOpen(a));
    }
    EXPECT_FALSE(IsOpen(a)) << "the destructor of the last owner closes";

    // Both are open at the same time, so their numbers differ and closing b cannot be mistaken for
    // closing c.
    const int b = OpenNull(), c = OpenNull();
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    TVexFd first(b), second(c);
    first = std::move(second);
    EXPECT_FALSE(IsOpen(b)) << "a move onto an owner closes what it held";
    EXPECT_EQ(first.Get(), c);
    EXPECT_FALSE(second.Valid());

    const int released = first.Release();
    EXPECT_EQ(released, c);
    EXPECT_FALSE(first.Valid());
    first.Reset();
    EXPECT_TRUE(IsOpen(c)) << "Release hands the descriptor over without closing it";
    ::close(c);

    const int d = OpenNull(), e = OpenNull();
    ASSERT_GE(d, 0);
    ASSERT_GE(e, 0);
    TVexFd reset(d);
    reset.Reset(e);
    EXPECT_FALSE(IsOpen(d)) << "Reset closes the old descriptor";
    EXPECT_EQ(reset.Get(), e);
}
