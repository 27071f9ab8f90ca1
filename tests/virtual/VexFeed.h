#pragma once
#include <string>

#include "virtual/VexVirtual.h"

// Feeds bytes the way the null transport does: after a stop, the stopping byte is skipped and the rest
// interpreted again. Gives all the output.
inline std::string Feed(TVexVM& vm, std::string s) {
    std::string rest;
    while (!s.empty()) {
        vm.Interpret(s, rest);
        s = rest.empty() ? std::string() : rest.substr(1);
    }
    std::string out;
    vm.TakeOutput(out, 0);
    return out;
}
