// Receive timestamps of datagrams, as the UDP socket tells them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "driver/VexArrivalTime.h"
#include "driver/VexUdpSocket.h"
#include "tests/VexNoError.h"

namespace {
timespec Now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

int64_t Ns(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Keeps the calling thread on the processor it runs on, for the scope.
class TOneProcessor {
public:
    TOneProcessor() {
        ::sched_getaffinity(0, sizeof FOld, &FOld);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~TOneProcessor() { ::sched_setaffinity(0, sizeof FOld, &FOld); }
    TOneProcessor(const TOneProcessor&) = delete;
    TOneProcessor& operator=(const TOneProcessor&) = delete;

private:
    cpu_set_t FOld{};
};

// The first datagram the socket takes, waiting for it at most 2 s.
int32_t ReceiveSoon(TVexUdpSocket& socket, char* buffer, size_t size, TVexReceived* about = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        pollfd ready{socket.PollDescriptor(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const TVexResult<int32_t> n = socket.ReceiveNow(buffer, size, about);
        if (n.Ok()) return n.Value();
    }
    return -1;
}

} // namespace

TEST(ArrivalTime, AgeInMilliseconds) {
    struct TCase {
        const char* What;
        timespec Arrived, Now;
        int64_t Age;
    };
    const TCase cases[] = {
        {"same moment", {100, 5}, {100, 5}, 0},
        {"under a millisecond", {100, 0}, {100, 999999}, 0},
        {"across a second", {100, 999000000}, {101, 1000000}, 2},
        {"a second and a half", {100, 250000000}, {101, 750000000}, 1500},
        {"after now: the clock was set back", {200, 0}, {100, 0}, 0},
        {"no time given", {0, 0}, {1700000000, 0}, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(VexArrivalAgeMs(c.Arrived, c.Now), c.Age);
    }
}

// Each receive tells the system's receive time of its datagram (once asked for) and its sender; the
// socket keeps neither, so a datagram from another sender changes nothing about the one before.
TEST(ArrivalTime, EachReceiveTellsItsOwnTimeAndSender) {
    TVexUdpSocket receiver, sender, stranger;
    ASSERT_EQ(receiver.Bind("127.0.0.1", ""), NoError);
    const std::string port = std::to_string(receiver.LocalPort());
    ASSERT_EQ(sender.Bind("127.0.0.1", ""), NoError);
    ASSERT_EQ(sender.SetDestination("127.0.0.1", port), NoError);
    ASSERT_EQ(stranger.Bind("127.0.0.2", ""), NoError);
    ASSERT_EQ(stranger.SetDestination("127.0.0.1", port), NoError);

    char buffer[64];
    TVexReceived about;
    ASSERT_EQ(sender.SendString("untimed"), NoError);
    ASSERT_EQ(ReceiveSoon(receiver, buffer, sizeof buffer, &about), 7);
    EXPECT_EQ(about.Arrived.tv_sec, 0) << "a time that was not asked for";
    EXPECT_EQ(about.From, sender.LocalEndpoint());

    ASSERT_EQ(receiver.AskArrivalTimes(), NoError);
    const timespec before = Now();
    {
        // Loopback queues on the sending processor: on one processor the three arrive in order.
        const TOneProcessor pinned;
        ASSERT_EQ(stranger.SendString("old one"), NoError);
        ASSERT_EQ(stranger.SendString("old two"), NoError);
        ASSERT_EQ(sender.SendString("fresh"), NoError);
    }
    std::vector<TVexReceived> seen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_GT(ReceiveSoon(receiver, buffer, sizeof buffer, &about), 0) << i;
        seen.push_back(about);
    }
    const timespec received = Now();
    EXPECT_EQ(std::string(buffer, 5), "fresh");
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_GE(Ns(seen[i].Arrived), Ns(before)) << i;
        EXPECT_LE(Ns(seen[i].Arrived), Ns(received)) << i;
        EXPECT_EQ(seen[i].From, (i < 2 ? stranger : sender).LocalEndpoint()) << i;
    }
    EXPECT_EQ(seen[0].From.Address().Text(), "127.0.0.2");
    EXPECT_EQ(receiver.ReceiveNow(buffer, sizeof buffer).Error(), std::errc::resource_unavailable_try_again);
}
