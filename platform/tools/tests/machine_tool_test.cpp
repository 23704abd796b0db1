// The machine tool's checks of what it is given and of what it writes: a
// description checked before it replaces the folder's, numbers that must
// parse, output that must reach its file, registry texts the registry can
// serve, read by the tool so that the machine never waits on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The tests start the tool as a separate process with a time limit and judge it by its exit code
// and its text. The fixture gives each test a fresh folder, and with it a machine of its own,
// which is stopped before the folder is removed. Tests write descriptions or registry texts there,
// hand them to the tool, then ask the tool again to see what the machine kept. Bad input should be
// refused with a message while the machine and its files stay as they were.
struct Result {
    int code = -1;  // the exit code; -1 when it did not end in time
    std::string output;  // standard output and error together
};

// Runs the tool on `dir` with the arguments, for at most `seconds`.
Result Tool(const std::string& dir, const std::vector<std::string>& args, int seconds = 30,
            const std::string& out_file = "") {
    std::vector<std::string> all{MACHINE_TOOL, "--machine", dir};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must therefore stay unchanged until the
    // tool has been spawned.
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the tool; it gets only the copies made
    // below. A stray copy of the write end would hold back the end of output that the loop waits
    // for.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an output file, only standard output goes there; errors still reach the pipe and
    // `output`. The file is opened without being created, so it must exist.
    if (out_file.empty()) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    pid_t pid = 0;
    int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    Result result;
    // A tool that could not be started gives code -1 and no output, the same code as one that ran
    // out of time.
    if (failed != 0) {
        ::close(pipe_fds[0]);
        return result;
    }
    // One deadline covers the whole run. Each pass below waits only for what is left of it, so a
    // tool that keeps printing cannot stretch its time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool ended = false;  // its output closed: it has ended, or is about to
    while (!ended) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // Time run out and a failed poll both leave `ended` false, which leads to the kill below.
        if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
        char buffer[4096];
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
        ended = n <= 0;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // The killed tool is still waited for, so that no zombie stays behind. Its code remains -1,
    // and what it printed until then is returned.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return result;
    }
    ::waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// a tool is started on it.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A folder of its own; its machine stopped at the end.
class MachineTool : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/machine-tool-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        ::setenv("MACHINE_DIR", dir_.c_str(), 1);
    }
    // The machine is stopped first, so that it no longer uses the folder when it is removed. The
    // result is not checked, as a test may have left no machine running.
    void TearDown() override {
        Tool(dir_, {"stop"});
        // With an error code given, remove_all reports a failure there and does not throw out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // The ASSERT leaves only this function; after a failed start the calling test goes on and its
    // own checks fail too.
    void StartDefault() {
        Result started = Tool(dir_, {"start", "--description", std::string(MACHINES_DIR) + "/default.yaml"});
        ASSERT_EQ(started.code, 0) << started.output;
    }
    std::string dir_;
};

// After each refused description the folder's machine.yaml must be the good one, byte for byte.
// For the case that is not YAML the expected text is empty and matches any output, so there the
// exit code and the file's name carry the check.
TEST_F(MachineTool, ADescriptionIsCheckedBeforeItReplacesTheFoldersOwn) {
    std::string good = Read(std::string(MACHINES_DIR) + "/default.yaml");
    Write(dir_ + "/machine.yaml", good);
    struct Case {
        const char* what;
        std::string text;  // appended to the good description
        const char* said;  // part of the error
    } cases[] = {
        {"not YAML", "bios: [\n", ""},
        {"a scenario step for no device", "scenario:\n  - {at: 5s, device: nosuch, set: {open: true}}\n",
         "no device 'nosuch'"},
        {"a scenario key the device lacks", "scenario:\n  - {at: 5s, device: cover, set: {colour: red}}\n",
         "'colour'"},
        {"a scenario value that does not parse", "scenario:\n  - {at: 1h, device: cover, set: {open: maybe}}\n",
         "maybe"},
        {"a firmware too large for its memory", "", "the firmware does not fit its memory: smbios"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The name holds blanks from the case's title; the arguments go to the tool without a
        // shell, so it needs no quotes.
        std::string bad = dir_ + "/bad " + c.what + ".yaml";
        std::string text = good + c.text;
        // An empty text marks the firmware case, whose addition has to go into the middle of the
        // description and not at its end.
        if (c.text.empty()) {
            // OEM strings enough to take the SMBIOS table past its 32 KB.
            std::string many;
            // 400 strings of 120 characters make 48,000 bytes, well over the 32,768 that fit.
            for (int i = 0; i < 400; ++i) many += "    - " + std::string(120, 'x') + "\n";
            std::string one = "  oem_strings:\n";
            text = good;
            // The new items go straight below the list's heading, ahead of those already there.
            // This relies on default.yaml holding that line with exactly this indent.
            text.insert(text.find(one) + one.size(), many);
        }
        Write(bad, text);
        Result result = Tool(dir_, {"start", "--description", bad});
        EXPECT_EQ(result.code, 1) << result.output;
        EXPECT_NE(result.output.find(bad), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.said), std::string::npos) << result.output;
        EXPECT_EQ(Read(dir_ + "/machine.yaml"), good);
    }
    // A description past the stated size is refused before it is read whole.
    std::string huge = dir_ + "/huge.yaml";
    Write(huge, good);
    // The file grows to 1200 MB without its blocks being written, so it costs hardly any disk. Its
    // start is still the good description, which leaves the size as the reason to refuse it.
    ASSERT_EQ(::truncate(huge.c_str(), 1200ll << 20), 0);
    Result result = Tool(dir_, {"start", "--description", huge});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.output.find(huge + ": a machine description is at most 1024 KB"), std::string::npos)
        << result.output;
    EXPECT_EQ(Read(dir_ + "/machine.yaml"), good);
    // The server checks the folder's own the same way.
    Write(dir_ + "/machine.yaml", good + cases[1].text);
    result = Tool(dir_, {"start"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("no device 'nosuch'"), std::string::npos) << result.output;
    // With the good text back, the same folder starts, so the refusals left nothing behind that
    // blocks it.
    Write(dir_ + "/machine.yaml", good);
    result = Tool(dir_, {"start"});
    EXPECT_EQ(result.code, 0) << result.output;
}

