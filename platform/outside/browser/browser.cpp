// BROWSER.EXE, the machine's web browser (a stand-in of our own): it shows
// nothing, it tells the machine log what it was asked to open and ends.
#include <windows.h>

#include <string>

int main() {
    std::string line = std::string("browser opens: ") + GetCommandLineA();
    OutputDebugStringA(line.c_str());
    return 0;
}
