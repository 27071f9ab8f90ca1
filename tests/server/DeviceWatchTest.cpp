// Where a device would appear, and the wait that ends when it does: in a folder of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include "server/VexDeviceWatch.h"
#include "tests/driver/PtyPair.h"

namespace fs = std::filesystem;
using namespace VexServer;
using namespace vextest;
using Clock = std::chrono::steady_clock;

namespace {
// Far longer than any change takes to be seen: a wait that runs into it missed the change.
constexpr uint32_t LongMs = 10000;

class DeviceWatch : public ::testing::Test {
protected:
    fs::path Root() const { return Scratch.Path(); }
    void Touch(const fs::path& path) const { std::ofstream(path) << ""; }
    // The wait's result when change runs on another thread while it waits, and how long it took.
    std::pair<TVexDeviceWatch::TWaitResult, Clock::duration> WaitFor(const std::function<void()>& change,
                                                                     uint32_t timeoutMs = LongMs) {
        std::jthread changer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            change();
        });
        const auto start = Clock::now();
        const auto result = Watch.Wait(timeoutMs, {});
        return {result, Clock::now() - start};
    }

    TScratchDir Scratch;
    TVexDeviceWatch Watch;
};

// The folder and every folder above it, as Folders gives them.
std::vector<std::string> Along(const fs::path& folder) {
    std::vector<std::string> folders{folder.string()};
    for (fs::path at = folder; at.has_relative_path(); at = at.parent_path())
        folders.push_back(at.parent_path().string());
    std::sort(folders.begin(), folders.end());
    return folders;
}

// A symbolic link from link to target, put in place by rename as udev and our tests do.
void PointAt(const fs::path& link, const fs::path& target) {
    const fs::path next = link.string() + ".new";
    fs::create_symlink(target, next);
    fs::rename(next, link);
}
} // namespace

