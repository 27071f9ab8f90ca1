#include <gtest/gtest.h>

#include <functional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>

#include "server/VexConMan.h"

namespace {
namespace fs = std::filesystem;

// Sets or unsets an environment variable for the life of the object.
class TEnvVar {
public:
    // The old value is copied before the change, as the pointer from getenv may not outlive
    // setenv. No value unsets the variable, while an empty string sets it to empty; the search
    // path cases need both.
    TEnvVar(const char* name, std::optional<std::string> value) : FName(name) {
        if (const char* old = std::getenv(name)) FOld = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was not set before is unset again, not left empty.
    ~TEnvVar() {
        if (FOld)
            ::setenv(FName, FOld->c_str(), 1);
        else
            ::unsetenv(FName);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; the callers pass literals.
    const char* FName;
    std::optional<std::string> FOld;
};

// Only absolute bases are used: a folder whose base is unset, empty or relative is skipped and said so,
// never looked for relative to the current directory.
TEST(VexConMan, SearchPathFromTheEnvironment) {
    const std::string noUserFolder = "probe file search skips the user's configuration folder: neither "
                                     "XDG_CONFIG_HOME nor HOME is an absolute path";
    const std::string noHomeFolder =
        "probe file search skips $HOME/.vexmon/config: HOME is not an absolute path";
    struct TCase {
        std::optional<std::string> Xdg, Home;
        const char* SearchPath;
        std::vector<std::string> Notes;
    };
    const TCase cases[] = {
        {std::nullopt, "/home/op", "/home/op/.config/vexmon:/home/op/.vexmon/config:/etc/vexmon", {}},
        {"", "/home/op/", "/home/op/.config/vexmon:/home/op//.vexmon/config:/etc/vexmon", {}},
        {"/cfg", "/home/op", "/cfg/vexmon:/home/op/.vexmon/config:/etc/vexmon", {}},
        {"/cfg/", "/home/op", "/cfg/vexmon:/home/op/.vexmon/config:/etc/vexmon", {}},
        // HOME unset, as under a service: skipped without a word.
        {"/cfg", std::nullopt, "/cfg/vexmon:/etc/vexmon", {}},
        {std::nullopt, std::nullopt, "/etc/vexmon", {}},
        {"rel",
         "/home/op",
         "/home/op/.config/vexmon:/home/op/.vexmon/config:/etc/vexmon",
         {"XDG_CONFIG_HOME is not an absolute path (\"rel\") and is ignored"}},
        {"rel",
         std::nullopt,
         "/etc/vexmon",
         {"XDG_CONFIG_HOME is not an absolute path (\"rel\") and is ignored", noUserFolder}},
        {std::nullopt, "", "/etc/vexmon", {noUserFolder, noHomeFolder}},
        {"", std::nullopt, "/etc/vexmon", {}},
        {"", "", "/etc/vexmon", {noUserFolder, noHomeFolder}},
        {std::nullopt, "home", "/etc/vexmon", {noUserFolder, noHomeFolder}},
    };
    // The system folder as installed, not the one the tests' environment names.
    TEnvVar etc("VEXMON_ETC", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.SearchPath);
        TEnvVar xdg("XDG_CONFIG_HOME", c.Xdg), home("HOME", c.Home);
        TVexConManFile man;
        EXPECT_EQ(man.SearchPath, c.SearchPath);
        EXPECT_EQ(man.SearchNotes, c.Notes);
        EXPECT_EQ(man.ProbePath, "");
        EXPECT_EQ(man.Count(), 0);
    }
    // A test's own system folder stands for /etc.
    TEnvVar testEtc("VEXMON_ETC", "/srv/test-etc"), xdg("XDG_CONFIG_HOME", "/cfg"), home("HOME", std::nullopt);
    EXPECT_EQ(TVexConManFile().SearchPath, "/cfg/vexmon:/srv/test-etc/vexmon");
}

TEST(VexConMan, SplitLinesAtEveryLineEnd) {
    struct TCase {
        std::string Text;
        std::vector<std::string> Lines;
    };
    // CR LF counts as one line end, while LF CR counts as two. In "a\r\r\nb" the first CR ends "a"
    // and the CR LF ends an empty line. A line end at the very end of the text adds no further
    // line.
    const TCase cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb\r\nc\rd", {"a", "b", "c", "d"}},
        {"\n\n", {"", ""}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"a\n\rb", {"a", "", "b"}},
        {std::string("N\0L\n", 4), {std::string("N\0L", 3)}},
        {std::string(5000, 'x') + "\nNIL:", {"", "NIL:"}}, // an over-long line is kept as an empty one
    };
    for (const auto& c : cases) {
        // Cut to 20 characters so that a failure does not print the 5000-character case.
        SCOPED_TRACE(c.Text.substr(0, 20));
        EXPECT_EQ(VexSplitLines(c.Text), c.Lines);
    }
}

// Counts the links the manager tries to open, refusing or passing each on to the real link layer.
class TCountingConMan : public TVexConManFile {
public:
    explicit TCountingConMan(bool realLinks = false) : FReal(realLinks) {}
    std::vector<std::string> Attempts;

protected:
    // FullText is the completed spelling, so "nil:QM563200" is recorded as
    // "NIL:QM563200:SIMULATE:ZEPHALON". A null result counts as a candidate that did not open,
    // which makes Open go on to the next.
    std::unique_ptr<TVexLink> OpenLink(const TVexLinkSpec& spec) override {
        Attempts.push_back(spec.FullText());
        return FReal ? TVexConManFile::OpenLink(spec) : nullptr;
    }

private:
    bool FReal;
};

// Configuration directories of a temporary HOME and XDG_CONFIG_HOME.
class VexConManFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexcon-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        Root = pattern;
        Xdg.emplace("XDG_CONFIG_HOME", (Root / "xdg").string());
        Home.emplace("HOME", (Root / "home").string());
        Etc.emplace("VEXMON_ETC", (Root / "etc").string());
    }
    void TearDown() override {
        Xdg.reset();
        Home.reset();
        Etc.reset();
        fs::remove_all(Root);
    }
    fs::path Write(const fs::path& dir, const std::string& content) {
        fs::create_directories(dir);
        const fs::path path = dir / "vexserve.prb";
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path XdgDir() const { return Root / "xdg" / "vexmon"; }
    fs::path HomeDir() const { return Root / "home" / ".vexmon" / "config"; }

    fs::path Root;
    std::optional<TEnvVar> Xdg, Home, Etc;
};

