#include "server/VexConMan.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/VexFd.h"
#include "base/VexText.h"

namespace {
// A link specification is a few dozen characters; longer lines are kept as empty candidates (so the
// file still counts as not empty) instead of being handed to the parser.
constexpr size_t MaxLineLength = VexProbeMaxLineLength;
// A probe file is a short list; beyond these the rest of the file is not read.
constexpr size_t MaxLines = VexProbeMaxLines;
constexpr size_t MaxFileBytes = VexProbeMaxBytes;

// Collects lines ending in LF, CR LF or CR from text fed in pieces.
class TLineSplitter {
public:
    explicit TLineSplitter(std::vector<std::string>& lines) : FLines(lines) {}

    void Feed(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (Full()) {
                FCut = true;
                return;
            }
            const char c = data[i];
            if (FAfterCR) {
                FAfterCR = false;
                if (c == '\n') continue; // the LF of a CR LF
            }
            if (c == '\r' || c == '\n') {
                FAfterCR = c == '\r';
                EndLine();
            } else if (!FTooLong) {
                if (FLine.size() < MaxLineLength) {
                    FLine += c;
                } else {
                    FTooLong = true;
                    FLine.clear();
                }
            }
            FPending = !FAfterCR && c != '\n';
        }
    }
    // A last line without a line break still counts.
    void Finish() {
        if (FPending && !Full()) EndLine();
        FPending = false;
    }
    bool Full() const { return FLines.size() >= MaxLines; }
    // Input came after the last line that fits.
    bool Cut() const { return FCut; }
    // Lines (1-based) longer than MaxLineLength, the first few of them, and how many there were.
    const std::vector<size_t>& LongLines() const { return FLongLines; }
    size_t LongLineCount() const { return FLongLineCount; }

private:
    void EndLine() {
        if (FTooLong) {
            if (FLongLines.size() < 3) FLongLines.push_back(FLines.size() + 1);
            ++FLongLineCount;
        }
        FLines.push_back(FTooLong ? std::string() : std::move(FLine));
        FLine.clear();
        FTooLong = false;
    }

    std::vector<std::string>& FLines;
    std::string FLine;
    bool FAfterCR = false;
    bool FTooLong = false;
    bool FPending = false;
    bool FCut = false;
    std::vector<size_t> FLongLines;
    size_t FLongLineCount = 0;
};

// Only a regular file is read: a directory, a FIFO or a device of that name is as unreadable as a
// file without permission (a FIFO would block and a device might never end). What the limits left out
// goes to notes.
void LoadFile(const std::string& path, std::vector<std::string>& lines, std::vector<std::string>& notes) {
    TVexFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0) throw EVexFileOpen(path, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) throw EVexFileOpen(path, std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode)) throw EVexFileOpen(path, "not a regular file");
    TLineSplitter splitter(lines);
    char buffer[16384];
    size_t total = 0;
    bool sizeCut = false;
    for (;;) {
        const size_t want = total < MaxFileBytes ? std::min(sizeof buffer, MaxFileBytes - total) : 1;
        ssize_t n = ::read(file.Get(), buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw EVexFileOpen(path, std::strerror(errno));
        if (n == 0) break;
        // One byte read past the size limit tells that the file goes on.
        if (total >= MaxFileBytes) {
            sizeCut = true;
            break;
        }
        splitter.Feed(buffer, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
        if (splitter.Cut()) break;
    }
    // A line that the size limit cut in two is not a candidate.
    if (!sizeCut) splitter.Finish();
    const std::string what = "probe file " + path;
    for (size_t line : splitter.LongLines())
        notes.push_back(what + ": line " + std::to_string(line) + " is longer than " +
                        std::to_string(MaxLineLength) + " characters and is skipped");
    if (splitter.LongLineCount() > splitter.LongLines().size())
        notes.push_back(what + ": " + std::to_string(splitter.LongLineCount() - splitter.LongLines().size()) +
                        " more lines are longer than " + std::to_string(MaxLineLength) + " characters");
    if (splitter.Cut())
        notes.push_back(what + " is cut after line " + std::to_string(lines.size()) + ": at most " +
                        std::to_string(MaxLines) + " lines are read");
    else if (sizeCut)
        notes.push_back(what + " is cut after line " + std::to_string(lines.size()) + ": at most " +
                        std::to_string(MaxFileBytes) + " bytes are read");
}

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Blank, or a "#" comment: not meant as a candidate at all.
bool IsComment(const std::string& text) {
    const std::string trimmed = Trimmed(text);
    return trimmed.empty() || trimmed[0] == '#';
}

// At most 60 characters of a line, control and 8-bit bytes as \xNN.
std::string Printable(const std::string& text) {
    constexpr size_t MaxShown = 60;
    std::string shown = VexPrintable(std::string_view(text).substr(0, MaxShown));
    if (text.size() > MaxShown) shown += "...";
    return shown;
}

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
} // namespace

