#pragma once
#include <functional>
#include <string_view>

// Console lines of the server and the link. Each line is written whole with one call, so lines from
// different threads may interleave with each other but never inside a line.
void VexConsoleLine(std::string_view line);
// Writes text without a line break (the termination prompt uses it with its own break).
void VexConsoleWrite(std::string_view text);

// Tests capture console lines by installing a sink; an empty function restores standard output.
using TVexConsoleSink = std::function<void(std::string_view line)>;
void VexSetConsoleSink(TVexConsoleSink sink);
