// Classes registered under HKEY_CLASSES_ROOT\CLSID: what CoCreateInstance
// answers for each kind of registration, and the apartment an object of
// the machine's Alert on LAN agent (an in-process server of the apartment
// model) belongs to.
#include <comdiag.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "aolagent.h"
#include "balanced.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Runs CoCreateInstance against registrations set up in a test machine's registry, then exercises
// the agent object it yields. One test rewrites the key of a made-up class for each case and
// checks the error; the others create the agent and test its interfaces, its thread rule and its
// vtable slots. Each test enters an apartment after building its machine, and releases its objects
// before leaving the apartment. The Balanced fixture compares object, string and array counts
// afterwards, so a missed release fails the test too.
constexpr CLSID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// The text form of kOther, and the two must stay equal: the lookup goes by this key. The first two
// bytes of the last array make the fourth group, 4444, and the other six the fifth.
constexpr char kOtherKey[] = "CLSID\\{11111111-2222-3333-4444-555555555555}";

// The assertion in here ends this helper alone; the calling test goes on and then fails on its own
// expectation.
void Register(const std::string& server, const std::string& path) {
    HKEY key = nullptr;
    std::string name = std::string(kOtherKey) + "\\" + server;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A null value name writes the key's default value, where the server path is looked up. The
    // size includes the terminating zero.
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()), path.size() + 1);
    RegCloseKey(key);
}

using ComClasses = Balanced;

// Each row is one registration of the same class with the answer it must give, so a failure in one
// row does not stop the rest.
TEST_F(ComClasses, EachRegistrationAnswersAsTheServerItNames) {
    const std::string agent = "C:\\Program Files\\Alert on LAN\\AOLAGENT.DLL";
    struct Row {
        const char* name;
        const char* server;  // null: not registered
        std::string path;
        DWORD context;
        HRESULT expected;
    } rows[] = {
        {"not registered", nullptr, "", CLSCTX_ALL, REGDB_E_CLASSNOTREG},
        {"a module that does not serve the class", "InprocServer32", agent, CLSCTX_INPROC_SERVER,
         CLASS_E_CLASSNOTAVAILABLE},
        {"in-process, asked only for a local server", "InprocServer32", agent, CLSCTX_LOCAL_SERVER,
         REGDB_E_CLASSNOTREG},
        {"a missing module", "InprocServer32", "C:\\NOWHERE\\GONE.DLL", CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
        {"a module without the entry", "InprocServer32", "C:\\TESTS\\VRNCI.DLL", CLSCTX_INPROC_SERVER,
         CO_E_ERRORINDLL},
        {"a local server", "LocalServer32", "C:\\WINDOWS\\NOTEPAD.EXE", 7, CO_E_SERVER_EXEC_FAILURE},
    };
    TestMachine machine{Options{.virtual_clock = true, .aol_agent = true}};
    // The row that expects CO_E_ERRORINDLL needs a module that loads but lacks the entry; without
    // the file the answer would be that of the missing module.
    machine.InstallBuilt("VRNCI.DLL", "VRNCI.DLL");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both server keys are removed first, so a row does not see the registration left by the
        // one before. On the first round there is nothing to delete, and the result is ignored.
        RegDeleteKeyA(HKEY_CLASSES_ROOT, (std::string(kOtherKey) + "\\InprocServer32").c_str());
        RegDeleteKeyA(HKEY_CLASSES_ROOT, (std::string(kOtherKey) + "\\LocalServer32").c_str());
        if (row.server != nullptr) Register(row.server, row.path);
        // Starts as a non-null marker, so the null check below proves that a failed creation
        // clears the caller's pointer.
        IUnknown* object = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(CoCreateInstance(kOther, nullptr, row.context, IID_IUnknown, reinterpret_cast<void**>(&object)),
                  row.expected);
        EXPECT_EQ(object, nullptr);
    }
    CoUninitialize();
}

