// The DMI service layer across processes: this test is a program of the
// machine that loads the client libraries from the system folder, and the
// provider DMISP (a RunServices program on Windows 98, the service "WIN32SL"
// on NT) answers it from its database in the machine folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "channel.h"
#include "dmi_service.h"
#include "store_damage.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

constexpr char kDisksClass[] = "EventGeneration|DMTF^^Disks|001";

Options LayerOptions(const std::string& dmi, const std::string& personality = "windows98") {
    Options options;
    options.personality = personality;
    options.virtual_clock = true;
    options.overrides = "dmi: " + dmi;
    return options;
}

// Waits until the provider serves (it may start before or after this call).
bool ProviderReady() {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kDmiProviderReadyEvent);
    bool ok = ready != nullptr && WaitForSingleObject(ready, 60000) == WAIT_OBJECT_0;
    if (ready != nullptr) CloseHandle(ready);
    return ok;
}

std::string Tool(const TestMachine& machine, const std::string& args, int* code = nullptr) {
    std::string command = std::string(MACHINE_TOOL) + " --machine " + machine.dir() + " " + args + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = ::pclose(pipe);
    if (code != nullptr) *code = WEXITSTATUS(status);
    return out;
}

template <typename F>
F Bind(HMODULE module, unsigned ordinal) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
}

// WCDMI.DLL bound by ordinal, as the event library binds it.
struct Wcdmi {
    HMODULE module = LoadLibraryA(kWcdmiLibrary);
    PFN_DmiRegister Register = Bind<PFN_DmiRegister>(module, kOrdDmiRegister);
    PFN_DmiUnregister Unregister = Bind<PFN_DmiUnregister>(module, kOrdDmiUnregister);
    PFN_DmiGetVersion GetVersion = Bind<PFN_DmiGetVersion>(module, kOrdDmiGetVersion);
    PFN_DmiListComponentsByClass ListComponents = Bind<PFN_DmiListComponentsByClass>(module, kOrdDmiListComponentsByClass);
    PFN_DmiListGroups ListGroups = Bind<PFN_DmiListGroups>(module, kOrdDmiListGroups);
    PFN_DmiGetRows GetRows = Bind<PFN_DmiGetRows>(module, kOrdDmiGetRows);
    PFN_DmiOriginateEvent Originate = Bind<PFN_DmiOriginateEvent>(module, kOrdDmiOriginateEvent);
    PFN_DmiNewString NewString = Bind<PFN_DmiNewString>(module, kOrdDmiNewString);
    PFN_DmiFreeString FreeString = Bind<PFN_DmiFreeString>(module, kOrdDmiFreeString);
    PFN_DmiNewValueList NewValues = Bind<PFN_DmiNewValueList>(module, kOrdDmiNewValueList);
    PFN_DmiFreeValueList FreeValues = Bind<PFN_DmiFreeValueList>(module, kOrdDmiFreeValueList);
    PFN_DmiFreeGroupList FreeGroups = Bind<PFN_DmiFreeGroupList>(module, kOrdDmiFreeGroupList);
    PFN_DmiFreeComponentList FreeComponents = Bind<PFN_DmiFreeComponentList>(module, kOrdDmiFreeComponentList);
    PFN_DmiFreeFileTypeList FreeFileTypes = Bind<PFN_DmiFreeFileTypeList>(module, kOrdDmiFreeFileTypeList);
    PFN_DmiNewRowRequestList NewRequests = Bind<PFN_DmiNewRowRequestList>(module, kOrdDmiNewRowRequestList);
    PFN_DmiFreeRowRequestList FreeRequests = Bind<PFN_DmiFreeRowRequestList>(module, kOrdDmiFreeRowRequestList);
    PFN_DmiNewRowDataList NewRows = Bind<PFN_DmiNewRowDataList>(module, kOrdDmiNewRowDataList);
    PFN_DmiFreeRowDataList FreeRows = Bind<PFN_DmiFreeRowDataList>(module, kOrdDmiFreeRowDataList);
    PFN_DmiAllocationCount Count = reinterpret_cast<PFN_DmiAllocationCount>(
        reinterpret_cast<void*>(GetProcAddress(module, "DmiAllocationCount")));

    bool ok() const { return module != nullptr && Register != nullptr && FreeRows != nullptr && Count != nullptr; }
    ~Wcdmi() {
        if (module != nullptr) FreeLibrary(module);
    }

    // The id of the first group of `component` whose class is `class_name`, or 0.
    std::uint32_t GroupOfClass(std::uint32_t handle, std::uint32_t component, const std::string& class_name) {
        DmiGroupList* groups = nullptr;
        if (ListGroups(handle, kDmiNext, 0, 0, 0, component, 0, &groups) != kDmiOk) return 0;
        std::uint32_t id = 0;
        for (std::uint32_t i = 0; i < groups->count && id == 0; ++i)
            if (std::string(groups->entries[i].class_name->text) == class_name) id = groups->entries[i].id;
        FreeGroups(groups, 0, nullptr);
        return id;
    }