TEST_F(VexConManFiles, ProbeFileIsTheFirstFoundInOrder) {
    TVexConManFile man;
    man.SetProbeFile("vexserve.prb");
    EXPECT_EQ(man.ProbePath, "");
    // The later folder of the search path is filled first. It is found while the earlier one lacks
    // the file, and loses as soon as that one has it.
    const fs::path second = Write(HomeDir(), "NIL:\n");
    man.SetProbeFile("vexserve.prb");
    EXPECT_EQ(man.ProbePath, second.string());
    const fs::path first = Write(XdgDir(), "NIL:\n");
    man.SetProbeFile("vexserve.prb");
    EXPECT_EQ(man.ProbePath, first.string());
    man.SetProbeFile("");
    EXPECT_EQ(man.ProbePath, "");
    // Empty parts of the path are skipped; a part without its slash gets one.
    man.SearchPath = "::" + XdgDir().string();
    man.SetProbeFile("vexserve.prb");
    EXPECT_EQ(man.ProbePath, first.string());
}

TEST_F(VexConManFiles, CandidatesFromTheProbeFile) {
    struct TCase {
        const char* Name;
        std::string Content;
        bool Loaded;                       // LoadLines' result: false when the default list was used
        std::vector<std::string> Attempts; // links tried, in order
    };
    const std::vector<std::string> defaults = {"USB:/dev/ttyUSB0", "USB:/dev/ttyUSB1", "USB:/dev/ttyUSB2"};
    // An empty file falls back to the default list, but a file of comments counts as loaded and
    // yields no candidates. A "#" after a specification ends it, and "USB:/dev/ttyUSB" without a
    // number is not parsed. The megabyte lines are over-long and become empty ones, which leaves
    // only NIL: between them.
    const TCase cases[] = {
        {"empty", "", false, defaults},
        {"comments only", "# NIL:\n#USB:/dev/ttyUSB0\n", true, {}},
        {"skips what does not parse",
         "\n# x\ngarbage\nUSB:/dev/ttyUSB\nTTY:/dev/ttyS0 # serial\r\nnil:QM563200\r",
         true,
         {"TTY:/dev/ttyS0", "NIL:QM563200:SIMULATE:ZEPHALON"}},
        {"CR only", "USB:/dev/ttyUSB3\rUSB:COM4\r", true, {"USB:/dev/ttyUSB3", "USB:COM4"}},
        {"no final line break", "UDP:127.0.0.1", true, {"UDP:127.0.0.1"}},
        {"megabyte line",
         std::string(1 << 20, 'N') + "\nNIL:\n" + std::string(1 << 20, ' '),
         true,
         {"NIL:QM309203:SIMULATE:ZEPHALON"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path path = Write(XdgDir(), c.Content);
        TCountingConMan man;
        man.SetProbeFile("vexserve.prb");
        ASSERT_EQ(man.ProbePath, path.string());
        // The manager refuses each link, so Open(1) runs through the whole list and returns 0, and
        // Attempts shows every candidate.
        EXPECT_EQ(man.Open(1), 0);
        EXPECT_EQ(man.Attempts, c.Attempts);
        // Open loaded the lines; loading again gives the same result.
        EXPECT_EQ(man.LoadLines("", false), c.Loaded);
        EXPECT_EQ(man.ProbePath, path.string()); // also when the default list is used
        for (const auto& line : man.Lines)
            EXPECT_LE(line.size(), 4096u);
    }
}

TEST_F(VexConManFiles, BinaryFileIsOnlyNotParsed) {
    std::string content(256 * 1024, '\0');
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    uint32_t seed = 99;
    for (auto& c : content) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(seed >> 24);
    }
    Write(XdgDir(), content);
    TCountingConMan man;
    man.SetProbeFile("vexserve.prb");
    EXPECT_EQ(man.Open(1), 0);
    EXPECT_TRUE(man.LoadLines("", false));
    EXPECT_FALSE(man.Lines.empty());
}

TEST_F(VexConManFiles, UnreadableProbeFileRaises) {
    const fs::path path = XdgDir() / "vexserve.prb";
    // A directory of that name, and a link that leads to itself: both are there, neither can be read.
    for (const auto& make : {std::function<void()>([&] { fs::create_directories(path); }),
                             std::function<void()>([&] { fs::create_symlink(path, path); })}) {
        // Clears what the round before left: the second round removes the empty directory. In the
        // first round there is nothing to remove, and the error_code form keeps that from
        // throwing. A symbolic link would be removed itself, not followed.
        std::error_code ignored;
        fs::remove(path, ignored);
        make();
        TCountingConMan man;
        man.SetProbeFile("vexserve.prb");
        // The search still settles on the path; the failure comes only when Open reads it.
        ASSERT_EQ(man.ProbePath, path.string());
        try {
            man.Open(1);
            ADD_FAILURE() << "no exception";
        } catch (const EVexFileOpen& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to open file \"" + path.string() + "\"");
        }
        // The exception has to come before the first candidate, with no fallback to the default
        // list.
        EXPECT_TRUE(man.Attempts.empty());
    }
}