// Exit code 2 marks arguments that do not parse, apart from the 1 of a request that was refused or
// failed. Among the cases are a tail after the digits (10x), a sign, an empty text and
// 0x100000000, which is one more than 32 bits hold.
TEST_F(MachineTool, NumbersThatDoNotParseAreRefused) {
    StartDefault();
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"dump", "memory", "abc", "10"}, {"dump", "memory", "0", "10x"}, {"dump", "memory", "-1", "16"},
             {"dump", "memory", "0", "0x100000000"}, {"dump", "pci", "0", "", "0"}, {"send", "abc", "def"},
             {"post", "broadcast", "0x400", "1", "two"}, {"send", "zz", "0x400"}}) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        Result result = Tool(dir_, args);
        EXPECT_EQ(result.code, 2) << result.output;
        EXPECT_NE(result.output.find("is not a"), std::string::npos) << result.output;
    }
    Result dumped = Tool(dir_, {"dump", "memory", "0x400", "16"});
    EXPECT_EQ(dumped.code, 0) << dumped.output;
    // rfind from position 0 can match only at the start, so the dump must begin with the address
    // asked for, in eight hex digits. It also shows that hexadecimal is accepted.
    EXPECT_EQ(dumped.output.rfind("00000400:", 0), 0u) << dumped.output;
}

// Every write to /dev/full fails with "No space left on device". Listings are often buffered, so
// the tool has to notice the failure by the time it ends and not return 0.
TEST_F(MachineTool, OutputThatCannotBeWrittenFailsWithTheReason) {
    StartDefault();
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"registry", "export"}, {"dump", "cmos"}, {"objects"}}) {
        SCOPED_TRACE(args[0]);
        // Just standard output goes to the full device; the reason comes by standard error,
        // through the pipe.
        Result result = Tool(dir_, args, 30, "/dev/full");
        EXPECT_EQ(result.code, 1) << result.output;
        EXPECT_NE(result.output.find("No space left on device"), std::string::npos) << result.output;
    }
    // Here the tool opens the file itself, so its message can name it, which it cannot do for a
    // redirected output.
    Result result = Tool(dir_, {"dump", "smbios", "/dev/full"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("cannot write /dev/full: No space left on device"), std::string::npos)
        << result.output;
}

// A registry text: one key and the lines given.
std::string Text(const std::string& body) { return "REGEDIT4\n\n" + body; }