    // One row read with integer keys.
    std::uint32_t Row(std::uint32_t handle, std::uint32_t component, std::uint32_t group, std::uint32_t mode,
                      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& keys, DmiRowDataList** reply) {
        DmiValueList* key_list = NewValues(static_cast<std::uint32_t>(keys.size()), 0, nullptr);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            key_list->entries[i].attribute = keys[i].first;
            key_list->entries[i].type = kDmiTypeInteger;
            key_list->entries[i].value.integer = keys[i].second;
        }
        DmiRowRequestList* request = NewRequests(1, 0, nullptr);
        request->entries[0] = {component, group, mode, key_list, nullptr};
        std::uint32_t status = GetRows(handle, request, reply);
        FreeRequests(request, 0, nullptr);
        FreeValues(key_list, 0, nullptr);
        return status;
    }
};

// What the event library does for a failure prediction on storage index 3:
// the disks class, its component and groups, the two rows and the event.
void OriginateDiskEvent(Wcdmi& dmi, std::uint32_t handle) {
    DmiString* event_class = dmi.NewString(kDisksClass, 0, nullptr);
    DmiComponentList* components = nullptr;
    ASSERT_EQ(dmi.ListComponents(handle, kDmiFirst, 1, 0, 0, 0, event_class, nullptr, &components), kDmiOk);
    ASSERT_EQ(components->count, 1u);
    std::uint32_t component = components->entries[0].id;
    EXPECT_NE(std::string(components->entries[0].name->text).find("Varnel"), std::string::npos);
    dmi.FreeComponents(components, 0, nullptr);

    std::uint32_t generation = dmi.GroupOfClass(handle, component, kDisksClass);
    ASSERT_NE(generation, 0u);
    DmiRowDataList* generation_row = nullptr;
    std::uint32_t status = dmi.Row(handle, component, generation, kDmiFirst, {{1, 0}}, &generation_row);
    ASSERT_TRUE(status == kDmiOk || status == kDmiMoreData) << status;
    ASSERT_EQ(generation_row->count, 1u);
    ASSERT_GE(generation_row->entries[0].values->count, 5u);
    DmiValueEntry& fifth = generation_row->entries[0].values->entries[4];
    ASSERT_EQ(fifth.attribute, 5u);
    ASSERT_EQ(fifth.type, kDmiTypeDisplayString);
    std::string associated_class = fifth.value.string->text;
    EXPECT_EQ(associated_class, "DMTF|Disks|002");

    std::uint32_t associated = dmi.GroupOfClass(handle, component, associated_class);
    ASSERT_NE(associated, 0u);
    DmiRowDataList* disk_row = nullptr;
    ASSERT_EQ(dmi.Row(handle, component, associated, kDmiUnique, {{1, 3}, {2, 3}}, &disk_row), kDmiOk);
    EXPECT_EQ(disk_row->entries[0].keys->entries[1].value.integer, 3u);

    DmiString* dce = dmi.NewString("dce", 0, nullptr);
    DmiString* transport = dmi.NewString("ncacn_ip_tcp", 0, nullptr);
    DmiString* name = dmi.NewString("PORTABLE", 0, nullptr);
    DmiValueList* source_values = dmi.NewValues(3, 0, nullptr);
    DmiString* texts[] = {dce, transport, name};
    for (std::uint32_t i = 0; i < 3; ++i) {
        source_values->entries[i].attribute = i + 1;
        source_values->entries[i].type = kDmiTypeDisplayString;
        source_values->entries[i].value.string = texts[i];
    }
    DmiRowDataList* rows = dmi.NewRows(3, 0, nullptr);
    rows->entries[0] = generation_row->entries[0];
    rows->entries[1] = disk_row->entries[0];
    rows->entries[2] = {component, associated, nullptr, nullptr, source_values};
    EXPECT_EQ(dmi.Originate(component, nullptr, nullptr, rows), kDmiOk);

    dmi.FreeRows(rows, 0, nullptr);
    dmi.FreeValues(source_values, 0, nullptr);
    for (DmiString* s : texts) dmi.FreeString(s, 0, nullptr);
    dmi.FreeRows(disk_row, 0, nullptr);
    dmi.FreeRows(generation_row, 0, nullptr);
    dmi.FreeString(event_class, 0, nullptr);
}

class DmiLayer : public testing::TestWithParam<const char*> {};

