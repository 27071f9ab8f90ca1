/*
 * Delivers each console line to an installed sink or, with a line break added, to standard output;
 * raw text goes straight to standard output.
 */
#include "driver/VexConsole.h"

#include <mutex>
#include <string>
#include <unistd.h>

namespace {
std::mutex SinkLock;
TVexConsoleSink Sink;

void WriteAll(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n <= 0) return; // a closed or broken standard output loses console lines, nothing else
        text.remove_prefix(static_cast<size_t>(n));
    }
}
} // namespace

void VexConsoleLine(std::string_view line) {
    {
        // The sink runs with SinkLock held, so it must not log a line or replace the sink itself.
        std::lock_guard<std::mutex> guard(SinkLock);
        if (Sink) {
            Sink(line);
            return;
        }
    }
    std::string whole(line);
    whole += '\n';
    WriteAll(whole);
}

void VexConsoleWrite(std::string_view text) {
    WriteAll(text);
}

void VexSetConsoleSink(TVexConsoleSink sink) {
    std::lock_guard<std::mutex> guard(SinkLock);
    Sink = std::move(sink);
}
