#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FakeSock.h"
#include "driver/VexError.h"
#include "driver/VexLinkIdentity.h"

namespace {

using namespace fake;

// The command side of a link reduced to a device that answers at once: what a command makes the device
// say (past its echo, which the link thread takes) waits for the next read.
class TDevicePort : public IVexLinkPort {
public:
    explicit TDevicePort(TFakeDevice& device) : Device(device) {}

    void Write(const TVexBytes& command, int32_t depth) override {
        Commands.push_back(command);
        Depths.push_back(depth);
        Pending += command == "?" && IdReply ? *IdReply : Device.Answer(command).substr(command.size());
    }
    void Read(TVexBytes& s, int32_t count, int32_t) override {
        if (Pending.size() < static_cast<size_t>(count)) {
            Pending.clear(); // as a receive queue whose read runs out
            throw EVexLink(leTimeOut);
        }
        s = Pending.substr(0, static_cast<size_t>(count));
        Pending.erase(0, static_cast<size_t>(count));
    }
    void Receive(TVexBytes& s, int32_t count, int32_t timeoutMs) override {
        try {
            Read(s, count, timeoutMs);
        } catch (const EVexLink&) {
            s.clear();
        }
    }
    void Identify(std::string& id, int32_t depth) override { Identity->Identify(id, depth); }

    TFakeDevice& Device;
    std::optional<TVexBytes> IdReply; // what "?" gets instead of the device's answer
    TVexLinkIdentity* Identity = nullptr;
    TVexBytes Pending;
    std::vector<TVexBytes> Commands;
    std::vector<int32_t> Depths;
};

struct TIdentityRig {
    explicit TIdentityRig(const std::string& text = "TTY:COM1") : Spec(text) { Port.Identity = &Identity; }
    int Asked() const {
        int n = 0;
        for (const TVexBytes& c : Port.Commands)
            n += c == "?";
        return n;
    }

    TVexLinkSpec Spec;
    TFakeDevice Device;
    TDevicePort Port{Device};
    std::string DeviceID;
    std::atomic<int32_t> Chunk{128};
    TVexLinkIdentity Identity{Spec, Port, DeviceID, Chunk};
};

// Only a complete reply (ten bytes: framing, eight characters, framing) is remembered, and only then are
// the records read; then a model whose memory size is known gets the defaults of its blank memory.
TEST(LinkIdentity, OnlyACompleteReplyIsRememberedAndReadsTheRecords) {
    struct TCase {
        const char* Name;
        std::string Reply; // to "?", after its echo
        std::string ID;
        bool Remembered;
        bool DefaultsWritten;
    };
    const TCase cases[] = {
        {"complete", "\rQM309203\r", "QM309203", true, true},
        {"one byte short", "\rQM30920\r", "", false, false}, // nine bytes: the read of ten runs out
        {"silent", "", "", false, false},
        {"framing not examined", "\nQN851200\n", "QN851200", true, true},
        {"model of no known size", "\r12345678\r", "12345678", true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TIdentityRig rig;
        rig.Port.IdReply = c.Reply;
        std::string id = "old";
        rig.Identity.Identify(id, 0);
        EXPECT_EQ(id, c.ID);
        EXPECT_EQ(rig.DeviceID, c.Remembered ? c.ID : "");
        // The records are read (a blank memory gets its defaults) only once the model is known.
        EXPECT_EQ(rig.Device.MemoryWrites > 0, c.DefaultsWritten);
        const size_t commands = rig.Port.Commands.size();
        rig.Identity.Identify(id, 0);
        if (c.Remembered) {
            EXPECT_EQ(id, c.ID);
            EXPECT_EQ(rig.Port.Commands.size(), commands) << "asked again although known";
        } else {
            EXPECT_EQ(rig.Asked(), 2) << "a model not known is asked again";
        }
    }
}

// Above depth 0 the device is always asked, at that depth, and what it says is not remembered; Forget
// drops the cached identity, which is then read from the device again.
TEST(LinkIdentity, DepthAsksAlwaysAndForgetRereadsTheIdentity) {
    TIdentityRig rig;
    std::string id;
    rig.Identity.Identify(id, 0);
    ASSERT_EQ(rig.DeviceID, "QM309203");
    std::string ident;
    rig.Identity.GetIdent(ident);
    EXPECT_EQ(ident.size(), 8u);

    rig.Device.ID = "QM563200";
    rig.Port.Commands.clear();
    rig.Port.Depths.clear();
    rig.Identity.Identify(id, 1);
    EXPECT_EQ(id, "QM563200");
    EXPECT_EQ(rig.DeviceID, "QM309203");
    EXPECT_EQ(rig.Port.Commands, std::vector<TVexBytes>{"?"});
    EXPECT_EQ(rig.Port.Depths, std::vector<int32_t>{1});

    // Cached: no traffic.
    rig.Port.Commands.clear();
    std::string again;
    rig.Identity.GetIdent(again);
    EXPECT_TRUE(rig.Port.Commands.empty());
    rig.Identity.Forget();
    rig.Identity.GetIdent(again);
    EXPECT_FALSE(rig.Port.Commands.empty());
    EXPECT_EQ(again, ident);
    EXPECT_EQ(rig.Asked(), 0) << "the model is still known";
}

// An empty alias takes the identity's value, written to the device; a set one stays.
TEST(LinkIdentity, EmptyAliasTakesTheIdentity) {
    TIdentityRig rig;
    std::string id;
    rig.Identity.Identify(id, 0);
    std::string ident, alias;
    rig.Identity.GetIdent(ident);
    rig.Identity.GetAlias(alias);
    EXPECT_EQ(alias, ident);
    // The memory holds it now: a new identity over the same device reads it back.
    TDevicePort port(rig.Device);
    std::string deviceID;
    std::atomic<int32_t> chunk{128};
    TVexLinkIdentity fresh(rig.Spec, port, deviceID, chunk);
    port.Identity = &fresh;
    fresh.Identify(id, 0);
    std::string read;
    fresh.GetAlias(read);
    EXPECT_EQ(read, ident);
}

TEST(LinkIdentity, AcceptGivesTheOneByteModelChunkOne) {
    struct TCase {
        const char* Pattern;
        const char* ID;
        bool Accepted;
        int32_t Chunk;
    };
    const TCase cases[] = {
        {"", "QM309203", true, 128},
        {"QN851200", "QN851200", true, 1},
        {"QM", "QN851200", false, 1}, // refused, and still one byte at a time
        {"QM", "", false, 128},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Pattern) + " / " + c.ID);
        TIdentityRig rig;
        rig.Spec.Identifier = c.Pattern;
        EXPECT_EQ(rig.Identity.Accept(c.ID), c.Accepted);
        EXPECT_EQ(rig.DeviceID, c.Accepted ? c.ID : "");
        EXPECT_EQ(rig.Chunk, c.Chunk);
    }
}