// Both personalities: the provider starts with the machine, an event goes
// in as the event library sends it, and `machine dmi` shows it with its
// three rows; every object the library handed out was released.
TEST_P(DmiLayer, EventReachesTheProvidersLog) {
    TestMachine machine(LayerOptions("{installed: true}", GetParam()));
    ASSERT_TRUE(ProviderReady()) << Tool(machine, "log");
    Wcdmi dmi;
    ASSERT_TRUE(dmi.ok()) << GetLastError();
    std::uint32_t before = dmi.Count();
    std::uint32_t handle = 0;
    ASSERT_EQ(dmi.Register(&handle), kDmiOk);
    EXPECT_NE(handle, 0u);

    DmiString* spec = nullptr;
    DmiString* description = nullptr;
    DmiFileTypeList* types = nullptr;
    ASSERT_EQ(dmi.GetVersion(handle, &spec, &description, &types), kDmiOk);
    EXPECT_EQ(std::string(spec->text, spec->length), "DMI 2.0");
    EXPECT_EQ(dmi.Count(), before + 3);
    dmi.FreeString(spec, 0, nullptr);
    dmi.FreeString(description, 0, nullptr);
    dmi.FreeFileTypes(types, 0, nullptr);

    OriginateDiskEvent(dmi, handle);
    EXPECT_EQ(dmi.Unregister(handle), kDmiOk);
    EXPECT_EQ(dmi.Count(), before) << "objects left unreleased";

    std::string events = Tool(machine, "dmi events");
    EXPECT_NE(events.find("event 1 component 2 language \"en|US|iso8859-1\""), std::string::npos) << events;
    EXPECT_NE(events.find("row 1 component 2 group 21 class \"EventGeneration|DMTF^^Disks|001\" keys {1=0} values "
                          "{1=0 2=0 3=0 4=0 5=\"DMTF|Disks|002\" 6=0 7=0}"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("row 2 component 2 group 3 class \"DMTF|Disks|002\" keys {1=3 2=3} values {1=3 2=3 "
                          "3=\"Fixed disk 3\"}"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("row 3 component 2 group 3 class none keys {} values {1=\"dce\" 2=\"ncacn_ip_tcp\" "
                          "3=\"PORTABLE\"}"),
              std::string::npos)
        << events;
    std::string all = Tool(machine, "dmi");
    EXPECT_NE(all.find("group 20 \"Processor Events\" class \"EventGeneration|DMTF^^Processor|001\" keys 1"),
              std::string::npos)
        << all;
}

INSTANTIATE_TEST_SUITE_P(Personalities, DmiLayer, testing::Values("windows98", "nt4"));

// Every export by its ordinal is the export of its name.
TEST(DmiService, OrdinalsAndNamesAgree) {
    TestMachine machine(LayerOptions("{installed: true, provider: false}"));
    HMODULE module = LoadLibraryA(kWcdmiLibrary);
    ASSERT_NE(module, nullptr) << GetLastError();
    const std::pair<unsigned, const char*> exports[] = {
        {200, "DmiRegister"}, {201, "DmiUnregister"}, {202, "DmiGetVersion"}, {206, "DmiListComponentsByClass"},
        {209, "DmiListGroups"}, {220, "DmiGetRows"}, {251, "DmiSetDefaultNode"}, {262, "DmiOriginateEvent"},
        {332, "DmiNewString"}, {333, "DmiFreeString"}, {358, "DmiNewValueList"}, {359, "DmiFreeValueList"},
        {365, "DmiFreeGroupList"}, {367, "DmiFreeComponentList"}, {375, "DmiFreeFileTypeList"},
        {376, "DmiNewRowRequestList"}, {377, "DmiFreeRowRequestList"}, {378, "DmiNewRowDataList"},
        {379, "DmiFreeRowDataList"}, {380, "DmiNewNodeAddress"}, {381, "DmiFreeNodeAddress"}};
    for (const auto& [ordinal, name] : exports) {
        SCOPED_TRACE(name);
        FARPROC by_name = GetProcAddress(module, name);
        EXPECT_NE(by_name, nullptr);
        EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)), by_name);
    }
    FreeLibrary(module);
}

