// The option checker on an argument vector made from the input (arguments separated by NUL bytes, as
// they arrive from the system): it names the first bad argument or none, in one of its two texts, and
// the look-ups find only what is there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "server/VexApplication.h"

namespace {

// The server's options.
const char* const Letters = "hvp";
const std::vector<std::string> Names = {"help", "verbose", "port"};

std::vector<std::string> Arguments(const std::string& text) {
    std::vector<std::string> args;
    if (text.empty()) return args;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return args;
        start = end + 1;
    }
}

std::string Check(const std::vector<std::string>& args) {
    return TVexOptions(args, Letters, Names).Check();
}

// The position (from 1) that an error text names, or 0 when it has neither form.
size_t Position(const std::string& error, const std::string& lead) {
    if (error.rfind(lead, 0) != 0) return 0;
    size_t at = lead.size(), n = 0;
    while (at < error.size() && error[at] >= '0' && error[at] <= '9' && n < 1000000000)
        n = n * 10 + static_cast<size_t>(error[at++] - '0');
    return at > lead.size() && at < error.size() && (error[at] == ':' || error[at] == ' ') ? n : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> args = Arguments(text);
    const std::string what = "arguments '" + vexfuzz::Escaped(text) + "'";
    const TVexOptions options(args, Letters, Names);
    const std::string error = options.Check();
    if (!error.empty()) {
        const size_t invalid = Position(error, "Invalid option at position ");
        const size_t value = Position(error, "Option at position ");
        const size_t at = invalid ? invalid : value;
        VEX_FUZZ_CHECK(at >= 1 && at <= args.size(), what + ": '" + vexfuzz::Escaped(error) + "'");
        const std::string& bad = args[at - 1];
        VEX_FUZZ_CHECK(!bad.empty() && bad[0] == '-', what + ": '" + vexfuzz::Escaped(error) + "'");
        if (value) {
            VEX_FUZZ_CHECK(bad.rfind("--", 0) == 0 && bad.find('=') != std::string::npos,
                           what + ": '" + vexfuzz::Escaped(error) + "'");
        }
        // The first bad argument: everything before it passes, and it fails in the same words alone.
        const std::vector<std::string> before(args.begin(), args.begin() + static_cast<ptrdiff_t>(at - 1));
        VEX_FUZZ_CHECK(Check(before).empty(), what + ": an earlier argument fails");
        std::vector<std::string> alone(at - 1, "x");
        alone.push_back(bad);
        VEX_FUZZ_CHECK(Check(alone) == error, what + ": '" + vexfuzz::Escaped(Check(alone)) + "' alone");
    } else {
        // Whatever passes names only known options, one letter or one name at a time.
        for (const std::string& arg : args) {
            if (arg.empty() || arg[0] != '-') continue;
            VEX_FUZZ_CHECK(arg.size() > 1, what);
            if (arg[1] == '-') {
                bool known = false;
                for (const std::string& name : Names)
                    known = known || arg == "--" + name;
                VEX_FUZZ_CHECK(known, what + ": '" + vexfuzz::Escaped(arg) + "' passed");
            } else {
                VEX_FUZZ_CHECK(arg.find_first_not_of(Letters, 1) == std::string::npos,
                               what + ": '" + vexfuzz::Escaped(arg) + "' passed");
            }
        }
    }
    for (size_t i = 0; i < Names.size(); ++i) {
        const char letter = Letters[i];
        bool present = false;
        for (const std::string& arg : args)
            present = present || arg == std::string("-") + letter || arg == "--" + Names[i];
        VEX_FUZZ_CHECK(options.HasOption(letter, Names[i]) == present, what + ": option " + Names[i]);
        // A value is the argument right after the last lone letter, and never an option itself.
        const std::string found = options.GetOptionValue(letter);
        size_t last = args.size();
        for (size_t k = 0; k < args.size(); ++k)
            if (args[k] == std::string("-") + letter) last = k;
        const std::string expected =
            last + 1 < args.size() && (args[last + 1].empty() || args[last + 1][0] != '-') ? args[last + 1]
                                                                                           : "";
        VEX_FUZZ_CHECK(found == expected,
                       what + ": value of -" + letter + " is '" + vexfuzz::Escaped(found) + "'");
    }
    return 0;
}
