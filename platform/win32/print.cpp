// The machine's printer: the print dialog, its device context and its
// documents. Each document becomes printer/NNNN.pdf in the machine folder,
// drawn with cairo into a file of its own and numbered only when EndDoc
// finishes it, so a reader never sees half a document.
#include <cairo-pdf.h>
#include <cairo.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client.h"
#include "display_model.h"
#include "gdi.h"

namespace win32::gdi {

struct Document {
    int number = 0;    // the job's number in the process
    std::string part;  // what cairo writes until EndDoc names it printer/NNNN.pdf
    int fd = -1;       // the part, open for writing
    bool write_failed = false;  // a write fell short: the document is lost
    int write_errno = 0;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    bool in_page = false;
    int pages = 0;
};

namespace {

thread_local DWORD t_dialog_error = 0;

BOOL DialogFails(DWORD error) {
    t_dialog_error = error;
    return FALSE;
}

void Log(const std::string& line) {
    Call(proto::MachineLog{}, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

bool SameText(LPCSTR a, const char* b) {
    if (a == nullptr) return false;
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == '\0' && *b == '\0';
}

HGLOBAL NewDevMode() {
    HGLOBAL block = GlobalAlloc(GHND, sizeof(DEVMODEA));
    auto* dm = static_cast<DEVMODEA*>(GlobalLock(block));
    if (dm == nullptr) return nullptr;
    std::snprintf(reinterpret_cast<char*>(dm->dmDeviceName), sizeof dm->dmDeviceName, "%s", printer::kName);
    dm->dmSpecVersion = DM_SPECVERSION;
    dm->dmSize = sizeof(DEVMODEA);
    dm->dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_PRINTQUALITY | DM_YRESOLUTION;
    dm->dmOrientation = DMORIENT_PORTRAIT;
    dm->dmPaperSize = DMPAPER_LETTER;
    dm->dmCopies = 1;
    dm->dmPrintQuality = printer::kDpi;
    dm->dmYResolution = printer::kDpi;
    GlobalUnlock(block);
    return block;
}

HGLOBAL NewDevNames() {
    const std::string names[] = {printer::kDriver, printer::kName, printer::kPort};
    std::size_t size = sizeof(DEVNAMES);
    for (const std::string& n : names) size += n.size() + 1;
    HGLOBAL block = GlobalAlloc(GHND, size);
    auto* dn = static_cast<DEVNAMES*>(GlobalLock(block));
    if (dn == nullptr) return nullptr;
    WORD* offsets[] = {&dn->wDriverOffset, &dn->wDeviceOffset, &dn->wOutputOffset};
    std::size_t at = sizeof(DEVNAMES);
    for (int i = 0; i < 3; ++i) {
        *offsets[i] = static_cast<WORD>(at);
        std::memcpy(reinterpret_cast<char*>(dn) + at, names[i].c_str(), names[i].size() + 1);
        at += names[i].size() + 1;
    }
    dn->wDefault = DN_DEFAULTPRN;
    GlobalUnlock(block);
    return block;
}

// Whether a caller's device names name the machine's printer.
bool NamesOurPrinter(HGLOBAL names) {
    SIZE_T size = GlobalSize(names);
    auto* dn = static_cast<const DEVNAMES*>(GlobalLock(names));
    if (dn == nullptr) return false;
    bool ours = size > sizeof(DEVNAMES) && dn->wDeviceOffset < size &&
                ::strnlen(reinterpret_cast<const char*>(dn) + dn->wDeviceOffset, size - dn->wDeviceOffset) <
                    size - dn->wDeviceOffset &&
                SameText(reinterpret_cast<const char*>(dn) + dn->wDeviceOffset, printer::kName);
    GlobalUnlock(names);
    return ours;
}

// The number after the highest document in the folder.
int NextNumber(const std::string& folder) {
    int highest = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            int n = 0;
            char tail[8] = {};
            if (std::sscanf(entry->d_name, "%d.pd%1[f]", &n, tail) == 2 && n > highest) highest = n;
        }
        ::closedir(dir);
    }
    return highest + 1;
}

std::string Folder() { return MachineDir() + "/printer"; }

// A file of the process's own to draw the document into.
bool Reserve(Document& doc) {
    static std::atomic<int> jobs{0};
    std::string folder = Folder();
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    doc.number = ++jobs;
    doc.part = folder + "/.job-" + std::to_string(::getpid()) + "-" + std::to_string(doc.number) + ".part";
    return true;
}

// Gives a finished document the first free number after the highest: a
// link fails rather than replace the document another program just
// finished.
bool Publish(Document& doc) {
    std::string folder = Folder();
    for (int n = NextNumber(folder), tries = 0; tries < 1000; ++n, ++tries) {
        char name[32];
        std::snprintf(name, sizeof name, "/%04d.pdf", n);
        if (::link(doc.part.c_str(), (folder + name).c_str()) == 0) {
            ::unlink(doc.part.c_str());
            return true;
        }
        if (errno != EEXIST) break;
    }
    return false;
}

// cairo's writes of the document: each one whole, or the document is lost
// (a full printer folder leaves no truncated PDF behind).
cairo_status_t WritePart(void* closure, const unsigned char* data, unsigned int length) {
    auto& doc = *static_cast<Document*>(closure);
    while (length > 0 && !doc.write_failed) {
        ssize_t n = ::write(doc.fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            doc.write_failed = true;
            doc.write_errno = n < 0 ? errno : ENOSPC;
            break;
        }
        data += n;
        length -= static_cast<unsigned int>(n);
    }
    return doc.write_failed ? CAIRO_STATUS_WRITE_ERROR : CAIRO_STATUS_SUCCESS;
}

// Closes the part; false when what was written may not all be there.
bool ClosePart(Document& doc) {
    if (doc.fd < 0) return false;
    if (::close(doc.fd) != 0 && !doc.write_failed) {
        doc.write_failed = true;
        doc.write_errno = errno;
    }
    doc.fd = -1;
    return !doc.write_failed;
}

// The error of a document that could not be written: a full folder is a full disk.
DWORD WriteError(const Document& doc) {
    int e = doc.write_errno;
    return e == ENOSPC || e == EFBIG || e == EDQUOT ? ERROR_DISK_FULL : ERROR_CANTWRITE;
}

void Discard(Document& doc) {
    if (doc.cr != nullptr) cairo_destroy(doc.cr);
    if (doc.surface != nullptr) {
        cairo_surface_finish(doc.surface);
        cairo_surface_destroy(doc.surface);
    }
    doc.cr = nullptr;
    doc.surface = nullptr;
    if (doc.fd >= 0) ClosePart(doc);
    ::unlink(doc.part.c_str());
}

// Ends the page being drawn; false when cairo failed.
bool FinishPage(Document& doc) {
    cairo_restore(doc.cr);
    cairo_show_page(doc.cr);
    doc.in_page = false;
    ++doc.pages;
    return cairo_status(doc.cr) == CAIRO_STATUS_SUCCESS && !doc.write_failed;
}

int Failed(DWORD error) {
    ::SetLastError(error);
    return SP_ERROR;
}

// Runs `use` on the document of a printer's DC; SP_ERROR for any other DC
// or a DC printing nothing.
template <class F>
int WithDocument(HDC hdc, F&& use) {
    int result = SP_ERROR;
    bool found = WithDc(hdc, [&](Dc& dc) {
        if (dc.kind != DcKind::Printer || dc.document == nullptr) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return;
        }
        result = use(dc);
    });
    return found ? result : SP_ERROR;
}

}  // namespace