TEST(VexConMan, LinesGivenAsText) {
    TCountingConMan man;
    // With true the first argument is the text itself, not a file to read. Empty text gives the
    // default list and the result false, as an empty file does.
    EXPECT_FALSE(man.LoadLines("", true));
    EXPECT_EQ(man.Lines,
              (std::vector<std::string>{"USB:/dev/ttyUSB0", "USB:/dev/ttyUSB1", "USB:/dev/ttyUSB2"}));
    // The list is split at commas, blanks around a part are trimmed and empty parts are dropped.
    man.DefaultList = " NIL: ,, TTY:COM1 ";
    EXPECT_FALSE(man.LoadLines("", true));
    EXPECT_EQ(man.Lines, (std::vector<std::string>{"NIL:", "TTY:COM1"}));
    EXPECT_TRUE(man.LoadLines("USB:COM3\r\nUSB:COM4", true));
    // Open works on the lines loaded just before and does not replace them with the default list.
    EXPECT_EQ(man.Open(5), 0);
    EXPECT_EQ(man.Attempts, (std::vector<std::string>{"USB:COM3", "USB:COM4"}));
}

// With the real link layer: the simulated instrument opens, once per device however it is spelled.
TEST(VexConMan, OpensEachDeviceOnce) {
    TCountingConMan man(true);
    // The first three lines are one device in three spellings, so five links are asked for but
    // only two are tried and opened.
    man.LoadLines("nil:\nNIL:QM309203\nNIL:QM309203:SIMULATE:ZEPHALON\nNIL:QM563200", true);
    EXPECT_EQ(man.Open(5), 2);
    EXPECT_EQ(man.Attempts,
              (std::vector<std::string>{"NIL:QM309203:SIMULATE:ZEPHALON", "NIL:QM563200:SIMULATE:ZEPHALON"}));
    ASSERT_EQ(man.Count(), 2);
    EXPECT_EQ(man.GetLink(0)->Name(), "NIL:QM309203:SIMULATE:ZEPHALON");
    EXPECT_EQ(man.GetLink(1)->Name(), "NIL:QM563200:SIMULATE:ZEPHALON");
    EXPECT_EQ(man.GetLink(2), nullptr);
    // The text is parsed and completed before it is compared: lower case and the short form both
    // find their link, and text that does not parse gives -1.
    EXPECT_EQ(man.IndexOf("nil:qm309203:simulate:zephalon"), 0);
    EXPECT_EQ(man.IndexOf("NIL:QM563200"), 1);
    EXPECT_EQ(man.IndexOf("NIL:QM671801"), -1);
    EXPECT_EQ(man.IndexOf("garbage"), -1);
    // -1 sets this apart from 0, which means that candidates were tried and none opened.
    EXPECT_EQ(man.Open(5), -1); // already open
    EXPECT_EQ(man.Connect("NIL:"), -1);
    EXPECT_EQ(man.Connect(""), -1);
    man.CloseAll();
    EXPECT_EQ(man.Count(), 0);
    // The first candidate that opens wins when one link is asked for.
    EXPECT_EQ(man.Open(1), 1);
    EXPECT_EQ(man.Count(), 1);
}
} // namespace