// Queries that cannot be answered say why, and releases check what they get.
TEST(DmiService, FailuresAnswerTheirStatus) {
    TestMachine machine(LayerOptions("{installed: true}"));
    ASSERT_TRUE(ProviderReady());
    Wcdmi dmi;
    ASSERT_TRUE(dmi.ok());
    std::uint32_t handle = 0;
    ASSERT_EQ(dmi.Register(&handle), kDmiOk);
    std::uint32_t before = dmi.Count();

    DmiGroupList* groups = nullptr;
    EXPECT_EQ(dmi.ListGroups(handle + 100, kDmiFirst, 0, 0, 0, 2, 0, &groups), kDmiIllegalHandle);
    EXPECT_EQ(dmi.ListGroups(handle, kDmiFirst, 0, 0, 0, 99, 0, &groups), kDmiComponentNotFound);
    EXPECT_EQ(dmi.ListGroups(handle, kDmiUnique, 0, 0, 0, 2, 77, &groups), kDmiGroupNotFound);

    DmiString* unknown = dmi.NewString("EventGeneration|Nobody^^Nothing|001", 0, nullptr);
    DmiComponentList* components = nullptr;
    ASSERT_EQ(dmi.ListComponents(handle, kDmiFirst, 1, 0, 0, 0, unknown, nullptr, &components), kDmiOk);
    EXPECT_EQ(components->count, 0u) << "a class no component holds: an empty list";
    dmi.FreeComponents(components, 0, nullptr);
    dmi.FreeString(unknown, 0, nullptr);

    struct Case {
        const char* what;
        std::uint32_t group, mode;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
        std::uint32_t status;
    } cases[] = {
        {"a disk key missing", 3, kDmiUnique, {{1, 3}}, kDmiIllegalKeys},
        {"no event row with that type", 21, kDmiUnique, {{1, 5}}, kDmiRowNotFound},
        {"instrumentation answers a disk not listed", 3, kDmiUnique, {{1, 3}, {2, 999}}, kDmiOk},
        {"and a memory bank -1", 4, kDmiUnique, {{1, 0xFFFFFFFF}}, kDmiOk},
        {"after the last disk", 3, kDmiNext, {{1, 3}, {2, 32}}, kDmiRowNotFound},
        {"no such group", 99, kDmiFirst, {}, kDmiGroupNotFound},
        {"the monitor group has no keys", 7, kDmiUnique, {}, kDmiOk},
        {"a processor row", 2, kDmiUnique, {{1, 5}}, kDmiOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DmiRowDataList* rows = nullptr;
        EXPECT_EQ(dmi.Row(handle, 2, c.group, c.mode, c.keys, &rows), c.status);
        if (rows != nullptr) dmi.FreeRows(rows, 0, nullptr);
    }

    DmiRowDataList* disk = nullptr;
    ASSERT_EQ(dmi.Row(handle, 2, 3, kDmiUnique, {{1, 3}, {2, 40}}, &disk), kDmiOk);
    ASSERT_EQ(disk->entries[0].values->count, 3u);
    EXPECT_EQ(disk->entries[0].values->entries[1].value.integer, 40u);
    EXPECT_STREQ(disk->entries[0].values->entries[2].value.string->text, "Disks 3 40");
    dmi.FreeRows(disk, 0, nullptr);

    // A release of the wrong kind, twice, or of something never handed out.
    DmiString* text = dmi.NewString("x", 0, nullptr);
    std::uint32_t status = 0;
    dmi.FreeValues(reinterpret_cast<DmiValueList*>(text), 0, &status);
    EXPECT_EQ(status, kDmiBadObject);
    dmi.FreeString(text, 0, &status);
    EXPECT_EQ(status, kDmiOk);
    dmi.FreeString(text, 0, &status);
    EXPECT_EQ(status, kDmiBadObject);
    DmiString stranger{0, nullptr};
    dmi.FreeString(&stranger, 0, &status);
    EXPECT_EQ(status, kDmiBadObject);

    DmiRowDataList* rows = dmi.NewRows(1, 0, nullptr);
    rows->entries[0] = {99, 2, nullptr, nullptr, nullptr};
    EXPECT_EQ(dmi.Originate(99, nullptr, nullptr, rows), kDmiComponentNotFound);
    rows->entries[0] = {2, 99, nullptr, nullptr, nullptr};
    EXPECT_EQ(dmi.Originate(2, nullptr, nullptr, rows), kDmiGroupNotFound);
    DmiRowDataList empty{0, nullptr};
    EXPECT_EQ(dmi.Originate(2, nullptr, nullptr, &empty), kDmiBadArgument);
    dmi.FreeRows(rows, 0, nullptr);

    EXPECT_EQ(dmi.Count(), before);
    EXPECT_EQ(dmi.Unregister(handle), kDmiOk);
    EXPECT_EQ(dmi.Unregister(handle), kDmiIllegalHandle);
    EXPECT_EQ(Tool(machine, "dmi events"), "no events originated\n");
}

std::uint32_t Send(const std::vector<std::uint32_t>& words) {
    dmi_wire::Writer w;
    for (std::uint32_t word : words) w.U32(word);
    std::vector<std::uint8_t> reply;
    if (std::uint32_t error = dmi_channel::Call(w, reply)) return error;
    std::uint32_t status = 0xDEAD;
    if (reply.size() >= 4) std::memcpy(&status, reply.data(), 4);
    return status;
}

// Any program of the machine may write to the channel: short, overlong and
// unknown requests are refused, and the provider serves on.
TEST(DmiService, MalformedRequestsAreRefused) {
    TestMachine machine(LayerOptions("{installed: true}"));
    ASSERT_TRUE(ProviderReady());
    const struct {
        const char* what;
        std::vector<std::uint32_t> words;
        std::uint32_t status;
    } cases[] = {
        {"empty", {}, kDmiBadArgument},
        {"unknown operation", {999}, kDmiUnknownCommand},
        {"register with more", {dmi_wire::kRegister, GetCurrentProcessId(), 7}, kDmiBadArgument},
        {"register without its process", {dmi_wire::kRegister}, kDmiBadArgument},
        {"register for a process that does not run", {dmi_wire::kRegister, 7}, kDmiBadArgument},
        {"management register for a process that does not run", {dmi_wire::kMgmtRegister, 7}, kDmiBadArgument},
        {"groups cut short", {dmi_wire::kListGroups, 1, 1}, kDmiBadArgument},
        {"rows claiming a million requests", {dmi_wire::kGetRows, 1, 1000000}, kDmiBadArgument},
        {"an event claiming rows it lacks", {dmi_wire::kOriginate, 2, 0, 0, 0, 0, 5}, kDmiBadArgument},
        {"a text longer than the message", {dmi_wire::kOriginate, 2, 1, 0xFFFFFF}, kDmiBadArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Send(c.words), c.status);
    }
    std::vector<std::uint32_t> values_without_text = {dmi_wire::kListComponents, 1, 1, 0, 0, 0, 0, 0};
    values_without_text.push_back(0);  // the class text's length
    values_without_text.push_back(1);  // one key
    values_without_text.push_back(1);
    values_without_text.push_back(kDmiTypeDisplayString);  // and no text after it
    EXPECT_EQ(Send(values_without_text), kDmiBadArgument);
    Wcdmi dmi;
    std::uint32_t handle = 0;
    EXPECT_EQ(dmi.Register(&handle), kDmiOk) << "the provider still serves";
}

// The busy mode: the first registrations answer 529, then one succeeds; or
// every one does.
TEST(DmiService, BusyProviderAnswers529) {
    {
        TestMachine machine(LayerOptions("{installed: true, busy_registrations: 2}"));
        ASSERT_TRUE(ProviderReady());
        Wcdmi dmi;
        std::uint32_t handle = 0;
        EXPECT_EQ(dmi.Register(&handle), kDmiBusy);
        EXPECT_EQ(dmi.Register(&handle), kDmiBusy);
        EXPECT_EQ(dmi.Register(&handle), kDmiOk);
        EXPECT_EQ(dmi.Unregister(handle), kDmiOk);
    }
    TestMachine machine(LayerOptions("{installed: true, busy: true}"));
    ASSERT_TRUE(ProviderReady());
    Wcdmi dmi;
    std::uint32_t handle = 0;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dmi.Register(&handle), kDmiBusy);
}

