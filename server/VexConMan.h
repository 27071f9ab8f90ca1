#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "discovery/VexLinkSpec.h"
#include "driver/VexLink.h"

// A probe file that exists but cannot be read (also a directory of that name). The message is the
// report's; Reason is the cause ("Permission denied", "Is a directory") for the one-line failure.
class EVexFileOpen : public std::runtime_error {
public:
    explicit EVexFileOpen(const std::string& path, std::string reason = {})
        : std::runtime_error("Unable to open file \"" + path + "\""), Reason(std::move(reason)) {}
    std::string Reason;
};

// A candidate that did not open: its name (the canonical text, or the line as written when it is not a
// link specification) and why.
struct TVexConAttempt {
    std::string Name;
    TVexOpenFailure Failure;
    bool IsSpec = true; // false: a line that is no link specification
};

// Opens device links from candidate specification texts and keeps the open ones under their names.
// Used by the main thread only.
class TVexConMan {
public:
    TVexConMan();
    virtual ~TVexConMan();
    TVexConMan(const TVexConMan&) = delete;
    TVexConMan& operator=(const TVexConMan&) = delete;

    int32_t Count() const { return static_cast<int32_t>(Links.size()); }
    TVexLink* GetLink(int32_t index) const;
    // Index of the open link whose name equals the canonical text of text (case ignored), or -1.
    int32_t IndexOf(const std::string& text);
    // Opens a link for one candidate text: the new entry's index, or -1 when the text is empty, does
    // not parse, names an open link, or its link does not connect.
    int32_t Connect(const std::string& text);
    void CloseAll();

    // Candidates that did not open, in the order tried; comments and duplicates of open links are not
    // candidates.
    const std::vector<TVexConAttempt>& Failures() const { return FFailures; }
    // Link specifications handed to the link layer, opened or not.
    int32_t Tried() const { return FTried; }
    // Lines that are neither comments nor link specifications; the first MaxUnparsedReported of them are
    // among Failures.
    int32_t Unparsed() const { return FUnparsed; }
    static constexpr int32_t MaxUnparsedReported = 5;
    // Instruments found before by multicast links, under the links' names: a link of such a name takes
    // only that instrument, whichever server has it now.
    std::vector<std::pair<std::string, TVexDeviceIdentity>> Wanted;
    const TVexDeviceIdentity* WantedFor(const std::string& name) const;

protected:
    // The link layer's class-level open; a seam for tests that count or refuse attempts. Sets
    // OpenFailure when the link does not open.
    virtual std::unique_ptr<TVexLink> OpenLink(const TVexLinkSpec& spec);
    // Passed to every link being opened.
    std::stop_token Stop;

    struct TEntry {
        std::string Name;
        std::unique_ptr<TVexLink> Link;
    };
    std::vector<TEntry> Links;
    std::unique_ptr<TVexLinkSpec> Spec;
    TVexOpenFailure OpenFailure;

private:
    std::vector<TVexConAttempt> FFailures;
    int32_t FTried = 0;
    int32_t FUnparsed = 0;
};

// The connection manager of the server: candidates come from the probe file found in the search
// directories, or from the built-in list of USB serial devices.
class TVexConManFile : public TVexConMan {
public:
    TVexConManFile();
    ~TVexConManFile() override;

    void AddSearchDir(const std::string& dir);
    void SetProbeFile(const std::string& name);
    // With asText the text itself is split into lines; otherwise text names a probe file to look for
    // (or, when empty, the one already chosen is read). An empty result falls back to DefaultList and
    // gives false. Raises EVexFileOpen for a probe file that cannot be read.
    bool LoadLines(const std::string& text, bool asText);
    // Opens up to maximum links from Lines: the number opened, or -1 when links were already open.
    // A stop request ends the candidate being opened at once and tries no further one.
    int32_t Open(int32_t maximum, std::stop_token stop = {});

    std::string ProbePath;
    std::vector<std::string> Lines;
    // Lines came from DefaultList: no probe file was found, or the one found was empty.
    bool BuiltIn = false;
    // What the last load of the probe file left out (lines past its limits), one sentence each.
    std::vector<std::string> LoadNotes;
    std::string SearchPath;
    // The search folders left out because the environment gave no absolute base, one sentence each.
    std::vector<std::string> SearchNotes;
    std::string PathSeparator = ":";
    std::string DefaultList = "USB:/dev/ttyUSB0, USB:/dev/ttyUSB1, USB:/dev/ttyUSB2";
};

// The directories searched for the probe file, from XDG_CONFIG_HOME and HOME, in order: three when both
// give absolute paths. A folder whose base is unset, empty or relative is left out (never looked for
// relative to the current directory), and a sentence saying so goes to skipped when given.
std::vector<std::string> VexProbeSearchDirs(std::vector<std::string>* skipped = nullptr);
// Lines of a text that ends its lines with LF, CR LF or CR; a final line break adds no empty line.
std::vector<std::string> VexSplitLines(const std::string& text);

// The limits of a probe file: longer lines are kept as empty candidates, the rest of a file past either
// of the other two is not read.
inline constexpr size_t VexProbeMaxLineLength = 4096;
inline constexpr size_t VexProbeMaxLines = 65536;
inline constexpr size_t VexProbeMaxBytes = 16 * 1024 * 1024;
