#include "server/VexUsage.h"

namespace VexServer {
namespace {
// A new option is one row here, where its line belongs; the note follows by itself.
constexpr TVexUsageLine OptionLines[] = {
    {"       -h,-?,--help   | print this help", "-h"},
    {"       --version      | print the program's name and version", "--version"},
    {"       -v,--verbose   | verbose output, for debugging", "-v"},
    {"       -c,--count N   | open up to N devices (default:1)", ""},
    {"       -p,--port P    | open starting at port P (default:16385)", "-p"},
    {"       -b,--bind A    | listen on local address A only (default: all IPv4; :: all)", "-b"},
    {"       -a,--allow N   | serve only clients in address or network N (repeatable)", "-a"},
    {"       -x,--exclusive S | one client at a time, while it sends at least every S s", "-x"},
    {"       --trace FILE   | write both sides of the relay to FILE (pcapng)", "--trace"},
    {"       --http A:P     | metrics and a status page over HTTP on address A, port P", "--http"},
    {"       -m,--multicast | also answer requests sent to the group 230.10.10.10", "-m"},
    {"       --tcp P        | serve the instrument's raw bytes on TCP port P", "--tcp"},
    {"       --rfc2217 P    | serve it as an RFC 2217 serial port on TCP port P", "--rfc2217"},
    {"       --observe P    | send copies of every reply to subscribers of UDP port P", "--observe"},
    {"       --observers N  | at most N observers on --observe and on the TCP ports (default:8)", "--observers"},
    {"       --pace         | a simulated device (NIL:) sends no faster than its serial line", "--pace"},
    {"       -w,--wait      | with no device at start, wait for one instead of failing", "-w"},
    {"       --dns-sd [NAME] | announce the server over DNS-SD (avahi), as NAME", "--dns-sd"},
    {"       --keep-latency | leave the serial adapter's low-latency mode and timer as they are", "--keep-latency"},
    {"       -l,--latency L | assign server latency L in ms (default:8)", ""},
    {"       -d,--daemon    | start in daemon mode (from command line)", ""},
    {"       -i,--install   | register the daemon. This has no effect under unix.", ""},
    {"       -u,--uninstall | unregister the daemon. This has no effect under unix.", ""},
    {"       -r,--run       | start the daemon. Windows does this. Do not do it manually.", ""},
};

constexpr std::string_view Refused = " (not implemented)";
// Applies to the wrapped note only; option rows and the other fixed lines go out at the length
// they are written.
constexpr size_t Width = 80;

// "a, b and c"
std::string Listed(const std::vector<std::string_view>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // The last name gets " and ", the ones between get a comma: three names give "a, b and c",
        // two give "a and b", one stands alone.
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// Appends text to lines word by word, starting a new line where one would pass Width.
void Wrapped(std::vector<std::string>& lines, const std::string& text) {
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view word(text.data() + start, end - start);
        // The 1 is the space before the word: a line of 74 characters still takes a word of 5 (80
        // in all), but a word of 6 starts a new line. A word longer than Width is not split and
        // gets a line of its own, and the check for an empty line avoids a blank one before it.
        if (!line.empty() && line.size() + 1 + word.size() > Width) {
            lines.push_back(line);
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        // Steps over the space; after the last word this passes the end of the text and the loop
        // stops.
        start = end + 1;
    }
    // The last line is still held here, as the loop stores a line only when the next word does not
    // fit.
    if (!line.empty()) lines.push_back(line);
}
} // namespace

std::vector<std::string> VexUsageLines() {
    std::vector<std::string> lines = {"", "Usage: vexmon-server <options>", ""};
    // Views into the string literals of the table, which outlive this call; the names keep the
    // order of the rows.
    std::vector<std::string_view> working;
    for (const TVexUsageLine& row : OptionLines) {
        lines.emplace_back(row.Text);
        if (row.Works.empty())
            lines.back() += Refused;
        else
            working.push_back(row.Works);
    }
    lines.emplace_back("");
    // This sentence runs on into the wrapped text, which starts with its last words, so the two
    // must be changed together.
    lines.emplace_back("Assign a larger latency for lower CPU load if necessary. Use verbose from command");
    // -? shares the help line but is refused like the letters marked above.
    Wrapped(lines, "line only. Note that only " + Listed(working) +
                       " are implemented in this beta release, not -?.");
    // Written by hand, not derived from the table: a change to an exit status or to -w must be
    // repeated here. The empty strings give the blank lines around the block.
    for (const char* line :
         {"", "Exit status: 0 after an orderly stop (y, SIGINT, SIGTERM, SIGHUP) and after -h or",
          "--version; 1 when the start fails (no device without -w, port not bound, probe",
          "file unreadable); 2 for a command-line error.", ""})
        lines.emplace_back(line);
    return lines;
}

} // namespace VexServer