PROCESS_INFORMATION StartOnMachine(std::string command) {
    STARTUPINFOA startup{sizeof startup};
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        << GetLastError();
    return info;
}

// A process that ends without unregistering, on its own or killed, leaves
// no registration behind; one that lives keeps its own.
TEST(DmiService, AnEndedProcessesRegistrationsAreDropped) {
    TestMachine machine(LayerOptions("{installed: true}"));
    ASSERT_TRUE(ProviderReady());
    Wcdmi dmi;
    ASSERT_TRUE(dmi.ok());
    std::uint32_t mine = 0;
    ASSERT_EQ(dmi.Register(&mine), kDmiOk);
    std::string helper = machine.InstallBuilt("dmi_register_helper", "REGISTER.EXE");
    ASSERT_EQ(TestMachine::Finish(StartOnMachine(helper + " fill")), 0u);
    DWORD filled = 0, size = sizeof filled;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tests", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegQueryValueExA(key, "Registered", nullptr, nullptr, reinterpret_cast<BYTE*>(&filled), &size);
    RegCloseKey(key);
    EXPECT_EQ(filled, 1023u) << "every registration but the test's";
    std::uint32_t handle = 0;
    EXPECT_EQ(dmi.Register(&handle), kDmiOk) << "the ended helper's registrations are dropped";

    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "registrations held");
    PROCESS_INFORMATION holder = StartOnMachine(helper + " hold \"registrations held\"");
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(dmi.Register(&handle), kDmiBusy) << "a process that lives keeps its registrations";
    TerminateProcess(holder.hProcess, 1);
    TestMachine::Finish(holder);
    CloseHandle(ready);
    EXPECT_EQ(dmi.Register(&handle), kDmiOk) << "a killed process's are dropped";

    DmiString* spec = nullptr;
    DmiString* description = nullptr;
    DmiFileTypeList* types = nullptr;
    ASSERT_EQ(dmi.GetVersion(mine, &spec, &description, &types), kDmiOk) << "the test's own stays";
    dmi.FreeString(spec, 0, nullptr);
    dmi.FreeString(description, 0, nullptr);
    dmi.FreeFileTypes(types, 0, nullptr);
}

// Not installed: the client libraries are not on the machine at all, no
// provider runs and there is no database.
TEST(DmiService, NotInstalledHasNoLibraries) {
    TestMachine machine(LayerOptions("{installed: false}"));
    EXPECT_EQ(LoadLibraryA(kWcdmiLibrary), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA(kDmiApiLibrary), nullptr);
    EXPECT_EQ(Tool(machine, "status").find("DMISP"), std::string::npos);
    int code = 0;
    EXPECT_NE(Tool(machine, "dmi", &code).find("no DMI database"), std::string::npos);
    EXPECT_EQ(code, 1);
}

struct Answer {
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::uint32_t status = 0xFFFFFFFF;
};
Answer* g_answer = nullptr;

void WINAPI Respond(DmiMgmtResponse* response) {
    g_answer->status = response->status;
    SetEvent(g_answer->done);
}

struct Block {
    DmiMgmtCommand command{};
    std::vector<std::uint8_t> confirm;
    Block(std::uint32_t code, std::uint32_t handle, std::uint32_t confirm_length) : confirm(confirm_length) {
        command.level_check = kDmiLevelCheck;
        command.command = code;
        command.length = sizeof command;
        command.management_handle = handle;
        command.command_handle = 1;
        command.confirm_length = confirm_length;
        command.confirm = confirm.empty() ? nullptr : confirm.data();
        command.request_count = 1;
        command.response = Respond;
    }
    std::uint32_t Word(std::size_t at) const {
        std::uint32_t v;
        std::memcpy(&v, confirm.data() + at, 4);
        return v;
    }
    std::string Counted(std::size_t at) const {
        return std::string(reinterpret_cast<const char*>(confirm.data() + at + 4), Word(at));
    }
};

