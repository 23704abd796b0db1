// A process killed while it writes: the database stays whole and holds
// every write that returned before the kill.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "registry_fixture.h"
#include "integrity.h"

namespace registry::testing {
namespace {

// The bytes written for write number `n`: long enough to span pages, and
// telling of their own number so a torn write shows.
std::vector<std::uint8_t> Payload(std::uint32_t n) {
    std::vector<std::uint8_t> data(3000 + n % 1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(n * 31 + i);
    return data;
}

std::string ValueName(std::uint32_t n) { return "v" + std::to_string(n); }
std::string KeyName(std::uint32_t n) { return "Deep\\k" + std::to_string(n) + "\\a\\b\\c"; }

// The child: writes forever, telling the parent each write that returned.
[[noreturn]] void WriteUntilKilled(const std::string& path, Personality p, std::uint32_t first, int report) {
    auto store = RegistryStore::Open(path, p, [] { return FileTime{1}; });
    if (!store) _exit(2);
    KeyId root = *(*store)->Root(Hive::local_machine);
    auto key = (*store)->CreateKey(root, "SOFTWARE\\Durable");
    if (!key) _exit(3);
    for (std::uint32_t n = first;; ++n) {
        // A value, and every third write a deep key made in one call.
        if ((*store)->SetValue(key->key, ValueName(n), REG_BINARY, Payload(n))) _exit(4);
        if (n % 3 == 0 && !(*store)->CreateKey(root, KeyName(n))) _exit(5);
        if (write(report, &n, sizeof n) != sizeof n) _exit(6);
    }
}

TEST(RegistryDurability, AWriterKilledMidWayLosesNothingThatReturned) {
    TempFolder folder;
    std::string path = folder.File("registry.db");
    std::set<std::uint32_t> reported;
    std::uint32_t next = 0;
    // Several rounds, each killed after a different number of writes, on the
    // same file: each reopen must find the last round's state.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            WriteUntilKilled(path, round % 2 ? Personality::win9x : Personality::nt, next, fds[1]);
        }
        close(fds[1]);
        // Let it run a varying number of writes, then kill it in its stride.
        const std::size_t target = 20 + 17 * static_cast<std::size_t>(round);
        std::size_t seen = 0;
        std::uint32_t n = 0;
        while (seen < target && read(fds[0], &n, sizeof n) == sizeof n) {
            reported.insert(n);
            ++seen;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
        // Reports that were in the pipe when it died count too.
        while (read(fds[0], &n, sizeof n) == sizeof n) reported.insert(n);
        close(fds[0]);
        ASSERT_EQ(seen, target);
        next = *reported.rbegin() + 1;

        EXPECT_EQ(registry::IntegrityCheck(path), "ok");
        auto store = RegistryStore::Open(path, Personality::nt, nullptr);
        ASSERT_TRUE(store) << store.error();
        KeyId root = *(*store)->Root(Hive::local_machine);
        auto key = (*store)->OpenKey(root, "SOFTWARE\\Durable");
        ASSERT_TRUE(key);
        for (std::uint32_t done : reported) {
            auto v = (*store)->QueryValue(*key, ValueName(done));
            ASSERT_TRUE(v) << "write " << done << " returned but is gone";
            EXPECT_EQ(v->data, Payload(done)) << done;
            if (done % 3 == 0) {
                EXPECT_TRUE((*store)->OpenKey(root, KeyName(done))) << done;
            }
        }
        // What the kill cut short is there whole or not at all.
        for (std::uint32_t i = 0;; ++i) {
            auto v = (*store)->EnumValue(*key, i);
            if (!v) break;
            std::uint32_t number = static_cast<std::uint32_t>(std::stoul(v->name.substr(1)));
            EXPECT_EQ(v->data, Payload(number)) << v->name;
        }
        for (std::uint32_t k = 0; k < next + 2; k += 3) {
            auto deep = (*store)->OpenKey(root, "Deep\\k" + std::to_string(k));
            if (deep) {
                EXPECT_TRUE((*store)->OpenKey(*deep, "a\\b\\c")) << "key " << k << " made only in part";
            }
        }
    }
    EXPECT_GT(reported.size(), 100u);
}

}  // namespace
}  // namespace registry::testing
