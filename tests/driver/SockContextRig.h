#pragma once
// What a transport sees of its link, without a link: a test drives the transport itself and looks at
// what it reported (broken, delivered) through the rig's parts.

#include <atomic>
#include <cstdint>
#include <string>

#include "discovery/VexLinkSpec.h"
#include "driver/VexSockContext.h"

namespace fake {

struct TSockContextRig {
    explicit TSockContextRig(const std::string& text) : Spec(text) {}

    TVexLinkSpec Spec;
    std::atomic<uint16_t> TraceMask{0};
    double Latency = 0.001;
    std::atomic<bool> PaceOutput{false};
    TVexLinkState State;
    TVexLinkOutput Output;
    TVexSockContext Context{Spec, {TraceMask, Latency, PaceOutput, 131072}, State, Output};
};

} // namespace fake
