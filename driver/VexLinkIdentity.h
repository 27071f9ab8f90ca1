#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "discovery/VexLinkSpec.h"
#include "driver/VexLinkData.h"
#include "driver/VexLinkState.h"

// What tells one instrument from another: its model identifier and the two records of its memory's
// reserved area (identity and vendor), which nobody rewrites once they are set.
struct TVexDeviceIdentity {
    std::string Model;
    std::string Ident;
    std::string Vendor;
    bool Empty() const { return Model.empty(); }
    bool operator==(const TVexDeviceIdentity&) const = default;
    // "QM309203, identity SIMULATE, vendor ZEPHALON", unprintable bytes shown as escapes.
    std::string Text() const;
};

// Who the device on a link is: its model identifier, asked with "?" and checked against the
// specification, and the four identity records in its memory, read (and defaulted) once it is known.
class TVexLinkIdentity {
public:
    // port carries the commands; deviceID and chunk are the link's own fields, which Identify and Accept
    // set. spec outlives the identity.
    TVexLinkIdentity(const TVexLinkSpec& spec, IVexLinkPort& port, std::string& deviceID,
                     std::atomic<int32_t>& chunk);
    ~TVexLinkIdentity();
    TVexLinkIdentity(const TVexLinkIdentity&) = delete;
    TVexLinkIdentity& operator=(const TVexLinkIdentity&) = delete;

    // The model identifier: asked at depth 0 only while none is known (then remembered and the records
    // read), at any depth above 0 always.
    void Identify(std::string& id, int32_t depth);
    // Whether id matches the specification's identifier (and the wanted model, when one is wanted);
    // remembered when it does.
    bool Accept(const std::string& id);
    // From now on only this instrument is accepted: its model by Accept, its records by IsWanted.
    void Want(const TVexDeviceIdentity& wanted) { FWanted = wanted; }
    const TVexDeviceIdentity& Wanted() const { return FWanted; }
    // Whether the records of the device accepted are those of the wanted instrument (always, when none
    // is wanted). Reads them when they are not read yet.
    bool IsWanted();
    // The accepted device's identity, its records read when they are not read yet.
    TVexDeviceIdentity Current();
    void GetIdent(std::string& s);
    void GetVendor(std::string& s);
    void GetMemo(std::string& s);
    // Takes the identity's value once it is found empty.
    void GetAlias(std::string& s);
    // The link closed: the identity is read again from the next device.
    void Forget();
    // Another device is on the link (a multicast link moved to the next server): nothing read from
    // the one before is kept, not even its memory size.
    void ForgetDevice();
    // Why an identification that gave id failed, in the operator's words; state tells a refusal from
    // silence, timeoutMs is the link's time-out for the reply.
    std::string Failure(const std::string& id, int32_t timeoutMs, const TVexLinkState& state) const;

    const std::unique_ptr<TVexLinkFlash> Flash;
    const std::unique_ptr<TVexLinkStringIdent> Ident;
    const std::unique_ptr<TVexLinkStringVendor> Vendor;
    const std::unique_ptr<TVexLinkString> Alias;
    const std::unique_ptr<TVexLinkString> Memo;

private:
    bool Matches(const std::string& id) const;
    // The identity and vendor records as the memory holds them (no defaults written) are the wanted ones.
    bool SameRecords();

    TVexDeviceIdentity FWanted;
    const TVexLinkSpec& Spec;
    IVexLinkPort& Port;
    std::string& DeviceID;
    std::atomic<int32_t>& Chunk;
};
