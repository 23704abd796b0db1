// The web browser of a machine whose description installs one: its program
// on the C: drive and the association that opens .htm files with it.
// Without it the machine has neither, as a system without a browser.
#include "description.h"
#include "server.h"
#include "services.h"

namespace server {

namespace {

constexpr char kBrowser[] = "C:\\Program Files\\Web Browser\\BROWSER.EXE";

bool InstallBrowser(Server& s, std::string&) {
    // After every family (the registry too) has started.
    s.clock().Add(s.clock().Now(), [&s] {
        if (!s.config().description || !s.config().description->browser) return;
        PlaceBuiltModule("BROWSER.EXE", kBrowser);
        MachineDefaultText("SOFTWARE\\Classes\\.htm", "", "htmlfile");
        MachineDefaultText("SOFTWARE\\Classes\\htmlfile\\shell\\open\\command", "",
                           std::string("\"") + kBrowser + "\" \"%1\"");
    });
    return true;
}

[[maybe_unused]] const bool kHooked = (Server::AddStartHook(InstallBrowser), true);

}  // namespace

}  // namespace server
