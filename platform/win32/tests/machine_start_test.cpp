// What a machine has once its server has started: families start stage by
// stage whatever order they registered in, and a new machine's registry has
// the keys every Windows installation has, per personality.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "start_order.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// Checks two things a start depends on: that hooks registered in any order come out by stage, and
// that a new machine's registry has the keys and version values of its personality. The first test
// needs no machine and uses plain names as hooks, so the resulting order can be compared directly.
// The second starts one machine per personality and reads its registry through two helpers that
// report absence as a result, not as a failure.
TEST(MachineStart, HooksRunByStageThenInTheOrderTheyCame) {
    using server::StartStage;
    server::StagedHooks<std::string> hooks;
    // As static initialisers of several files might register them.
    hooks.Add(StartStage::SystemData, "device nodes");
    // Registered second but expected last, so registration order alone cannot pass.
    hooks.Add(StartStage::Late, "late");
    hooks.Add(StartStage::Drivers, "drivers");
    hooks.Add(StartStage::Hardware, "hardware");
    // Shares its stage with "device nodes" and came later, so it has to stay behind it: the order
    // within a stage is stable.
    hooks.Add(StartStage::SystemData, "standard keys");
    hooks.Add(StartStage::Registry, "registry");
    std::vector<std::string> order;
    for (const auto& [stage, name] : hooks) order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"registry", "hardware", "device nodes", "standard keys", "drivers",
                                               "late"}));
}

// The markers in brackets keep three cases apart: no key, a key without the value, and a value
// that is not a terminated string.
std::string Text(HKEY root, const char* path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "(no key)";
    char buffer[64];
    DWORD type = 0, size = sizeof buffer;
    LONG error = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    // Closed before the results are judged, so that no return below leaks the handle.
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) return "(none)";
    // The size is tested before it is used as an index, since an empty value would otherwise read
    // before the buffer. Only a terminated text may be returned as a C string.
    if (type != REG_SZ || size == 0 || buffer[size - 1] != '\0') return "(not a string)";
    return buffer;
}

bool HasKey(HKEY root, const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

TEST(MachineStart, ANewRegistryHasTheStandardKeysOfItsPersonality) {
    constexpr const char* kWindows = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    constexpr const char* kNt = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    struct Case {
        const char* personality;
        const char* product;         // Windows\CurrentVersion on 9x, Windows NT\CurrentVersion on NT
        const char* version_number;  // 9x
        const char* current_version; // NT
        const char* build;           // NT
        const char* default_user;
    } cases[] = {
        {"windows95", "Microsoft Windows 95", "4.00.950", "(no key)", "(no key)", ".Default"},
        {"windows98", "Microsoft Windows 98", "4.10.1998", "(no key)", "(no key)", ".Default"},
        {"nt4", "Microsoft Windows NT", "(none)", "4.0", "1381", ".DEFAULT"},
        {"windows2000", "Microsoft Windows 2000", "(none)", "5.0", "2195", ".DEFAULT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.personality);
        TestMachine machine{{.personality = c.personality}};
        // "windows9" matches windows95 and windows98 but not windows2000, which counts as NT.
        bool nt = std::string(c.personality).find("windows9") == std::string::npos;
        EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, nt ? kNt : kWindows, "ProductName"), c.product);
        // On NT this key exists but lacks the value, hence "(none)"; on 9x it is the whole Windows
        // NT key that is absent, hence "(no key)" in the next two checks.
        EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kWindows, "VersionNumber"), c.version_number);
        EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kNt, "CurrentVersion"), c.current_version);
        EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kNt, "CurrentBuildNumber"), c.build);
        for (const char* path : {"SYSTEM\\CurrentControlSet\\Services", "SYSTEM\\CurrentControlSet\\Control"}) {
            EXPECT_TRUE(HasKey(HKEY_LOCAL_MACHINE, path)) << path;
        }
        EXPECT_TRUE(HasKey(HKEY_CLASSES_ROOT, "CLSID"));
        EXPECT_TRUE(HasKey(HKEY_CURRENT_CONFIG, "Software"));
        EXPECT_TRUE(HasKey(HKEY_USERS, c.default_user));
    }
}

}  // namespace