bool MachineHasPrinter() { return EnsureProcess() && Page()->printer != 0; }

cairo_t* PageOf(Dc& dc) {
    return dc.document != nullptr && dc.document->in_page ? dc.document->cr : nullptr;
}

void DropDocument(Dc& dc) {
    if (dc.document != nullptr) Discard(*dc.document);
    dc.document.reset();
}

}  // namespace win32::gdi

using namespace win32::gdi;

extern "C" {

DWORD WINAPI CommDlgExtendedError(void) { return t_dialog_error; }

BOOL WINAPI PrintDlgA(LPPRINTDLGA pPD) {
    if (pPD == nullptr) return DialogFails(CDERR_INITIALIZATION);
    if (pPD->lStructSize != sizeof(PRINTDLGA)) return DialogFails(CDERR_STRUCTSIZE);
    bool just_default = (pPD->Flags & PD_RETURNDEFAULT) != 0;
    if (!MachineHasPrinter()) {
        if (!just_default && (pPD->Flags & PD_NOWARNING) == 0) Log("PrintDlg: no printer is installed");
        return DialogFails(PDERR_NODEFAULTPRN);
    }
    if (just_default && (pPD->hDevMode != nullptr || pPD->hDevNames != nullptr))
        return DialogFails(PDERR_RETDEFFAILURE);
    if (pPD->hDevNames != nullptr && !NamesOurPrinter(pPD->hDevNames)) return DialogFails(PDERR_PRINTERNOTFOUND);
    // The headless dialog is answered at once: OK, all pages, one copy.
    if (!just_default) Log(std::string("PrintDlg \"") + printer::kName + "\": OK");
    HGLOBAL mode = pPD->hDevMode != nullptr ? pPD->hDevMode : NewDevMode();
    HGLOBAL names = pPD->hDevNames != nullptr ? pPD->hDevNames : NewDevNames();
    if (mode == nullptr || names == nullptr) {
        if (mode != pPD->hDevMode) GlobalFree(mode);
        if (names != pPD->hDevNames) GlobalFree(names);
        return DialogFails(CDERR_MEMALLOCFAILURE);
    }
    pPD->hDevMode = mode;
    pPD->hDevNames = names;
    pPD->Flags &= ~static_cast<DWORD>(PD_SELECTION | PD_PAGENUMS | PD_PRINTTOFILE);
    pPD->nCopies = 1;
    pPD->hDC = nullptr;
    if ((pPD->Flags & (PD_RETURNDC | PD_RETURNIC)) != 0)
        pPD->hDC = CreateDCA(printer::kDriver, printer::kName, printer::kPort, nullptr);
    t_dialog_error = 0;
    return TRUE;
}

HDC WINAPI CreateDCA(LPCSTR lpszDriver, LPCSTR lpszDevice, LPCSTR, const void*) {
    if (lpszDevice == nullptr && SameText(lpszDriver, "DISPLAY")) return NewDc(DcKind::Screen);
    // "\\.\DisplayN" as the driver names the machine's display N.
    if (int display = win32::display::DisplayOfName(lpszDriver); lpszDriver != nullptr && display >= 0) {
        if (static_cast<std::size_t>(display) >= win32::display::Read().adapters.size()) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        HDC dc = NewDc(DcKind::Screen);
        WithDc(dc, [&](Dc& d) { d.display = display; });
        return dc;
    }
    if (lpszDevice == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!SameText(lpszDevice, printer::kName) || !MachineHasPrinter()) {
        ::SetLastError(ERROR_INVALID_PRINTER_NAME);
        return nullptr;
    }
    return NewDc(DcKind::Printer);
}

int WINAPI StartDocA(HDC hdc, const DOCINFOA* lpdi) {
    if (lpdi == nullptr) return Failed(ERROR_INVALID_PARAMETER);
    int result = SP_ERROR;
    bool found = WithDc(hdc, [&](Dc& dc) {
        if (dc.kind != DcKind::Printer || dc.document != nullptr) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return;
        }
        auto doc = std::make_shared<Document>();
        if (!Reserve(*doc)) {
            ::SetLastError(ERROR_CANTWRITE);
            return;
        }
        doc->fd = ::open(doc->part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (doc->fd < 0) {
            ::SetLastError(ERROR_CANTWRITE);
            return;
        }
        doc->surface = cairo_pdf_surface_create_for_stream(WritePart, doc.get(), printer::kPaperWidth * 72.0 / printer::kDpi,
                                                           printer::kPaperHeight * 72.0 / printer::kDpi);
        doc->cr = cairo_create(doc->surface);
        if (cairo_status(doc->cr) != CAIRO_STATUS_SUCCESS) {
            Discard(*doc);
            ::SetLastError(ERROR_CANTWRITE);
            return;
        }
        std::string title = lpdi->lpszDocName != nullptr ? std::string(lpdi->lpszDocName, ::strnlen(lpdi->lpszDocName, 256)) : "";
        if (!title.empty()) cairo_pdf_surface_set_metadata(doc->surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
        dc.document = doc;
        result = doc->number;
    });
    return found ? result : SP_ERROR;
}

int WINAPI StartPage(HDC hdc) {
    return WithDocument(hdc, [](Dc& dc) {
        Document& doc = *dc.document;
        if (doc.in_page) return Failed(ERROR_INVALID_PARAMETER);
        // Device units: 600 to the inch from the printable area's corner.
        cairo_save(doc.cr);
        cairo_scale(doc.cr, 72.0 / printer::kDpi, 72.0 / printer::kDpi);
        cairo_translate(doc.cr, printer::kOffsetX, printer::kOffsetY);
        doc.in_page = true;
        return 1;
    });
}

int WINAPI EndPage(HDC hdc) {
    return WithDocument(hdc, [](Dc& dc) {
        Document& doc = *dc.document;
        if (!doc.in_page) return Failed(ERROR_INVALID_PARAMETER);
        return FinishPage(doc) ? 1 : Failed(WriteError(doc));
    });
}

int WINAPI EndDoc(HDC hdc) {
    return WithDocument(hdc, [](Dc& dc) {
        std::shared_ptr<Document> doc = std::move(dc.document);
        bool ok = !doc->in_page || FinishPage(*doc);
        if (!ok || doc->pages == 0) {
            // Nothing to print, or nothing that could be written.
            Discard(*doc);
            return ok ? 1 : Failed(WriteError(*doc));
        }
        cairo_destroy(doc->cr);
        doc->cr = nullptr;
        cairo_surface_finish(doc->surface);
        ok = cairo_surface_status(doc->surface) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(doc->surface);
        doc->surface = nullptr;
        ok = ClosePart(*doc) && ok;
        if (!ok || !Publish(*doc)) {
            DWORD error = WriteError(*doc);
            Discard(*doc);
            return Failed(error);
        }
        return 1;
    });
}

int WINAPI AbortDoc(HDC hdc) {
    return WithDocument(hdc, [](Dc& dc) {
        DropDocument(dc);
        return 1;
    });
}

}  // extern "C"
