// The entry of a program built on the class library: its application
// object runs with the command line after the program's name and the show
// state its starter asked for.
#include <cstdlib>

#include "mfc_app.h"

int main() {
    LPSTR line = ::GetCommandLineA();
    if (line == nullptr) line = const_cast<LPSTR>("");
    if (*line == '"') {
        ++line;
        while (*line != '\0' && *line != '"') ++line;
        if (*line == '"') ++line;
    } else {
        while (*line != '\0' && *line != ' ' && *line != '\t') ++line;
    }
    while (*line == ' ' || *line == '\t') ++line;
    const char* show = std::getenv("MACHINE_SHOW_WINDOW");
    int cmd_show = show != nullptr ? std::atoi(show) : SW_SHOWNORMAL;
    return AfxWinMain(AfxGetAppModuleState()->m_hCurrentInstanceHandle, nullptr, line, cmd_show);
}
