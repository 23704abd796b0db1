// The machine's printer: the print dialog, its device context and the PDF
// each document becomes; a machine without a printer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// A failing stat for whatever reason counts as absent, so this says whether the file can be seen,
// not why it can't.
bool Exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The text pdftotext reads from a PDF (pages end with a form feed).
std::string PdfText(const std::string& path) {
    // The single quotes keep the shell from splitting the path, and the lone dash sends the text
    // to standard output. With 2>&1 a complaint from pdftotext comes back as text too, so a failed
    // expectation that prints the text also prints the reason.
    std::string command = std::string(PDFTOTEXT) + " -layout '" + path + "' - 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Zeroing the rest matters: PrintDlgA reads hDevMode and hDevNames as input, and PD_RETURNDEFAULT
// demands that both are null on entry.
PRINTDLGA Dialog(DWORD flags) {
    PRINTDLGA pd{};
    pd.lStructSize = sizeof pd;
    pd.Flags = flags;
    return pd;
}

// DEVNAMES holds offsets from its own start rather than pointers, and in the ANSI form a character
// is a byte, so the offset adds to a char pointer. The name is copied into a string before the
// unlock, after which the pointer must not be used.
std::string DeviceName(HGLOBAL names) {
    auto* dn = static_cast<const DEVNAMES*>(GlobalLock(names));
    std::string device = reinterpret_cast<const char*>(dn) + dn->wDeviceOffset;
    GlobalUnlock(names);
    return device;
}

// The caller of PrintDlgA owns the device context and both memory blocks. A dialog without
// PD_RETURNDC leaves hDC null, hence the check; GlobalFree takes null as it is.
void FreeDialog(PRINTDLGA& pd) {
    if (pd.hDC != nullptr) DeleteDC(pd.hDC);
    GlobalFree(pd.hDevMode);
    GlobalFree(pd.hDevNames);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own machine and
// document numbers begin again at 1.
class Printer : public ::testing::Test {
protected:
    TestMachine machine;
    // The number is padded to four digits: Document(1) is printer/0001.pdf under the machine's
    // directory.
    std::string Document(int n) {
        char name[32];
        std::snprintf(name, sizeof name, "/printer/%04d.pdf", n);
        return machine.dir() + name;
    }
};

TEST_F(Printer, TheDefaultPrinterIsFoundWithoutADialog) {
    PRINTDLGA pd = Dialog(PD_RETURNDEFAULT | PD_NOSELECTION | PD_NOPAGENUMS | PD_HIDEPRINTTOFILE);
    ASSERT_TRUE(PrintDlgA(&pd));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    ASSERT_NE(pd.hDevNames, nullptr);
    EXPECT_EQ(DeviceName(pd.hDevNames), "Letter Printer");
    auto* dm = static_cast<const DEVMODEA*>(GlobalLock(pd.hDevMode));
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->dmPaperSize, DMPAPER_LETTER);
    EXPECT_EQ(dm->dmPrintQuality, 600);
    GlobalUnlock(pd.hDevMode);
    // PD_RETURNDEFAULT alone asks for the two memory blocks; a device context comes only with
    // PD_RETURNDC.
    EXPECT_EQ(pd.hDC, nullptr);
    FreeDialog(pd);

    // Asking for the default with device data in hand is the caller's fault.
    PRINTDLGA again = Dialog(PD_RETURNDEFAULT);
    again.hDevMode = GlobalAlloc(GHND, sizeof(DEVMODEA));
    EXPECT_FALSE(PrintDlgA(&again));
    EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(PDERR_RETDEFFAILURE));
    GlobalFree(again.hDevMode);
    PRINTDLGA wrong = Dialog(PD_RETURNDEFAULT);
    // Any size but the one Dialog filled in is refused before the flags matter, and the error
    // tells this case from the one above.
    wrong.lStructSize = 60;
    EXPECT_FALSE(PrintDlgA(&wrong));
    EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(CDERR_STRUCTSIZE));
}