// Both texts are well formed and break one limit each: the depth of a key or the size of a value.
// The key shown afterwards must not exist, so a refused import may not leave its key behind.
TEST_F(MachineTool, ARegistryImportHoldsNothingTheRegistryCannotServe) {
    StartDefault();
    std::string deep = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Deep";
    for (int i = 0; i < 5000; ++i) deep += "\\k";
    std::string big = "\"Big\"=hex:" + std::string(2 << 20, 'x');  // replaced below
    big = "\"Big\"=hex:";
    // This gives 2,097,152 bytes, far above 98,304. Written as text they take about 6 MB, still
    // below the 32 MB limit for a whole import, so it is the value's own limit that is met.
    for (int i = 0; i < (2 << 20); ++i) big += i ? ",00" : "00";
    struct Case {
        const char* what;
        std::string text;
        const char* said;
    } cases[] = {
        {"a key 5000 levels deep", Text(deep + "]\n\"v\"=\"x\"\n"), "deeper than 512 levels"},
        {"a value of 2 MB", Text("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big]\n" + big + "\n"), "more than the 98304"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = dir_ + "/import.reg";
        Write(file, c.text);
        Result result = Tool(dir_, {"registry", "import", file});
        EXPECT_EQ(result.code, 1) << result.output;
        EXPECT_NE(result.output.find(c.said), std::string::npos) << result.output.substr(0, 300);
    }
    EXPECT_NE(Tool(dir_, {"registry", "show", "HKLM\\SOFTWARE\\Deep"}).code, 0);
    EXPECT_NE(Tool(dir_, {"registry", "show", "HKLM\\SOFTWARE\\Big"}).code, 0);

    // An endless text is refused by the tool; the machine never saw it.
    Result zero = Tool(dir_, {"registry", "import", "/dev/zero"});
    EXPECT_EQ(zero.code, 1);
    EXPECT_NE(zero.output.find("larger than 32 MB"), std::string::npos) << zero.output;
    // The machine still answers after the refused imports.
    EXPECT_EQ(Tool(dir_, {"status"}).code, 0);
}

// The pipe lets the test decide when the text goes on: half of it is sent, the machine is asked
// for its status, then the rest follows.
TEST_F(MachineTool, AnImportFromAStalledPipeStallsOnlyTheTool) {
    StartDefault();
    std::string fifo = dir_ + "/stalled.reg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string command = std::string(MACHINE_TOOL) + " --machine " + dir_ + " registry import " + fifo;
    FILE* importer = ::popen(command.c_str(), "r");
    ASSERT_NE(importer, nullptr);
    // Opening a FIFO for writing waits until a reader has opened it, so from here on the tool is
    // known to have the file open.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::string head = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Piped]\n";
    ASSERT_EQ(::write(writer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The writer stalls; the machine serves meanwhile.
    Result status = Tool(dir_, {"status"}, 10);
    // Had the machine been waiting for the pipe, this call would run into its 10 seconds and
    // return -1.
    EXPECT_EQ(status.code, 0) << status.output;
    std::string tail = "\"v\"=\"done\"\n";
    ASSERT_EQ(::write(writer, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(writer);
    // pclose waits for the importer, which reads until the pipe's end. The writer therefore has to
    // be closed before, or both would wait for each other.
    EXPECT_EQ(::pclose(importer), 0);
    Result shown = Tool(dir_, {"registry", "show", "HKLM\\SOFTWARE\\Piped"});
    EXPECT_NE(shown.output.find("\"done\""), std::string::npos) << shown.output;
}

}  // namespace

namespace {

// The device-node tree as each platform's views show it, before and after
// a node is stopped.
TEST_F(MachineTool, TheDeviceTreeShowsEachNodeAsThePlatformSeesIt) {
    // The same port is shown in two forms: default.yaml lists it under BIOS with a problem number
    // once stopped, nt.yaml under Root with its service and a plain "stopped".
    struct Case {
        const char* description;
        const char* running;  // the second serial port's line while it runs
        const char* stopped;  // and once stopped
    } const cases[] = {
        {"default.yaml", "BIOS\\*PNP0501\\0001  Ports  \"Communications Port (COM2)\"  started",
         "BIOS\\*PNP0501\\0001  Ports  \"Communications Port (COM2)\"  not started, problem 22"},
        {"nt.yaml", "Root\\*PNP0501\\0001  Ports  service Serenum  \"Communications Port (COM2)\"  running",
         "Root\\*PNP0501\\0001  Ports  service Serenum  \"Communications Port (COM2)\"  stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        ASSERT_EQ(Tool(dir_, {"start", "--virtual", "--description", std::string(MACHINES_DIR) + "/" + c.description})
                      .code,
                  0);
        Result tree = Tool(dir_, {"devices", "--tree"});
        EXPECT_EQ(tree.code, 0);
        EXPECT_NE(tree.output.find(c.running), std::string::npos) << tree.output;
        // The interrupt belongs to the second serial port alone: it is listed while the port runs
        // and must be gone from the whole tree once the port is stopped.
        EXPECT_NE(tree.output.find("irq 3 edge"), std::string::npos);
        EXPECT_EQ(Tool(dir_, {"change", "devnodes", "com2=stopped"}).code, 0);
        tree = Tool(dir_, {"devices", "--tree"});
        EXPECT_NE(tree.output.find(c.stopped), std::string::npos) << tree.output;
        EXPECT_EQ(tree.output.find("irq 3 edge"), std::string::npos);
        // An unknown node must be refused by name, not passed over.
        Result refused = Tool(dir_, {"change", "devnodes", "nosuch=stopped"});
        EXPECT_NE(refused.code, 0);
        EXPECT_NE(refused.output.find("no device node 'nosuch'"), std::string::npos) << refused.output;
        // Both descriptions use the same folder, so the first machine has to be stopped before the
        // second can start there.
        ASSERT_EQ(Tool(dir_, {"stop"}).code, 0);
    }
}

}  // namespace
