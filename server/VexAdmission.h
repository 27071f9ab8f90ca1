#pragma once
#include <cstddef>
#include <vector>

#include "driver/VexUdpSocket.h"
#include "server/VexStatistics.h"

namespace VexServer {

// One test a received datagram must pass before it may change the relay's tag, its sequence number or
// where replies go. Asked on the receiving thread only, in the chain's order.
class IVexAdmissionFilter {
public:
    // Whether the datagram (size bytes, as the receive described it) goes on to the next test.
    virtual bool Admit(const TVexReceived& about, size_t size) = 0;

protected:
    ~IVexAdmissionFilter() = default;
};

// The relay's admission: every datagram received is counted, then asked of each filter in the order
// they were added; the first that refuses it drops it and adds to the counter named with it. A new
// reason to refuse (a client that holds the instrument elsewhere, say) is one filter and one counter
// added in TVexRelay::Bind.
class TVexAdmission {
public:
    explicit TVexAdmission(TVexStatistics& statistics) : FStatistics(statistics) {}

    // Borrowed: the filter outlives the receiving thread. Added before that thread starts.
    void Add(IVexAdmissionFilter& filter, TVexStatistics::TCounter refused) { FFilters.push_back({&filter, refused}); }
    void Clear() { FFilters.clear(); }

    bool Admit(const TVexReceived& about, size_t size) {
        FStatistics.Add("datagrams_in");
        FStatistics.Add("bytes_in", size);
        for (const TEntry& entry : FFilters) {
            if (!entry.Filter->Admit(about, size)) {
                FStatistics.Add(entry.Refused);
                return false;
            }
        }
        return true;
    }

private:
    struct TEntry {
        IVexAdmissionFilter* Filter;
        TVexStatistics::TCounter Refused;
    };
    TVexStatistics& FStatistics;
    std::vector<TEntry> FFilters;
};

} // namespace VexServer
