// The application object of a program and of a library: start and stop
// order, and the module state an entry point makes current.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mfc_app.h"

namespace {

std::vector<std::string> g_log;
void Log(const char* event) { g_log.push_back(event); }

using DllEntry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
using Text = LPCSTR(WINAPI*)();
using Instance = HINSTANCE(WINAPI*)();
using SetLog = void(WINAPI*)(void (*)(const char*));

// Loads the library as the platform's loader does: its statics, then its
// DllMain with the process attach (and the detach before unloading).
class Library {
public:
    Library() {
        handle_ = ::dlopen(MFC_TEST_APP_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return;
        reinterpret_cast<SetLog>(::dlsym(handle_, "SetLog"))(Log);
        entry_ = reinterpret_cast<DllEntry>(::dlsym(handle_, "DllMain"));
        attached_ = entry_ != nullptr && entry_(instance(), 1, nullptr);
    }
    ~Library() {
        if (attached_) entry_(instance(), 0, nullptr);
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    bool attached() const { return attached_; }
    HINSTANCE instance() const { return reinterpret_cast<HINSTANCE>(0x10000000); }
    template <class F>
    F Get(const char* name) const {
        return reinterpret_cast<F>(::dlsym(handle_, name));
    }

private:
    void* handle_ = nullptr;
    DllEntry entry_ = nullptr;
    bool attached_ = false;
};

class CProgramApp : public CWinApp {
public:
    CProgramApp() : CWinApp("Program") {}
    BOOL InitInstance() override {
        Log("program init");
        library = std::make_unique<Library>();
        return library->attached();
    }
    int ExitInstance() override {
        Log("program exit");
        return CWinApp::ExitInstance();
    }
    std::unique_ptr<Library> library;
};

TEST(Application, AProgramAndALibraryStartAndStopInOrder) {
    g_log.clear();
    {
        CProgramApp app;
        EXPECT_EQ(AfxGetApp(), &app);
        EXPECT_FALSE(AfxGetModuleState()->m_bDLL);
        ASSERT_TRUE(app.InitInstance());
        // An entry point of the library sees the library's application and
        // resources; the program keeps its own.
        EXPECT_STREQ(app.library->Get<Text>("LibraryAppName")(), "Library");
        EXPECT_EQ(app.library->Get<Instance>("LibraryResourceHandle")(), app.library->instance());
        EXPECT_STREQ(app.library->Get<Text>("UnmanagedAppName")(), "Program");
        EXPECT_EQ(AfxGetApp(), &app);
        EXPECT_NE(AfxGetResourceHandle(), app.library->instance());
        app.ExitInstance();
        app.library.reset();  // the process lets the library go after the program's exit step
    }
    EXPECT_EQ(g_log, (std::vector<std::string>{"program init", "library init", "program exit", "library exit"}));
    EXPECT_EQ(AfxGetApp(), nullptr);
}

}  // namespace