TEST_F(Printer, ItsDeviceIsLetterPaperAt600Dpi) {
    PRINTDLGA pd = Dialog(PD_RETURNDC | PD_NOSELECTION | PD_NOPAGENUMS | PD_HIDEPRINTTOFILE | PD_USEDEVMODECOPIES);
    ASSERT_TRUE(PrintDlgA(&pd));
    ASSERT_NE(pd.hDC, nullptr);
    // Letter paper is 8.5 by 11 inches, so 600 dots per inch give 5100 by 6600. The unprintable
    // edge is 150 dots, a quarter inch, on each side: 5100 - 2 * 150 = 4800 across and 6600 - 2 *
    // 150 = 6300 down.
    struct Cap {
        int index, value;
    } caps[] = {{LOGPIXELSX, 600},      {LOGPIXELSY, 600},      {PHYSICALWIDTH, 5100}, {PHYSICALHEIGHT, 6600},
                {PHYSICALOFFSETX, 150}, {PHYSICALOFFSETY, 150}, {HORZRES, 4800},       {VERTRES, 6300},
                {TECHNOLOGY, DT_RASPRINTER}};
    for (const Cap& c : caps) EXPECT_EQ(GetDeviceCaps(pd.hDC, c.index), c.value) << c.index;
    FreeDialog(pd);
    // The same printer by name; any other name is no printer of this machine.
    HDC dc = CreateDCA("WINSPOOL", "letter printer", nullptr, nullptr);
    // The name was given in lower case, so the lookup must ignore case.
    EXPECT_NE(dc, nullptr);
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_EQ(CreateDCA("WINSPOOL", "Another Printer", nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
}

TEST_F(Printer, EachDocumentBecomesANumberedPdfWithItsPages) {
    HDC dc = CreateDCA(nullptr, "Letter Printer", nullptr, nullptr);
    ASSERT_NE(dc, nullptr);
    DOCINFOA doc{sizeof doc, "", nullptr, nullptr, 0};
    EXPECT_EQ(StartPage(dc), SP_ERROR);  // no document yet
    ASSERT_GT(StartDocA(dc, &doc), 0);
    // A device context holds one document at a time; the refused second start leaves the first one
    // open, as the pages below show.
    EXPECT_EQ(StartDocA(dc, &doc), SP_ERROR);
    // One-inch margins, as a program computes them from the device.
    int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    // Drawing coordinates start at the corner of the printable area, not of the sheet, so the
    // physical offset comes off every edge. Left and top are 600 - 150 = 450, right is 5100 - 600
    // - 150 = 4350 and bottom 6600 - 600 - 150 = 5850.
    RECT r{dpi - GetDeviceCaps(dc, PHYSICALOFFSETX), dpi - GetDeviceCaps(dc, PHYSICALOFFSETY),
           GetDeviceCaps(dc, PHYSICALWIDTH) - dpi - GetDeviceCaps(dc, PHYSICALOFFSETX),
           GetDeviceCaps(dc, PHYSICALHEIGHT) - dpi - GetDeviceCaps(dc, PHYSICALOFFSETY)};
    ASSERT_GT(StartPage(dc), 0);
    // A length of -1 means the text ends at its zero. The result is the height drawn, so anything
    // above 0 is success.
    EXPECT_GT(DrawTextA(dc, "Drive failure predicted\n\nBack up the drive\tnow.", -1, &r,
                        DT_WORDBREAK | DT_EXPANDTABS),
              0);
    EXPECT_EQ(StartPage(dc), SP_ERROR);  // a page is open
    ASSERT_GT(EndPage(dc), 0);
    ASSERT_GT(StartPage(dc), 0);
    EXPECT_TRUE(TextOutA(dc, 450, 450, "Second page", 11));
    ASSERT_GT(EndPage(dc), 0);
    EXPECT_FALSE(Exists(Document(1))) << "only a finished document is there to read";
    ASSERT_GT(EndDoc(dc), 0);

    std::string text = PdfText(Document(1));
    std::size_t first = text.find("Drive failure predicted");
    // The first form feed marks the end of page one, so positions before and after it tell which
    // page a text landed on.
    std::size_t feed = text.find('\f');
    std::size_t second = text.find("Second page");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("Back up the drive"), std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, feed);
    // If there were no form feed at all, feed would be npos and this comparison would fail, so the
    // pair also proves that there are two pages.
    EXPECT_GT(second, feed);

    // The next document takes the next number; an aborted one leaves nothing.
    ASSERT_GT(StartDocA(dc, &doc), 0);
    ASSERT_GT(StartPage(dc), 0);
    EXPECT_GT(AbortDoc(dc), 0);
    // The abort has already closed the document, so there is none left to end.
    EXPECT_EQ(EndDoc(dc), SP_ERROR);
    ASSERT_GT(StartDocA(dc, &doc), 0);
    ASSERT_GT(StartPage(dc), 0);
    TextOutA(dc, 0, 0, "Third", 5);
    ASSERT_GT(EndPage(dc), 0);
    ASSERT_GT(EndDoc(dc), 0);
    EXPECT_NE(PdfText(Document(2)).find("Third"), std::string::npos);
    // The aborted document gave its number back: "Third" is number 2, not 3.
    EXPECT_FALSE(Exists(Document(3)));
    // A DC deleted in the middle of a document prints nothing.
    ASSERT_GT(StartDocA(dc, &doc), 0);
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_FALSE(Exists(Document(3)));
}

// A full printer folder, as this process meets it: no file it writes may
// grow past a few kilobytes (the machine's server is another process).
class FullFolder {
public:
    // Only the soft limit is lowered, since a process may raise that again up to the hard one
    // without privilege. SIGXFSZ is ignored first because its default action would kill the test;
    // ignored, the oversized write fails with an error that the printing code can report.
    explicit FullFolder(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes back before the signal handler, so there is no moment when a tight limit
    // meets the default, deadly action.
    ~FullFolder() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(Printer, ADocumentThatCannotBeWrittenWholeFailsAndLeavesNothing) {
    HDC dc = CreateDCA(nullptr, "Letter Printer", nullptr, nullptr);
    ASSERT_NE(dc, nullptr);
    DOCINFOA doc{sizeof doc, "", nullptr, nullptr, 0};
    {
        // The inner scope ends the limit before the folder is examined and before the next
        // document is printed.
        FullFolder full(4096);
        ASSERT_GT(StartDocA(dc, &doc), 0);
        ASSERT_GT(StartPage(dc), 0);
        RECT r{600, 600, 4200, 6000};
        std::string text;
        // The sentence has 23 characters, so 400 of them make 9200, more than twice the 4096 bytes
        // a file may hold.
        for (int i = 0; i < 400; ++i) text += "Back up the drive now. ";
        // The results of drawing and of EndPage are left open here; the test ties the failure to
        // EndDoc, where the document would become final.
        DrawTextA(dc, text.c_str(), -1, &r, DT_WORDBREAK);
        EndPage(dc);
        EXPECT_EQ(EndDoc(dc), SP_ERROR);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    }
    EXPECT_FALSE(Exists(Document(1))) << "no truncated document";
    EXPECT_TRUE(std::filesystem::is_empty(machine.dir() + "/printer")) << "nor its part";
    // With room again the next document prints.
    ASSERT_GT(StartDocA(dc, &doc), 0);
    ASSERT_GT(StartPage(dc), 0);
    TextOutA(dc, 0, 0, "Room again", 10);
    ASSERT_GT(EndPage(dc), 0);
    ASSERT_GT(EndDoc(dc), 0);
    // The failed document used up no number, so this one is number 1.
    EXPECT_NE(PdfText(Document(1)).find("Room again"), std::string::npos);
    DeleteDC(dc);
}

TEST(GlobalMemory, OnlyLiveBlocksAreLockedOrFreed) {
    // GHND asks for a movable, zeroed block. Movable blocks carry a lock count, which the calls
    // below take to 2 and back to 0.
    HGLOBAL block = GlobalAlloc(GHND, 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), 16u);
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[15], 0) << "zeroed";
    EXPECT_EQ(GlobalLock(block), bytes);
    EXPECT_TRUE(GlobalUnlock(block)) << "still locked once";
    // FALSE has two meanings, told apart by the last error: NO_ERROR when the count has just
    // reached 0, ERROR_NOT_LOCKED when it was already there.
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
    // GlobalFree returns null on success and the handle itself on failure, the reverse of most
    // calls.
    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_EQ(GlobalFree(block), block) << "a freed block is no longer one";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_EQ(GlobalSize(block), 0u);
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
}

TEST(NoPrinter, ThePrintDialogFailsAsWithoutADefaultPrinter) {
    TestMachine machine({.overrides = "printer: false\n"});
    // Asking for defaults and asking for a device context must fail alike, and leave no handles
    // that the caller would have to free.
    for (DWORD flags : {DWORD{PD_RETURNDEFAULT}, DWORD{PD_RETURNDC | PD_NOSELECTION}}) {
        PRINTDLGA pd = Dialog(flags);
        EXPECT_FALSE(PrintDlgA(&pd)) << flags;
        EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(PDERR_NODEFAULTPRN)) << flags;
        EXPECT_EQ(pd.hDevNames, nullptr);
        EXPECT_EQ(pd.hDC, nullptr);
    }
    EXPECT_EQ(CreateDCA("WINSPOOL", "Letter Printer", nullptr, nullptr), nullptr);
}

}  // namespace