// What the operator reads when identification fails: a remote that refused or broke is told apart
// from one that stayed silent, and a refused identifier is shown as it came.
// The identity records of a 64-byte memory: identity at 48, vendor at 56.
void SetRecords(TFakeDevice& device, const std::string& ident, const std::string& vendor = "ZEPHALON") {
    std::copy(ident.begin(), ident.end(), device.Memory.begin() + 48);
    std::copy(vendor.begin(), vendor.end(), device.Memory.begin() + 56);
}

int MemoryCommands(const TDevicePort& port) {
    int n = 0;
    for (const TVexBytes& c : port.Commands)
        n += c.size() > 1 && (c.back() == 'r' || c.back() == 'w');
    return n;
}

// Over multicast a device of a model the link does not take is someone else's instrument: its memory is
// neither read nor given defaults. With a wanted instrument only its model is accepted and only its
// records count; after ForgetDevice the next device is read afresh, its memory size too.
TEST(LinkIdentity, AMulticastLinkTakesOnlyItsOwnInstrument) {
    const TVexDeviceIdentity mine{"QM309203", "FIRSTONE", "ZEPHALON"};
    struct TCase {
        const char* Name;
        const char* Spec;
        bool Wanted;
        std::string Model, Ident; // of the first device
        bool Accepted, IsWanted;
        std::string Failure;
    };
    const TCase cases[] = {
        {"a model the filter refuses", "UDP:MULTICAST:4001:0000:QM3", false, "QM563200", "", false, false,
         "identifier QM563200 refused by the pattern QM3"},
        {"another model than the one found", "UDP:MULTICAST", true, "QM309204", "FIRSTONE", false, false,
         "identifier QM309204 is not the model found before (QM309203, identity FIRSTONE, vendor ZEPHALON)"},
        {"another instrument of the model found", "UDP:MULTICAST", true, "QM309203", "SECONDIN", true, false,
         "another instrument of model QM309203 than the one found before (QM309203, identity FIRSTONE, "
         "vendor ZEPHALON)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TIdentityRig rig(c.Spec);
        if (c.Wanted) rig.Identity.Want(mine);
        rig.Device.ID = c.Model;
        if (!c.Ident.empty()) SetRecords(rig.Device, c.Ident);
        std::string id;
        rig.Identity.Identify(id, 0);
        EXPECT_EQ(id, c.Model);
        EXPECT_EQ(rig.Identity.Accept(id), c.Accepted);
        if (c.Accepted) {
            EXPECT_EQ(rig.Identity.IsWanted(), c.IsWanted);
        }
        EXPECT_EQ(rig.Identity.Failure(id, 70, TVexLinkState()), c.Failure);
        if (!c.Accepted) {
            EXPECT_EQ(MemoryCommands(rig.Port), 0) << "the memory of a refused model was read";
        }
        EXPECT_EQ(rig.Device.MemoryWrites, 0);

        // The next server has the instrument: nothing of the one before is kept.
        rig.Identity.ForgetDevice();
        EXPECT_TRUE(rig.DeviceID.empty());
        rig.Device.ID = "QM309203";
        SetRecords(rig.Device, "FIRSTONE");
        rig.Identity.Identify(id, 0);
        EXPECT_TRUE(rig.Identity.Accept("QM309203"));
        EXPECT_TRUE(rig.Identity.IsWanted());
        EXPECT_EQ(rig.Identity.Current(), mine);
    }
}

TEST(LinkIdentity, FailureSaysWhy) {
    struct TCase {
        const char* Name;
        const char* Spec;
        std::string ID;
        const char* Broken; // the link's reason, or none
        std::string Reason;
    };
    const TCase cases[] = {
        {"refused remote", "UDP:127.0.0.1", "", "no server answers at 127.0.0.1 port 4001 (port unreachable)",
         "the remote refused: port unreachable"},
        {"broken remote", "UDP:127.0.0.1", "", "link thread ended", "the link broke: link thread ended"},
        {"silent remote", "UDP:MULTICAST", "", nullptr, "the remote did not answer within 70 ms"},
        {"silent serial", "TTY:COM1", "", "device hung up or went away",
         "no answer to the reset or identification within 70 ms"},
        {"refused identifier", "TTY:COM1:115200:QN8", std::string("\x01QM30920", 8), nullptr,
         "identifier \\x01QM30920 refused by the pattern QN8"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TIdentityRig rig(c.Spec);
        TVexLinkState state;
        if (c.Broken) state.SetBroken(c.Broken);
        EXPECT_EQ(rig.Identity.Failure(c.ID, 70, state), c.Reason);
    }
}

} // namespace