// Runs once with the agent and once without, on a fresh machine each time, so that the
// registration alone explains the different answers.
TEST_F(ComClasses, TheAgentIsMadeFromItsRegistrationOnlyWhereItIsInstalled) {
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed);
        TestMachine machine{Options{.virtual_clock = true, .aol_agent = installed}};
        IAOLConfig* agent = nullptr;
        // Asked before CoInitialize on purpose: the missing apartment is reported whether or not
        // the class is registered.
        EXPECT_EQ(CoCreateInstance(CLSID_AOLAgent, nullptr, 7, IID_IAOLConfig, reinterpret_cast<void**>(&agent)),
                  CO_E_NOTINITIALIZED);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoCreateInstance(CLSID_AOLAgent, nullptr, 7, IID_IAOLConfig, reinterpret_cast<void**>(&agent)),
                  installed ? S_OK : REGDB_E_CLASSNOTREG);
        if (agent != nullptr) {
            // The same object answers the other two interfaces, and no other.
            IAOLEvents* events = nullptr;
            IAOLClientControl* control = nullptr;
            IUnknown* none = nullptr;
            EXPECT_EQ(agent->QueryInterface(IID_IAOLEvents, reinterpret_cast<void**>(&events)), S_OK);
            EXPECT_EQ(agent->QueryInterface(IID_IAOLClientControl, reinterpret_cast<void**>(&control)), S_OK);
            EXPECT_EQ(agent->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
            // COM identity: asking different interfaces of one object for IUnknown must give the
            // same pointer, even though the interface pointers themselves may differ.
            IUnknown* a = nullptr;
            IUnknown* b = nullptr;
            events->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
            control->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
            EXPECT_EQ(a, b);
            a->Release();
            b->Release();
            events->Release();
            control->Release();
            // A non-null outer object asks for aggregation, which the agent must refuse. Nothing
            // is returned, so there is nothing to release.
            IAOLConfig* aggregated = nullptr;
            EXPECT_EQ(CoCreateInstance(CLSID_AOLAgent, agent, 7, IID_IAOLConfig,
                                       reinterpret_cast<void**>(&aggregated)),
                      CLASS_E_NOAGGREGATION);
            agent->Release();
        }
        CoUninitialize();
    }
}

TEST_F(ComClasses, AnAgentObjectAnswersOnlyInTheApartmentThatMadeIt) {
    TestMachine machine{Options{.virtual_clock = true, .aol_agent = true}};
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IAOLConfig* agent = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_AOLAgent, nullptr, 7, IID_IAOLConfig, reinterpret_cast<void**>(&agent)), S_OK);
    // Starts at 99 so that the 0 expected below shows the call really wrote it.
    DWORD error = 99;
    ASSERT_EQ(agent->Initialize(&error), S_OK);
    EXPECT_EQ(error, 0u);
    DWORD status = 0;
    EXPECT_EQ(agent->GetGlobalEnableStatus(&status, &error), S_OK);
    EXPECT_EQ(status, 1u);
    // Preset to S_OK, which none of the three should end as, so a call that was skipped would show
    // up as a failure.
    HRESULT without_com = S_OK, other_apartment = S_OK, multithreaded = S_OK;
    // One second thread tries the main thread's pointer in three states: without COM, in an
    // apartment of its own, and in the multithreaded apartment. The raw pointer is passed without
    // marshaling, which is what the object has to detect. Results are kept in locals and checked
    // after the join.
    std::thread([&] {
        without_com = agent->GetGlobalEnableStatus(&status, &error);
        CoInitialize(nullptr);
        other_apartment = agent->GetGlobalEnableStatus(&status, &error);
        CoUninitialize();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        multithreaded = agent->GetGlobalEnableStatus(&status, &error);
        CoUninitialize();
    }).join();
    EXPECT_EQ(without_com, CO_E_NOTINITIALIZED);
    EXPECT_EQ(other_apartment, RPC_E_WRONG_THREAD);
    EXPECT_EQ(multithreaded, RPC_E_WRONG_THREAD);
    // The refused calls must not have harmed the object: its own apartment still gets an answer.
    EXPECT_EQ(agent->GetGlobalEnableStatus(&status, &error), S_OK);
    agent->Release();
    CoUninitialize();
}

