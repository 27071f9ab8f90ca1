/*
 * Checks and looks up command-line arguments, and runs a program's main step, turning escaped
 * exceptions into console lines and an exit status. The lookups compare against the argument list
 * alone, so an undeclared option is noticed only by Check. Check in turn passes over plain values;
 * FindStray judges those, using the value-taking forms its caller supplies. Run repeats DoRun
 * until Terminate has been called.
 */
#include "server/VexApplication.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>
#include <utility>

#include "base/VexConsole.h"

namespace {
std::string ClassName(const std::exception& error) {
    // Applied to a reference to a polymorphic class, typeid yields the thrown object's own type,
    // not std::exception.
    const char* mangled = typeid(error).name();
    int status = 0;
    // The demangled buffer is allocated with malloc, hence std::free as the deleter. If demangling
    // fails, the mangled name is returned.
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && plain ? plain.get() : mangled;
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}
} // namespace

TVexOptions::TVexOptions(std::vector<std::string> arguments, std::string letters,
                         std::vector<std::string> names)
    : FArguments(std::move(arguments)), FLetters(std::move(letters)), FNames(std::move(names)) {}

std::string TVexOptions::Check() const {
    for (size_t i = 0; i < FArguments.size(); ++i) {
        const std::string& arg = FArguments[i];
        const std::string position = std::to_string(i + 1);
        if (arg.empty() || arg[0] != '-') continue; // a value such as the port number
        if (arg.size() == 1) return "Invalid option at position " + position + ": " + Quoted(arg);
        if (arg[1] == '-') {
            // In "--bind=x" the sign is at index 6, so the name is the four characters from index
            // 2, "bind". An unknown name is reported before the unwanted argument is.
            const size_t equals = arg.find('=', 2);
            const std::string name =
                arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            if (std::find(FNames.begin(), FNames.end(), name) == FNames.end())
                return "Invalid option at position " + position + ": " + Quoted(name);
            if (equals != std::string::npos)
                return "Option at position " + position + " does not allow an argument: " + name;
            continue;
        }
        // Each letter of a group is checked: with only v declared, "-vx" fails on x.
        for (size_t k = 1; k < arg.size(); ++k)
            if (FLetters.find(arg[k]) == std::string::npos)
                return "Invalid option at position " + position + ": " + Quoted(std::string(1, arg[k]));
    }
    return {};
}

bool TVexOptions::HasOption(char letter, const std::string& name) const {
    const std::string shortForm = std::string("-") + letter;
    const std::string longForm = "--" + name;
    return std::any_of(FArguments.begin(), FArguments.end(),
                       [&](const std::string& arg) { return arg == shortForm || arg == longForm; });
}

bool TVexOptions::HasLongOption(const std::string& name) const {
    const std::string longForm = "--" + name;
    return std::find(FArguments.begin(), FArguments.end(), longForm) != FArguments.end();
}

std::string TVexOptions::GetOptionValue(char letter) const {
    const std::string shortForm = std::string("-") + letter;
    // Searches backwards so that the last occurrence decides: "-p 1 -p" gives an empty text, not
    // 1. The test comes before the decrement, which keeps the unsigned index from wrapping inside
    // the loop.
    for (size_t i = FArguments.size(); i-- > 0;) {
        if (FArguments[i] != shortForm) continue;
        if (i + 1 < FArguments.size() && (FArguments[i + 1].empty() || FArguments[i + 1][0] != '-'))
            return FArguments[i + 1];
        return {};
    }
    return {};
}

std::vector<TVexOptions::TValue> TVexOptions::GetOptionValues(char letter, const std::string& name) const {
    const std::string shortForm = std::string("-") + letter;
    const std::string longForm = "--" + name;
    std::vector<TValue> values;
    for (size_t i = 0; i < FArguments.size(); ++i) {
        if (FArguments[i] != shortForm && FArguments[i] != longForm) continue;
        // A following argument that begins with "-" is taken as the next option, so "-p -5" yields
        // an entry without a value.
        const bool hasValue =
            i + 1 < FArguments.size() && (FArguments[i + 1].empty() || FArguments[i + 1][0] != '-');
        values.push_back({i + 1, hasValue ? FArguments[i + 1] : std::string(), hasValue});
    }
    return values;
}

size_t TVexOptions::FindStray(const std::vector<std::string>& valueForms) const {
    for (size_t i = 0; i < FArguments.size(); ++i) {
        const std::string& arg = FArguments[i];
        if (!arg.empty() && arg[0] == '-') continue;
        // Only the argument directly before counts. With "-p" as a value form, "-p 80 90" accepts
        // 80 and returns position 3 for 90.
        const bool isValue =
            i > 0 && std::find(valueForms.begin(), valueForms.end(), FArguments[i - 1]) != valueForms.end();
        if (!isValue) return i + 1;
    }
    return 0;
}

// With argc 0, argv + 1 would lie past argv + argc, so the range is built only when there are
// arguments.
TVexApplication::TVexApplication(int argc, const char* const* argv)
    : Arguments(argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>()) {}

void TVexApplication::Run() {
    // Without StopOnException a failed DoRun is simply called again, and the ExitCode it left
    // stays until something changes it.
    while (!Terminated()) {
        try {
            DoRun();
        } catch (const std::exception& error) {
            ShowException(error);
            // The pointer form of dynamic_cast gives null on a mismatch instead of throwing;
            // classes derived from EVexOption also yield 2.
            ExitCode = dynamic_cast<const EVexOption*>(&error) ? 2 : 1;
            if (StopOnException) Terminate();
        } catch (...) {
            ExitCode = 1;
            VexConsoleLine("Exception: unknown");
            VexConsoleLine("An exception of unknown type was raised.");
            if (StopOnException) Terminate();
        }
    }
}

void TVexApplication::ShowException(const std::exception& error) {
    std::string message = error.what();
    // The empty test must come first, because back() on an empty string is undefined. An empty
    // message is shown as a lone full stop.
    if (message.empty() || message.back() != '.') message += '.';
    VexConsoleLine("Exception: " + ClassName(error));
    VexConsoleLine(message);
}
