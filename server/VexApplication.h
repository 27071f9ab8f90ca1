#pragma once
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

// A command-line option error; its message is the checker's text.
class EVexOption : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The options a program declares: single letters and long names, none of which takes an "=" value.
// Presence and values follow simple, exact rules: an option is present when an argument is exactly
// "-" + letter or "--" + name; grouped letters (-vh) pass the check but select nothing.
class TVexOptions {
public:
    TVexOptions(std::vector<std::string> arguments, std::string letters, std::vector<std::string> names);

    // The first bad argument as an error text, or empty when all pass.
    std::string Check() const;
    bool HasOption(char letter, const std::string& name) const;
    // An option that has a long name only.
    bool HasLongOption(const std::string& name) const;
    // The argument after the last "-" + letter, unless it is missing or begins with "-"; else empty.
    std::string GetOptionValue(char letter) const;
    // For every argument "-" + letter or "--" + name, in order: its 1-based position and the argument
    // after it (empty when missing or beginning with "-"). Both forms take the value here, for options
    // that may be given more than once or whose value must not be lost silently.
    struct TValue {
        size_t Position;
        std::string Value;
        // An argument followed the option, perhaps an empty one: -p "" is a value left out by mistake,
        // a lone -p asks for no particular value.
        bool Given = false;
    };
    std::vector<TValue> GetOptionValues(char letter, const std::string& name) const;
    // The first argument that is neither an option nor the value of one (it does not follow one of
    // valueForms, such as "-p" or "--bind"): its 1-based position, or 0 when there is none.
    size_t FindStray(const std::vector<std::string>& valueForms) const;
    const std::vector<std::string>& Arguments() const { return FArguments; }

private:
    std::vector<std::string> FArguments;
    std::string FLetters;
    std::vector<std::string> FNames;
};

// A console application: Run calls DoRun until Terminate. An exception escaping DoRun is reported on
// standard output; with StopOnException it also ends the run.
class TVexApplication {
public:
    TVexApplication(int argc, const char* const* argv);
    virtual ~TVexApplication() = default;
    TVexApplication(const TVexApplication&) = delete;
    TVexApplication& operator=(const TVexApplication&) = delete;

    void Run();
    void Terminate() { FTerminated = true; }
    bool Terminated() const { return FTerminated; }
    // The report: a line naming the exception class, then its message ending in a full stop.
    static void ShowException(const std::exception& error);

    std::string Title;
    bool StopOnException = false;
    // The process exit status: 0 unless the run says otherwise; an exception that escapes DoRun sets 2
    // for an option error and 1 for anything else.
    int ExitCode = 0;
    const std::vector<std::string> Arguments; // without the program name

protected:
    virtual void DoRun() = 0;

private:
    bool FTerminated = false;
};