TEST_F(ComClasses, TheAgentsMethodsSitInTheirSlots) {
    // Called by slot number, as a caller that knows only the slots does, on
    // the default machine's agent state.
    TestMachine machine{Options{.virtual_clock = true, .aol_agent = true}};
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IAOLConfig* agent = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_AOLAgent, nullptr, 7, IID_IAOLConfig, reinterpret_cast<void**>(&agent)), S_OK);
    // An object's first word points to its table of methods. Slots 0 to 2 are IUnknown's, so the
    // interface's own methods begin at 3.
    void** slots = *reinterpret_cast<void***>(agent);
    // The outputs are reused from call to call, so each expectation must directly follow the call
    // that sets it.
    DWORD error = 99, a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    using Out1 = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD*);
    using Out2 = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD*, DWORD*);
    using In1Out3 = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD, DWORD*, DWORD*, DWORD*);
    using In1Out2 = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD, DWORD*, DWORD*);
    using Out5 = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*);
    using Out7 = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*);
    using Text = HRESULT(STDMETHODCALLTYPE*)(void*, BSTR*, DWORD*, DWORD*);
    // The object goes in as the explicit first argument, which a C++ call would pass as this. The
    // cast must match the method's parameters exactly, because a stdcall callee removes its own
    // arguments from the stack.
    EXPECT_EQ(reinterpret_cast<Out1>(slots[7])(agent, &error), S_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(reinterpret_cast<In1Out3>(slots[11])(agent, 4, &a, &b, &error), S_OK);
    EXPECT_EQ(a, 0u) << "event 4 is off";
    EXPECT_EQ(reinterpret_cast<In1Out2>(slots[16])(agent, 1, &a, &error), S_OK);
    EXPECT_EQ(a, 1u) << "capability 1 is on";
    // The second output is the one checked, so a shifted slot or swapped outputs would miss the
    // 60.
    EXPECT_EQ(reinterpret_cast<Out5>(slots[18])(agent, &a, &b, &c, &d, &error), S_OK);
    EXPECT_EQ(b, 60u);
    // Here the third of six values is checked, ahead of the error that comes last.
    EXPECT_EQ(reinterpret_cast<Out7>(slots[22])(agent, &a, &b, &c, &d, &e, &f, &error), S_OK);
    EXPECT_EQ(c, 5u);
    EXPECT_EQ(reinterpret_cast<Out5>(slots[24])(agent, &a, &b, &c, &d, &error), S_OK);
    EXPECT_EQ(b, 30u);
    BSTR address = nullptr;
    EXPECT_EQ(reinterpret_cast<Text>(slots[26])(agent, &address, &a, &error), S_OK);
    EXPECT_EQ(a, 162u);
    // The string belongs to the caller; left alone, it would show up in the fixture's string
    // count.
    SysFreeString(address);
    EXPECT_EQ(reinterpret_cast<Out2>(slots[28])(agent, &a, &error), S_OK);
    EXPECT_EQ(a, 1u);
    using None = HRESULT(STDMETHODCALLTYPE*)(void*);
    // Called with the object alone, so these slots must take no further parameters. The slot
    // number is printed on failure to tell which one answered.
    for (int unused : {3, 6, 12, 15, 17, 19, 21, 23, 25, 27})
        EXPECT_EQ(reinterpret_cast<None>(slots[unused])(agent), E_NOTIMPL) << unused;
    IAOLEvents* events = nullptr;
    ASSERT_EQ(agent->QueryInterface(IID_IAOLEvents, reinterpret_cast<void**>(&events)), S_OK);
    using EventsInit = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD, DWORD, DWORD*);
    error = 99;
    // Slots are read from the events pointer itself, since each interface has its own table: slot
    // 7 here is not the agent's slot 7 used above.
    EXPECT_EQ(reinterpret_cast<EventsInit>((*reinterpret_cast<void***>(events))[7])(events, 0xFFFF, 0xFFFF, &error),
              S_OK);
    EXPECT_EQ(error, 0u);
    events->Release();
    agent->Release();
    CoUninitialize();
}

}  // namespace
