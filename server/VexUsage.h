#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace VexServer {

// One option line of the usage text. The closing note names the options that work, from these rows;
// a line whose option the server refuses keeps its wording and is marked "(not implemented)".
struct TVexUsageLine {
    std::string_view Text;
    // How the note names the option; empty for an option the server refuses.
    std::string_view Works;
};

// The usage text that -h writes, line by line.
std::vector<std::string> VexUsageLines();

} // namespace VexServer