// Sends a block and waits for its answer as the probe does (4000 ms).
std::uint32_t Invoke(PFN_DmiInvoke invoke, Block& block) {
    Answer answer;
    g_answer = &answer;
    std::uint32_t accepted = invoke(&block.command);
    std::uint32_t status = accepted;
    if (accepted == kDmiOk) status = WaitForSingleObject(answer.done, 4000) == WAIT_OBJECT_0 ? answer.status : 0xDEAD;
    CloseHandle(answer.done);
    g_answer = nullptr;
    return status;
}

// DMIAPI32.DLL's command blocks: register, list the components one at a
// time, unregister; a confirm buffer too small and a malformed block.
TEST(DmiService, ManagementCommandBlocks) {
    TestMachine machine(LayerOptions("{installed: true}"));
    ASSERT_TRUE(ProviderReady());
    HMODULE module = LoadLibraryA(kDmiApiLibrary);
    ASSERT_NE(module, nullptr);
    auto invoke = reinterpret_cast<PFN_DmiInvoke>(reinterpret_cast<void*>(GetProcAddress(module, "DmiInvoke")));
    ASSERT_NE(invoke, nullptr);

    Block reg(kDmiCmdRegister, 0, 4000);
    ASSERT_EQ(Invoke(invoke, reg), kDmiOk);
    std::uint32_t handle = reg.Word(8);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(reg.Counted(reg.Word(0)), "DMI 2.0");
    EXPECT_NE(reg.Counted(reg.Word(4)), "");

    Block list(kDmiCmdListComponents, handle, 8000);
    list.command.component = 1;
    ASSERT_EQ(Invoke(invoke, list), kDmiMoreData);
    EXPECT_EQ(list.command.returned_count, 1u);
    EXPECT_EQ(list.command.component, 1u);
    EXPECT_EQ(list.Word(0), 1u);
    list.command.command = kDmiCmdListNextComponents;
    ASSERT_EQ(Invoke(invoke, list), kDmiOk);
    EXPECT_EQ(list.command.returned_count, 1u);
    EXPECT_EQ(list.Word(0), 2u);
    EXPECT_EQ(list.Counted(list.Word(8)), "Varnel Desktop Management");

    Block tiny(kDmiCmdListComponents, handle, 30);
    tiny.command.component = 1;
    EXPECT_EQ(Invoke(invoke, tiny), kDmiBufferTooSmall);
    Block bad(kDmiCmdRegister, 0, 4000);
    bad.command.level_check = 0;
    EXPECT_EQ(Invoke(invoke, bad), kDmiBadArgument) << "refused at once, no answer follows";
    Block unknown(0x777, handle, 4000);
    EXPECT_EQ(Invoke(invoke, unknown), kDmiUnknownCommand);

    Block unreg(kDmiCmdUnregister, handle, 0);
    EXPECT_EQ(Invoke(invoke, unreg), kDmiOk);
    EXPECT_EQ(Invoke(invoke, unreg), kDmiIllegalHandle);
    FreeLibrary(module);
}

// Stops the running provider and waits until it is gone: it gives its
// running mutex up as it ends. Answers a handle of that mutex (null if
// there was no provider or it did not end).
HANDLE StopProvider() {
    HANDLE running = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, dmi_channel::kRunningMutexName);
    if (running == nullptr) return nullptr;
    if (WinExec("C:\\WINDOWS\\SYSTEM\\DMISP.EXE -CLOSE", SW_HIDE) <= 31 ||
        WaitForSingleObject(running, 60000) != WAIT_OBJECT_0) {
        CloseHandle(running);
        return nullptr;
    }
    ReleaseMutex(running);
    return running;
}

// Libraries without a provider (not started, or stopped) answer at once,
// in both libraries; nothing waits for a provider that is gone.
TEST(DmiService, MissingProviderAnswersAtOnce) {
    TestMachine machine(LayerOptions("{installed: true}"));
    ASSERT_TRUE(ProviderReady());
    Wcdmi dmi;
    std::uint32_t handle = 0;
    ASSERT_EQ(dmi.Register(&handle), kDmiOk);
    // The running mutex stays, held here, after its provider ended.
    HANDLE running = StopProvider();
    ASSERT_NE(running, nullptr);
    DWORD start = GetTickCount();
    DmiGroupList* groups = nullptr;
    EXPECT_EQ(dmi.ListGroups(handle, kDmiFirst, 0, 0, 0, 2, 0, &groups), kDmiNoProvider);
    EXPECT_EQ(dmi.Register(&handle), kDmiNoProvider);
    HMODULE api = LoadLibraryA(kDmiApiLibrary);
    auto invoke = reinterpret_cast<PFN_DmiInvoke>(reinterpret_cast<void*>(GetProcAddress(api, "DmiInvoke")));
    Block reg(kDmiCmdRegister, 0, 4000);
    EXPECT_EQ(Invoke(invoke, reg), kDmiNoProvider);
    EXPECT_LT(GetTickCount() - start, 1000u) << "machine milliseconds";
    CloseHandle(running);
    FreeLibrary(api);
}