namespace {
// Each candidate that does not open is kept with its reason; comments are no candidates, and of the
// lines that are no link specification only the first few are kept.
TEST(VexConMan, FailedCandidatesAreKeptWithTheirReasons) {
    // Real links are needed here, because the reason for the first failure is the system's own
    // error text.
    TCountingConMan man(true);
    std::string text = "# a comment\n\n  USB:/nonexistent/ttyX\n";
    for (int i = 0; i < 7; ++i)
        text += "garbage" + std::to_string(i) + "\n";
    man.LoadLines(text + "NIL:\nNIL:QM563200\n", true);
    EXPECT_EQ(man.Open(1), 1);
    // The missing USB device and NIL: make two. Open(1) stops at NIL:, so the last line is not
    // tried.
    EXPECT_EQ(man.Tried(), 2);
    // The count covers all seven garbage lines, although only the first MaxUnparsedReported of
    // them are kept as failures.
    EXPECT_EQ(man.Unparsed(), 7);
    const auto& failures = man.Failures();
    ASSERT_EQ(failures.size(), 1u + TVexConMan::MaxUnparsedReported);
    EXPECT_EQ(failures[0].Name, "USB:/nonexistent/ttyX");
    EXPECT_EQ(failures[0].Failure.Reason, "No such file or directory");
    EXPECT_TRUE(failures[0].Failure.Missing);
    EXPECT_TRUE(failures[0].IsSpec);
    EXPECT_EQ(failures[1].Name, "garbage0");
    EXPECT_EQ(failures[1].Failure.Reason, "not a link specification");
    EXPECT_FALSE(failures[1].IsSpec);
    EXPECT_FALSE(failures[1].Failure.Missing);
}
} // namespace

// What the limits of a probe file leave out is noted: which file, which lines, where it was cut.
TEST_F(VexConManFiles, LimitsOfTheProbeFileAreNoted) {
    const std::string mib(size_t{1} << 20, 'x');
    std::string bySize;
    for (int i = 0; i < 17; ++i)
        bySize += mib + "\n";
    struct TCase {
        const char* Name;
        std::string Content;
        std::vector<std::string> Notes; // after "probe file PATH"
        size_t Lines;
    };
    // A line of exactly 4096 characters is accepted and one of 4097 is not. Skipped lines stay in
    // Lines as empty ones, which keeps the line numbers right and gives 3 in the third case. Only
    // the first three long lines are named; with 15 of them the other 12 are summed up in one
    // note.
    const TCase cases[] = {
        {"within the limits", "NIL:\n" + std::string(4096, 'y') + "\n", {}, 2},
        {"lines past the line limit",
         std::string(2 * 65536, '\n') + "NIL:\n",
         {" is cut after line 65536: at most 65536 lines are read"},
         65536},
        {"long lines",
         std::string(5000, 'x') + "\nNIL:\n" + std::string(4097, 'y'),
         {": line 1 is longer than 4096 characters and is skipped",
          ": line 3 is longer than 4096 characters and is skipped"},
         3},
        {"bytes past the size limit",
         bySize + "NIL:\n",
         {": line 1 is longer than 4096 characters and is skipped",
          ": line 2 is longer than 4096 characters and is skipped",
          ": line 3 is longer than 4096 characters and is skipped",
          ": 12 more lines are longer than 4096 characters",
          " is cut after line 15: at most 16777216 bytes are read"},
         15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path path = Write(XdgDir(), c.Content);
        TVexConManFile man;
        man.SetProbeFile("vexserve.prb");
        // A file that was cut or had lines skipped still counts as loaded.
        EXPECT_TRUE(man.LoadLines("", false));
        EXPECT_EQ(man.Lines.size(), c.Lines);
        std::vector<std::string> notes;
        for (const auto& note : c.Notes)
            notes.push_back("probe file " + path.string() + note);
        EXPECT_EQ(man.LoadNotes, notes);
    }
}