TEST(DeviceWatchPaths, SerialCandidatesOnly) {
    const std::vector<std::string> lines = {"USB:/dev/ttyUSB0", "NIL:",   "UDP:127.0.0.1", "# a comment",
                                            "TTY:COM1",         "no spec", "USB:/dev/ttyUSB0:9600"};
    EXPECT_EQ(VexSerialCandidatePaths(lines), (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyS0"}));
}

TEST_F(DeviceWatch, PlacesOfADevicePath) {
    const fs::path by = Root() / "serial" / "by-id";
    fs::create_directories(by);
    fs::create_directories(Root() / "real");
    PointAt(by / "usb-A", "../../real/ttyUSB7"); // relative, to a node not there yet
    PointAt(by / "loop-a", by / "loop-b");
    PointAt(by / "loop-b", by / "loop-a");
    struct TCase {
        fs::path Device;
        std::vector<TVexWatchPlace> Places;
    };
    const std::string root = Root().string();
    const TCase cases[] = {
        {Root() / "ttyUSB0", {{root, "ttyUSB0"}}},
        // Folders that do not exist yet: their nearest existing parent, and the name that leads on.
        {Root() / "missing" / "deeper" / "ttyUSB0", {{root, "missing"}}},
        // Along the link to where it leads.
        {by / "usb-A", {{by.string(), "usb-A"}, {root + "/real", "ttyUSB7"}}},
        {Root() / "serial" / "." / "by-id" / "usb-A", {{by.string(), "usb-A"}, {root + "/real", "ttyUSB7"}}},
        // A loop of links ends.
        {by / "loop-a", {{by.string(), "loop-a"}, {by.string(), "loop-b"}}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(VexWatchPlaces(c.Device.string()), c.Places) << c.Device;
}

TEST_F(DeviceWatch, ChangesThatMayBringTheDeviceEndTheWait) {
    const fs::path device = Root() / "ttyUSB0";
    struct TCase {
        const char* Name;
        bool Exists; // the device is there before (a plain file of ours)
        std::function<void()> Change;
    };
    const TCase cases[] = {
        {"created", false, [&] { Touch(device); }},
        {"permissions set after it appeared", true, [&] { fs::permissions(device, fs::perms::owner_all); }},
        {"linked by rename", false, [&] { PointAt(device, Root() / "elsewhere"); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(device);
        if (c.Exists) Touch(device);
        Watch.Watch({device.string()});
        EXPECT_EQ(Watch.Folders(), Along(Root()));
        const auto [result, took] = WaitFor(c.Change);
        EXPECT_EQ(result, TVexDeviceWatch::wrChanged);
        EXPECT_LT(took, std::chrono::milliseconds(LongMs / 2));
    }
}

TEST_F(DeviceWatch, OtherNamesInTheFolderDoNotEndTheWait) {
    Watch.Watch({(Root() / "ttyUSB0").string()});
    const auto [result, took] = WaitFor([&] { Touch(Root() / "ttyUSB1"); }, 400);
    EXPECT_EQ(result, TVexDeviceWatch::wrTimeOut);
    EXPECT_GE(took, std::chrono::milliseconds(400)) << "the deadline holds past the other name";
}

TEST_F(DeviceWatch, FoldersMadeOnTheWayAreFollowed) {
    const fs::path device = Root() / "serial" / "by-id" / "usb-A";
    Watch.Watch({device.string()});
    EXPECT_EQ(Watch.Folders(), Along(Root()));
    auto [result, took] = WaitFor([&] { fs::create_directories(Root() / "serial" / "by-id"); });
    EXPECT_EQ(result, TVexDeviceWatch::wrChanged);
    // Watched again after the change, as the search does: now the folder itself.
    Watch.Watch({device.string()});
    EXPECT_EQ(Watch.Folders(), Along(Root() / "serial" / "by-id"));
    std::tie(result, took) = WaitFor([&] { PointAt(device, Root() / "elsewhere"); });
    EXPECT_EQ(result, TVexDeviceWatch::wrChanged);
}

TEST_F(DeviceWatch, AWatchedFolderThatGoesEndsTheWait) {
    fs::create_directories(Root() / "by-id");
    Watch.Watch({(Root() / "by-id" / "usb-A").string()});
    const auto [result, took] = WaitFor([&] { fs::remove(Root() / "by-id"); });
    EXPECT_EQ(result, TVexDeviceWatch::wrChanged) << "its parent must be watched instead";
}

// Any folder on the way, however far above the device's own, that is renamed away, removed or put in
// place by rename ends the wait; the same changes to a folder beside the way do not.
TEST_F(DeviceWatch, FoldersOnTheWayRenamedOrRemovedEndTheWait) {
    const fs::path device = Root() / "a" / "b" / "c" / "ttyUSB0";
    struct TCase {
        const char* Name;
        std::function<void()> Change;
        TVexDeviceWatch::TWaitResult Result;
    };
    const TCase cases[] = {
        {"top folder renamed away", [&] { fs::rename(Root() / "a", Root() / "gone"); }, TVexDeviceWatch::wrChanged},
        {"middle folder renamed away", [&] { fs::rename(Root() / "a" / "b", Root() / "a" / "gone"); },
         TVexDeviceWatch::wrChanged},
        {"top folder put in place by rename", [&] {
             fs::rename(Root() / "a", Root() / "old");
             fs::rename(Root() / "new", Root() / "a");
         }, TVexDeviceWatch::wrChanged},
        {"device's folder removed", [&] { fs::remove(Root() / "a" / "b" / "c"); }, TVexDeviceWatch::wrChanged},
        {"middle folder moved to another parent", [&] { fs::rename(Root() / "a" / "b", Root() / "new" / "b2"); },
         TVexDeviceWatch::wrChanged},
        {"a folder beside the way renamed", [&] { fs::rename(Root() / "a" / "side", Root() / "a" / "side2"); },
         TVexDeviceWatch::wrTimeOut},
        {"a folder beside the way removed", [&] { fs::remove(Root() / "a" / "b" / "side"); },
         TVexDeviceWatch::wrTimeOut},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const char* folder : {"a", "new", "old", "gone"})
            fs::remove_all(Root() / folder);
        fs::create_directories(Root() / "a" / "b" / "c");
        fs::create_directories(Root() / "a" / "side");
        fs::create_directories(Root() / "a" / "b" / "side");
        fs::create_directories(Root() / "new" / "b" / "c");
        Watch.Clear(); // what the set-up changed is not part of the case
        Watch.Watch({device.string()});
        const auto [result, took] = WaitFor(c.Change, c.Result == TVexDeviceWatch::wrChanged ? LongMs : 400);
        EXPECT_EQ(result, c.Result);
        if (c.Result == TVexDeviceWatch::wrChanged) {
            EXPECT_LT(took, std::chrono::milliseconds(LongMs / 2));
        }
    }
}

// Once a folder on the way went, the way is watched anew from what exists; the device that appears
// there by the rename of a whole folder ends the next wait.
TEST_F(DeviceWatch, ADeviceThatComesWithARenamedFolderIsSeen) {
    const fs::path device = Root() / "a" / "b" / "ttyUSB0";
    fs::create_directories(Root() / "a" / "b");
    Watch.Watch({device.string()});
    auto [result, took] = WaitFor([&] { fs::rename(Root() / "a", Root() / "old"); });
    EXPECT_EQ(result, TVexDeviceWatch::wrChanged);
    Watch.Watch({device.string()});
    EXPECT_EQ(Watch.Folders(), Along(Root()));
    fs::create_directories(Root() / "new" / "b");
    Touch(Root() / "new" / "b" / "ttyUSB0");
    std::tie(result, took) = WaitFor([&] { fs::rename(Root() / "new", Root() / "a"); });
    EXPECT_EQ(result, TVexDeviceWatch::wrChanged);
    EXPECT_LT(took, std::chrono::milliseconds(LongMs / 2));
}

// A device put in place between the last look (the Clear of a serving server) and the next Watch sends
// no event to that watch; the wait after it ends at once all the same. The device that is still the one
// seen, or still missing, waits for its deadline.
TEST_F(DeviceWatch, ADeviceThatCameBeforeItsWatchEndsTheNextWait) {
    const fs::path device = Root() / "by-id" / "usb-A";
    fs::create_directories(device.parent_path());
    struct TCase {
        const char* Name;
        std::function<void()> Between; // after the last look, before the watch
        TVexDeviceWatch::TWaitResult Result;
    };
    const TCase cases[] = {
        {"a new link in place", [&] { PointAt(device, Root() / "second"); }, TVexDeviceWatch::wrChanged},
        {"a new node at the same name", [&] {
             fs::remove(Root() / "first");
             Touch(Root() / "first");
         }, TVexDeviceWatch::wrChanged},
        {"the same device", [] {}, TVexDeviceWatch::wrTimeOut},
        {"gone", [&] { fs::remove(device); }, TVexDeviceWatch::wrTimeOut},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Touch(Root() / "first");
        Touch(Root() / "second");
        PointAt(device, Root() / "first");
        Watch.Watch({device.string()});
        Watch.Clear(); // the device serves
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // a change time of its own
        c.Between();
        Watch.Watch({device.string()});
        const auto start = Clock::now();
        EXPECT_EQ(Watch.Wait(c.Result == TVexDeviceWatch::wrChanged ? LongMs : 300, {}), c.Result);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(LongMs / 2));
        // Once: the wait after it waits again.
        if (c.Result == TVexDeviceWatch::wrChanged) {
            EXPECT_EQ(Watch.Wait(200, {}), TVexDeviceWatch::wrTimeOut);
        }
        fs::remove(device);
    }
}

TEST_F(DeviceWatch, StopEndsTheWaitAtOnce) {
    Watch.Watch({(Root() / "ttyUSB0").string()});
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    const auto start = Clock::now();
    EXPECT_EQ(Watch.Wait(LongMs, stop.get_token()), TVexDeviceWatch::wrStopped);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(LongMs / 2));
    EXPECT_EQ(Watch.Wait(LongMs, stop.get_token()), TVexDeviceWatch::wrStopped) << "and any wait after it";
}

TEST_F(DeviceWatch, ClearedWatchSeesNothing) {
    const fs::path device = Root() / "ttyUSB0";
    Watch.Watch({device.string()});
    Touch(device); // before the clear: forgotten with it
    Watch.Clear();
    EXPECT_TRUE(Watch.Folders().empty());
    const auto [result, took] = WaitFor([&] { Touch(Root() / "ttyUSB0.other"); }, 300);
    EXPECT_EQ(result, TVexDeviceWatch::wrTimeOut);
}