// A library keeps the provider's objects open between calls, so a call
// costs the wait for its turn, the provider's wake-up and the reply,
// not the opening and closing of four names.
TEST(DmiService, CallsAfterTheFirstKeepTheChannelOpen) {
    TestMachine machine(LayerOptions("{installed: true}"));
    ASSERT_TRUE(ProviderReady());
    Wcdmi dmi;
    std::uint32_t handle = 0;
    ASSERT_EQ(dmi.Register(&handle), kDmiOk);
    double counting = -machine.RequestsOfThisProcess();
    double before = machine.RequestsOfThisProcess();
    counting += before;
    constexpr int kCalls = 5;
    for (int i = 0; i < kCalls; ++i) {
        DmiString* level = nullptr;
        DmiString* description = nullptr;
        DmiFileTypeList* types = nullptr;
        ASSERT_EQ(dmi.GetVersion(handle, &level, &description, &types), kDmiOk);
        dmi.FreeString(level, 0, nullptr);
        dmi.FreeString(description, 0, nullptr);
        dmi.FreeFileTypes(types, 0, nullptr);
    }
    EXPECT_LE(machine.RequestsOfThisProcess() - before - counting, 3.0 * kCalls);
    EXPECT_EQ(dmi.Unregister(handle), kDmiOk);
}

Wcdmi* g_callers_dmi = nullptr;

DWORD WINAPI CallManyTimes(LPVOID failures) {
    for (int i = 0; i < 25; ++i) {
        std::uint32_t handle = 0;
        if (g_callers_dmi->Register(&handle) != kDmiOk || g_callers_dmi->Unregister(handle) != kDmiOk)
            InterlockedIncrement(static_cast<LONG*>(failures));
    }
    return 0;
}

// Threads that call at once each get their answer: one takes the kept
// channel, the others open their own.
TEST(DmiService, ThreadsCallingAtOnceAreEachAnswered) {
    TestMachine machine(LayerOptions("{installed: true}"));
    ASSERT_TRUE(ProviderReady());
    Wcdmi dmi;
    g_callers_dmi = &dmi;
    LONG failures = 0;
    HANDLE threads[4];
    for (HANDLE& thread : threads) {
        thread = CreateThread(nullptr, 0, CallManyTimes, &failures, 0, nullptr);
        ASSERT_NE(thread, nullptr);
    }
    ASSERT_EQ(WaitForMultipleObjects(4, threads, TRUE, 120000), WAIT_OBJECT_0);
    for (HANDLE thread : threads) CloseHandle(thread);
    EXPECT_EQ(failures, 0);
}

// A provider that ended and one started after it: the next call finds the
// new one, whether its library still held the old one's objects or not;
// and with none running, it answers at once.
TEST(DmiService, AProviderStartedAgainServesTheNextCall) {
    TestMachine machine(LayerOptions("{installed: true}"));
    ASSERT_TRUE(ProviderReady());
    Wcdmi dmi;
    std::uint32_t handle = 0;
    ASSERT_EQ(dmi.Register(&handle), kDmiOk);
    for (int round = 0; round < 2; ++round) {
        HANDLE running = StopProvider();
        ASSERT_NE(running, nullptr);
        CloseHandle(running);
        if (round == 1) {
            EXPECT_EQ(dmi.Register(&handle), kDmiNoProvider);
        }
        ASSERT_GT(WinExec("C:\\WINDOWS\\SYSTEM\\DMISP.EXE", SW_HIDE), 31u);
        ASSERT_TRUE(ProviderReady());
        EXPECT_EQ(dmi.Register(&handle), kDmiOk) << "round " << round;
    }
}

HANDLE g_taken = nullptr;
dmi_channel::Server* g_abandoned = nullptr;  // open until the test ends

// A provider's thread that takes one request and ends without answering,
// the channel's objects left open and its running mutex still owned.
DWORD WINAPI TakeOneRequestAndEnd(LPVOID) {
    g_abandoned = new dmi_channel::Server;
    HANDLE request = OpenEventA(SYNCHRONIZE, FALSE, dmi_channel::kRequestEventName);
    WaitForSingleObject(request, INFINITE);
    CloseHandle(request);
    SetEvent(g_taken);
    return 0;
}

// A provider that ends while it holds a request: the caller hears
// kDmiProviderGone as soon as its running mutex is abandoned.
TEST(DmiService, ProviderEndingMidRequest) {
    TestMachine machine(LayerOptions("{installed: true, provider: false}"));
    Wcdmi dmi;
    ASSERT_TRUE(dmi.ok());
    g_taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE provider = CreateThread(nullptr, 0, TakeOneRequestAndEnd, nullptr, 0, nullptr);
    ASSERT_NE(provider, nullptr);
    ASSERT_TRUE(ProviderReady());
    DWORD start = GetTickCount();
    std::uint32_t handle = 0;
    EXPECT_EQ(dmi.Register(&handle), kDmiProviderGone);
    EXPECT_EQ(WaitForSingleObject(g_taken, 0), WAIT_OBJECT_0) << "the request reached the provider";
    EXPECT_LT(GetTickCount() - start, 1000u) << "machine milliseconds";
    WaitForSingleObject(provider, INFINITE);
    CloseHandle(provider);
    CloseHandle(g_taken);
    delete g_abandoned;
}

