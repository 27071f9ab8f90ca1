// Client datagrams of any size and content on the request path of a relay to a simulated instrument: a
// link in pass-through mode whose device output goes to a sink on the writing thread, as the server
// serves it. Whatever came before, every datagram is taken and every write ends, the output waiting in
// the simulator never passes its cap, and the instrument still answers "?" with its identifier.
//
// Input: datagrams, each a two-byte length (big-endian) and that many bytes (the last one may be short).
// As the server does, a datagram below two bytes is dropped and the first byte (the tag) is not a command.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/VexLink.h"
#include "fuzz/FuzzCheck.h"
#include "virtual/VexVirtual.h"

namespace {

constexpr const char* Identifier = "QM309203";

// The tail of the device output, enough for the answer to the last "?", and how much came.
class TTailSink : public IVexLinkSink {
public:
    void Output(const char* data, size_t size) override {
        Bytes += size;
        Tail.append(data, size);
        if (Tail.size() > 64) Tail.erase(0, Tail.size() - 64);
    }
    uint64_t Bytes = 0;
    std::string Tail;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TVexLink link(TVexLinkSpec(std::string("NIL:") + Identifier));
    link.NoEcho = true; // serving: no echo check, the caller writes
    TTailSink sink;
    link.SetSink(&sink);
    std::string log;
    for (size_t at = 0; at + 2 <= size;) {
        const size_t length = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        const std::string datagram(reinterpret_cast<const char*>(data) + at, std::min(length, size - at));
        at += datagram.size();
        log += " '" + vexfuzz::Escaped(datagram, 64) + "'";
        if (datagram.size() < 2) continue;
        link.Write(datagram.substr(1), 0);
        VEX_FUZZ_CHECK(link.Available() >= 0 &&
                           static_cast<size_t>(link.Available()) <= TVexVM::MaxPendingOutput,
                       "datagrams" + log + ": " + std::to_string(link.Available()) + " bytes waiting");
    }
    sink.Tail.clear();
    link.Write("?", 0);
    const std::string answer = std::string("\r") + Identifier + "\r";
    VEX_FUZZ_CHECK(sink.Tail.size() >= answer.size() &&
                       sink.Tail.compare(sink.Tail.size() - answer.size(), answer.size(), answer) == 0,
                   "datagrams" + log + ": \"?\" answered '" + vexfuzz::Escaped(sink.Tail) + "'");
    link.SetSink(nullptr);
    return 0;
}