std::vector<std::string> VexSplitLines(const std::string& text) {
    std::vector<std::string> lines;
    TLineSplitter splitter(lines);
    splitter.Feed(text.data(), text.size());
    splitter.Finish();
    return lines;
}

std::vector<std::string> VexProbeSearchDirs(std::vector<std::string>* skipped) {
    const std::string app = "vexmon";
    // Only an absolute base counts: an unset, empty or relative one would make the search depend on
    // the directory the program happens to be started in.
    auto absolute = [](const std::string& path) { return !path.empty() && path[0] == '/'; };
    const std::string xdg = Environment("XDG_CONFIG_HOME");
    const std::string home = Environment("HOME");
    // An unset HOME is no mistake (a service has none) and goes unmentioned; one set to something
    // unusable is said.
    const bool homeSet = std::getenv("HOME") != nullptr;
    auto skip = [&](const std::string& note) {
        if (skipped) skipped->push_back(note);
    };
    std::vector<std::string> dirs;
    if (absolute(xdg)) {
        dirs.push_back(WithSlash(xdg) + app);
    } else {
        if (!xdg.empty())
            skip("XDG_CONFIG_HOME is not an absolute path (\"" + Printable(xdg) + "\") and is ignored");
        if (absolute(home))
            dirs.push_back(WithSlash(home) + ".config/" + app);
        else if (homeSet || !xdg.empty())
            skip("probe file search skips the user's configuration folder: neither XDG_CONFIG_HOME nor HOME "
                 "is "
                 "an absolute path");
    }
    if (absolute(home))
        dirs.push_back(home + "/." + app + "/config");
    else if (homeSet)
        skip("probe file search skips $HOME/." + app + "/config: HOME is not an absolute path");
    // The system folder is /etc; tests name another with VEXMON_ETC, so that a package installed on
    // the machine running them cannot change what they find.
    const std::string etc = Environment("VEXMON_ETC");
    dirs.push_back(WithSlash(etc.empty() ? "/etc" : etc) + app);
    return dirs;
}

TVexConMan::TVexConMan() : Spec(std::make_unique<TVexLinkSpec>("")) {}

TVexConMan::~TVexConMan() {
    CloseAll();
}

TVexLink* TVexConMan::GetLink(int32_t index) const {
    if (index < 0 || index >= Count()) return nullptr;
    return Links[static_cast<size_t>(index)].Link.get();
}

int32_t TVexConMan::IndexOf(const std::string& text) {
    Spec->Parse(text);
    const std::string name = Spec->FullText();
    if (name.empty()) return -1;
    for (size_t i = 0; i < Links.size(); ++i)
        if (::strcasecmp(Links[i].Name.c_str(), name.c_str()) == 0) return static_cast<int32_t>(i);
    return -1;
}