// The database and its log of events survive a restart of the machine; the
// seed is not made twice.
TEST(DmiService, DatabaseSurvivesRestart) {
    TestMachine machine(LayerOptions("{installed: true}", "nt4"));
    ASSERT_TRUE(ProviderReady());
    {
        Wcdmi dmi;
        std::uint32_t handle = 0;
        ASSERT_EQ(dmi.Register(&handle), kDmiOk);
        OriginateDiskEvent(dmi, handle);
        dmi.Unregister(handle);
    }
    std::string components = Tool(machine, "dmi components");
    std::string events = Tool(machine, "dmi events");
    ASSERT_NE(events.find("event 1 "), std::string::npos) << events;
    machine.Restart();
    ASSERT_TRUE(ProviderReady());
    EXPECT_EQ(Tool(machine, "dmi components"), components);
    EXPECT_EQ(Tool(machine, "dmi events"), events);
    Wcdmi dmi;
    std::uint32_t handle = 0;
    ASSERT_EQ(dmi.Register(&handle), kDmiOk);
    OriginateDiskEvent(dmi, handle);
    EXPECT_NE(Tool(machine, "dmi events").find("event 2 "), std::string::npos);
}

// The database damaged while the machine was stopped: `machine dmi` meets
// the damage and fails; at its next start the provider puts the database
// aside, says so in the log, and serves a new one.
TEST(DmiService, ADamagedDatabaseIsPutAsideAndANewOneServes) {
    for (const store_damage::Damage& damage : store_damage::kDamages) {
        SCOPED_TRACE(damage.what);
        TestMachine machine(LayerOptions("{installed: true}", "nt4"));
        ASSERT_TRUE(ProviderReady());
        {
            Wcdmi dmi;
            std::uint32_t handle = 0;
            ASSERT_EQ(dmi.Register(&handle), kDmiOk);
            for (int i = 0; i < 10; ++i) OriginateDiskEvent(dmi, handle);
            dmi.Unregister(handle);
        }
        machine.Restart();  // the provider stops and closes the database whole
        std::string path = machine.dir() + "/dmisp.db";
        damage.apply(path);
        int code = 0;
        std::string listed = Tool(machine, "dmi", &code);
        EXPECT_EQ(code, 1) << listed;
        EXPECT_NE(listed.find("cannot be read whole ("), std::string::npos) << listed;
        EXPECT_NE(listed.find("the listing is incomplete"), std::string::npos) << listed;

        GetTickCount();  // the machine starts again
        ASSERT_TRUE(ProviderReady());
        EXPECT_EQ(Tool(machine, "dmi events", &code), "no events originated\n");
        EXPECT_EQ(code, 0);
        EXPECT_NE(Tool(machine, "dmi components").find("component 2 \"Varnel Desktop Management\""), std::string::npos);
        std::ifstream file(machine.dir() + "/machine.log");
        std::string log((std::istreambuf_iterator<char>(file)), {});
        EXPECT_NE(log.find("DMISP: the component database is damaged ("), std::string::npos) << log;
        EXPECT_NE(log.find("put aside as dmisp.db.damaged-1, a new one started"), std::string::npos) << log;
        EXPECT_TRUE(std::filesystem::exists(path + ".damaged-1"));
    }
}

// A page of the open database overwritten: once the provider reads it
// again (here after another connection wrote to the database), a request
// whose reads meet the damage answers 536, not a short answer.
TEST(DmiService, ARequestThatMeetsDamageAnswers536) {
    TestMachine machine(LayerOptions("{installed: true}", "nt4"));
    ASSERT_TRUE(ProviderReady());
    machine.Restart();  // the seed now in the database's file, not its log
    GetTickCount();
    ASSERT_TRUE(ProviderReady());
    Wcdmi dmi;
    std::uint32_t handle = 0;
    ASSERT_EQ(dmi.Register(&handle), kDmiOk);
    std::string path = machine.dir() + "/dmisp.db";
    // The last page: the seed's rows, written last (the middle one may be an empty table's).
    store_damage::Overwrite(path, std::filesystem::file_size(path) - store_damage::kPage, store_damage::kPage, '\xA5');
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    EXPECT_EQ(sqlite3_exec(other, "CREATE TABLE touched(x)", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
    // Every stored row, read one at a time.
    std::uint32_t failed = 0;
    for (std::uint32_t group : {1, 2, 3, 4, 5, 6, 7, 8, 9, 20, 21, 22, 23, 24, 25, 26, 27}) {
        DmiRowDataList* rows = nullptr;
        std::uint32_t status = dmi.Row(handle, 2, group, kDmiFirst, {}, &rows);
        if (rows != nullptr) dmi.FreeRows(rows, 0, nullptr);
        if (status == kDmiStoreFailed) ++failed;
        else EXPECT_TRUE(status == kDmiOk || status == kDmiMoreData) << group << ": " << status;
    }
    EXPECT_GT(failed, 0u) << "some group's rows lie on the damaged page";
    EXPECT_EQ(dmi.Register(&handle), kDmiOk) << "the provider serves on";
}

}  // namespace
