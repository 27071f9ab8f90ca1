// Client datagrams of any size and content on the request path of a relay to a simulated instrument: a
// link in pass-through mode whose device output goes to a sink on the writing thread, and on through
// the link's descriptor, as the server serves it. Whatever came before, every write ends, the output
// waiting in the simulator never passes a slice and one block, and once it has handed on what was asked
// (up to a limit of the fuzzer's own) the instrument still answers "?" with its identifier.
//
// Input: datagrams, each a two-byte length (big-endian) and that many bytes (the last one may be short).
// As the server does, a datagram below two bytes is dropped and the first byte (the tag) is not a command.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/VexLink.h"
#include "driver/VexSockNIL.h"
#include "fuzz/FuzzCheck.h"
#include "virtual/VexSim.h"

namespace {

constexpr const char* Identifier = "QM309203";
// What one input may make the simulator hand on before the fuzzer stops pumping.
constexpr uint64_t MostOutput = uint64_t{256} << 20;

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

// As the server's loop: pumps while the link's descriptor is readable and either the device takes no
// command yet or quiet is asked for; whether the device takes commands now.
bool Pump(TVexLink& link, const TTailSink& sink, bool untilQuiet) {
    while (sink.Bytes < MostOutput && (untilQuiet || !link.TakesCommands())) {
        pollfd ready{link.InputDescriptor(), POLLIN, 0};
        if (ready.fd < 0 || ::poll(&ready, 1, 0) != 1) break;
        link.PumpInput();
    }
    return link.TakesCommands();
}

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
                           static_cast<size_t>(link.Available()) <=
                               2 * TVexSockNIL::Slice + TVexSimScope::MaxBlock,
                       "datagrams" + log + ": " + std::to_string(link.Available()) + " bytes waiting");
        if (!Pump(link, sink, false)) break;
    }
    Pump(link, sink, true);
    if (sink.Bytes >= MostOutput) {
        link.SetSink(nullptr);
        return 0;
    }
    sink.Tail.clear();
    link.Write("?", 0);
    Pump(link, sink, true);
    const std::string answer = std::string("\r") + Identifier + "\r";
    VEX_FUZZ_CHECK(sink.Tail.size() >= answer.size() &&
                       sink.Tail.compare(sink.Tail.size() - answer.size(), answer.size(), answer) == 0,
                   "datagrams" + log + ": \"?\" answered '" + vexfuzz::Escaped(sink.Tail) + "'");
    link.SetSink(nullptr);
    return 0;
}