int32_t TVexConMan::Connect(const std::string& text) {
    if (text.empty()) return -1;
    if (IndexOf(text) != -1) return -1;
    if (Spec->FullText().empty()) {
        // Reported, but only the first few: a file of binary junk must not flood the console.
        if (!IsComment(text) && ++FUnparsed <= MaxUnparsedReported)
            FFailures.push_back({Printable(Trimmed(text)), {"not a link specification", false}, false});
        return -1;
    }
    ++FTried;
    OpenFailure = {};
    std::unique_ptr<TVexLink> link = OpenLink(*Spec);
    if (!link) {
        FFailures.push_back({Spec->FullText(), OpenFailure});
        if (FFailures.back().Failure.Reason.empty()) FFailures.back().Failure.Reason = "did not open";
        return -1;
    }
    std::string name = link->Name();
    Links.push_back({std::move(name), std::move(link)});
    return Count() - 1;
}

void TVexConMan::CloseAll() {
    while (!Links.empty()) {
        std::unique_ptr<TVexLink> link = std::move(Links.front().Link);
        Links.erase(Links.begin());
        link.reset(); // closes the link and stops its thread
    }
}

const TVexDeviceIdentity* TVexConMan::WantedFor(const std::string& name) const {
    for (const auto& [link, identity] : Wanted)
        if (::strcasecmp(link.c_str(), name.c_str()) == 0) return &identity;
    return nullptr;
}

std::unique_ptr<TVexLink> TVexConMan::OpenLink(const TVexLinkSpec& spec) {
    return TVexLink::Open(spec, 0, &OpenFailure, Stop, WantedFor(spec.FullText()));
}

TVexConManFile::TVexConManFile() {
    SetProbeFile("");
    for (const std::string& dir : VexProbeSearchDirs(&SearchNotes))
        AddSearchDir(dir);
}

TVexConManFile::~TVexConManFile() {
    CloseAll();
}

void TVexConManFile::AddSearchDir(const std::string& dir) {
    if (SearchPath.empty())
        SearchPath = dir;
    else
        SearchPath += PathSeparator + dir;
}

void TVexConManFile::SetProbeFile(const std::string& name) {
    ProbePath.clear();
    if (name.empty()) return;
    size_t start = 0;
    while (start <= SearchPath.size()) {
        size_t end = SearchPath.find(PathSeparator, start);
        if (end == std::string::npos) end = SearchPath.size();
        const std::string dir = SearchPath.substr(start, end - start);
        if (!dir.empty()) {
            const std::string path = WithSlash(dir) + name;
            struct stat info {};
            // A name that is there but cannot be looked at (a loop of links, a folder without search
            // permission) is the probe file all the same: reading it then fails, and says so.
            if (::stat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
                ProbePath = path;
                return;
            }
        }
        start = end + PathSeparator.size();
    }
}

bool TVexConManFile::LoadLines(const std::string& text, bool asText) {
    Lines.clear();
    LoadNotes.clear();
    BuiltIn = false;
    if (asText) {
        Lines = VexSplitLines(text);
    } else {
        if (!text.empty()) SetProbeFile(text);
        if (!ProbePath.empty()) LoadFile(ProbePath, Lines, LoadNotes);
    }
    if (!Lines.empty()) return true;
    BuiltIn = true;
    size_t start = 0;
    while (start <= DefaultList.size()) {
        size_t end = DefaultList.find(',', start);
        if (end == std::string::npos) end = DefaultList.size();
        const std::string item = Trimmed(DefaultList.substr(start, end - start));
        if (!item.empty()) Lines.push_back(item);
        start = end + 1;
    }
    return false;
}

int32_t TVexConManFile::Open(int32_t maximum, std::stop_token stop) {
    if (Count() != 0) return -1;
    Stop = stop;
    int32_t opened = 0;
    if (Lines.empty()) LoadLines("", false);
    for (const std::string& line : Lines) {
        if (opened >= maximum || stop.stop_requested()) break;
        if (Connect(line) != -1) ++opened;
    }
    return opened;
}
