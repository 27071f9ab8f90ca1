// The probe file loader: a file of any bytes becomes candidate lines, split at LF, CR LF or CR, each
// within the line limit and no more of them than the line limit allows; a file without lines gives the
// built-in list.
//
// Input: the file's bytes; or, after a first byte 0xFF, bytes that the file holds 64 times over, so that
// the limit on the number of lines is within reach.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "server/VexConMan.h"
#include "fuzz/FuzzCheck.h"

namespace {

// The loader's limits: a longer line is kept as an empty candidate, and lines past the count are not
// read.
constexpr size_t MaxLineLength = 4096;
constexpr size_t MaxLines = 65536;

std::vector<std::string> ExpectedLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size() && lines.size() < MaxLines) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const size_t length = end - start;
        lines.push_back(length > MaxLineLength ? std::string() : text.substr(start, length));
        if (end == text.size()) break;
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

// A directory of this run's own for the probe file, removed at exit.
struct TProbeDir {
    TProbeDir() {
        const char* tmp = std::getenv("TMPDIR");
        Path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexfuzz-probe-XXXXXX";
        if (!::mkdtemp(Path.data())) vexfuzz::Fail("mkdtemp", __FILE__, __LINE__, Path);
        File = Path + "/vexserve.prb";
    }
    ~TProbeDir() {
        ::unlink(File.c_str());
        ::rmdir(Path.c_str());
    }
    std::string Path, File;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TProbeDir dir;
    static TVexConManFile manager;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size > 0 && data[0] == 0xFF) {
        const std::string part = text.substr(1);
        text.clear();
        for (int i = 0; i < 64; ++i)
            text += part;
    }
    {
        std::ofstream out(dir.File, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        VEX_FUZZ_CHECK(out.good(), dir.File);
    }
    manager.SearchPath = dir.Path;
    const bool fromFile = manager.LoadLines("vexserve.prb", false);
    const std::vector<std::string> expected = ExpectedLines(text);
    const std::string what = "file '" + vexfuzz::Escaped(text) + "'";
    VEX_FUZZ_CHECK(manager.ProbePath == dir.File, what + " not found as " + dir.File);
    VEX_FUZZ_CHECK(fromFile == !expected.empty(), what);
    if (fromFile) {
        VEX_FUZZ_CHECK(manager.Lines.size() <= MaxLines, what);
        for (size_t i = 0; i < manager.Lines.size(); ++i) {
            const std::string& line = manager.Lines[i];
            VEX_FUZZ_CHECK(line.size() <= MaxLineLength, what + ": line " + std::to_string(i) + " too long");
            VEX_FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos,
                           what + ": line " + std::to_string(i) + " holds a line break");
            VEX_FUZZ_CHECK(i < expected.size() && line == expected[i],
                           what + ": line " + std::to_string(i) + " is '" + vexfuzz::Escaped(line) + "'");
        }
        VEX_FUZZ_CHECK(manager.Lines.size() == expected.size(),
                       what + ": " + std::to_string(manager.Lines.size()) + " lines, expected " +
                           std::to_string(expected.size()));
    } else {
        VEX_FUZZ_CHECK(manager.Lines.size() == 3, what + ": the built-in list is not there");
    }
    // The same text given as text splits alike.
    VEX_FUZZ_CHECK(VexSplitLines(text) == expected, what + " as text");
    return 0;
}
