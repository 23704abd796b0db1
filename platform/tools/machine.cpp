// machine: starts, stops and inspects simulated machines.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "connect.h"
#include "description.h"
#include "dialog_verbs.h"
#include "dmi_listing.h"
#include "install.h"
#include "machine.h"
#include "protocol.h"
#include "screenshot.h"
#include "tray_verbs.h"
#include "wire.h"

namespace {

// Turns a command line into requests to the server of one machine folder and prints what comes
// back. Main takes the folder and the verb off the arguments and hands the rest to the verb's
// function, which returns the exit code: 0 done, 1 failed, 2 wrong usage. ToolRequest, Exchange
// and ToolMessage each open a connection, greet with HelloTool, send one request and read a reply
// that starts with a 32-bit status; they differ in how data and text travel. Some verbs replace
// the process with a helper program instead. On the normal way out CloseOutput has the last word,
// so lost output turns success into failure.
const char kUsage[] =
    "usage: machine [--machine DIR] COMMAND [OPTIONS]\n"
    "\n"
    "The machine folder is DIR, else $MACHINE_DIR, else ~/.machines/default.\n"
    "\n"
    "commands:\n"
    "  start [--description FILE] [--virtual]\n"
    "                 start the machine (from FILE, else the folder's machine.yaml,\n"
    "                 else the default machine); --virtual runs it in virtual time\n"
    "  stop           end every process of the machine and its server\n"
    "  status         the machine's processes and their threads\n"
    "  objects        the machine's named kernel objects\n"
    "  log            the machine log\n"
    "  devices        the simulated PC's devices\n"
    "  devices --tree the device nodes with their status and resources, as the platform's\n"
    "                 configuration views show them (Windows 9x: the configuration manager's\n"
    "                 tree; Windows NT: the Enum instances and the resource map)\n"
    "  change DEVICE KEY=VALUE...\n"
    "                 changes hardware state (keys: machines/README.md)\n"
    "  dump memory ADDRESS LENGTH [FILE] | memory --raw FILE | cmos | pci [BUS DEVICE FUNCTION] |\n"
    "       ide DEVICE | pccard | spd SOCKET | cpuid PROCESSOR | firmware | smbios FILE |\n"
    "       edid DISPLAY [SOURCE]\n"
    "                 physical memory, CMOS or a PCI function as hex rows; the first\n"
    "                 megabyte raw, as `biosdecode -d FILE` reads it; every PCI\n"
    "                 function in the listing `lspci -F FILE` reads; the PC\n"
    "                 Card sockets; a memory module's SPD bytes as rows that\n"
    "                 `decode-dimms -x` reads; a processor's CPUID leaves as rows\n"
    "                 that `cpuid -f` reads; the SMBIOS table as a file that `dmidecode\n"
    "                 --from-dump` reads; a monitor's EDID (SOURCE firmware, escape or\n"
    "                 registry: what that source answers) as rows that `edid-decode` reads\n"
    "  registry export [KEY]\n"
    "                 the registry, or KEY and everything below it, as text\n"
    "  registry import FILE\n"
    "                 adds the keys and values of a text as export writes it\n"
    "  registry show KEY\n"
    "                 one key: its class, last write time, subkeys and values\n"
    "  windows        the machine's windows: handle, owner process and thread,\n"
    "                 visible or hidden, class and title (texts in UTF-8, line\n"
    "                 feeds, quotes and backslashes escaped)\n"
    "  screenshot FILE.png\n"
    "                 a picture of the screen: the visible windows with their\n"
    "                 frames, captions and controls\n"
    "  send HWND MSG [WPARAM [LPARAM]]\n"
    "                 send a message to a window (HWND broadcast or FFFF: every\n"
    "                 top-level window) and show each answer; numbers in hex\n"
    "                 with 0x, else decimal; a parameter left out is 0\n"
    "  post HWND MSG [WPARAM [LPARAM]]\n"
    "                 post a message the same way\n"
    "  dialog HWND    a window and its controls, one line each: handle, id, class,\n"
    "                 text, visible/hidden, enabled/disabled, rectangle (the\n"
    "                 controls' in the window's client area) and state (checks,\n"
    "                 list items and selection, progress)\n"
    "  click HWND ID  presses the dialog's button ID as a person would (BM_CLICK:\n"
    "                 the dialog gets its WM_COMMAND); not a hidden or disabled one,\n"
    "                 nor a control that is no button\n"
    "  type HWND ID TEXT\n"
    "                 types TEXT into the dialog's edit ID, key by key (\\n: Enter);\n"
    "                 not into a read-only edit or another kind of control\n"
    "  select HWND ID INDEX\n"
    "                 clicks item INDEX (from 0) of the dialog's list box ID; not an\n"
    "                 item past the list's end\n"
    "  click HWND ID ITEM\n"
    "                 clicks the check box of item ITEM (from 0) of the check list ID\n"
    "  tree HWND ID PATH [TEXT]\n"
    "                 clicks the item PATH (texts from the root joined by /) of the\n"
    "                 dialog's tree view ID, opening the items on the way; with TEXT\n"
    "                 edits its label in place (F2, TEXT, Enter)\n"
    "  tab HWND INDEX clicks tab INDEX (from 0) of a property sheet's tabs: its page\n"
    "                 is shown unless the page shown keeps the focus\n"
    "  tray [click ID [left|right|double]]\n"
    "                 the notification area's icons; click one as a person would\n"
    "  menu [pick ID | close]\n"
    "                 the open pop-up menu and its items; choose one, or close it\n"
    "  power suspend|resume|query\n"
    "                 the system's power messages: query asks every window\n"
    "                 whether it may suspend, suspend asks and then suspends,\n"
    "                 resume resumes\n"
    "  logoff         the end of the user's session: WM_QUERYENDSESSION, then\n"
    "                 WM_ENDSESSION\n"
    "  devicechange   WM_DEVICECHANGE (the devices changed) to every window\n"
    "  wmi QUERY [--namespace NS]\n"
    "                 the objects of a WQL query (in root\\cimv2, else NS), one\n"
    "                 property a line, as the machine's programs see them\n"
    "  listen MESSAGE...\n"
    "                 prints each of these registered messages (\"HARDWARE ALERT\")\n"
    "                 that reaches the top-level windows, with its sender, until\n"
    "                 Ctrl-C\n"
    "  install [DIR]  copies the deliverables built in DIR (else the tool's folder)\n"
    "                 to the running machine's C: drive and writes their registry entries;\n"
    "                 each file is renamed into place, so a running program keeps its\n"
    "                 image until its next start\n"
    "  services       the services (NT: name, state, process, check point, wait hint,\n"
    "                 hung) or the service processes (9x)\n"
    "  service start|stop NAME\n"
    "                 starts a service, or sends it the stop control (NT)\n"
    "  eventlog [--source NAME]\n"
    "                 the event log (NT), one line per entry: number, time, type,\n"
    "                 source, event ID in hex, strings\n"
    "  dmi [components|events]\n"
    "                 the DMI service layer's database: components, groups and\n"
    "                 rows, and the events originated with their rows\n"
    "  dmi read COMPONENT\n"
    "                 one component's groups and rows read through the running\n"
    "                 provider (instrumented values live)\n";

// The path comes from the kernel's link to the running image, so it holds however the tool was
// called. Start finds the server by it, RunOnMachine the helper programs, and install its default
// folder.
std::string SelfPath() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. When
    // the link cannot be read, the bare name "machine" has no folder part, and RunOnMachine then
    // looks for its helper in the current folder.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "machine";
}

// The reason the first write of the output failed (told when it closes).
int g_output_error = 0;

// One request of the tool; the reply's text is kept.
// With `status_out`, a refusal is the caller's to tell: its status comes back there.
int ToolRequest(const std::string& dir, proto::Code code, std::string* text = nullptr, wire::Bytes fixed = {},
                wire::Bytes data = {}, std::uint32_t* status_out = nullptr) {
    // The connection lives for this one request. The plain verbs use this form; Exchange is the
    // one to take when a descriptor must go out, or when the reply's files should be streamed to
    // the output instead of gathered in memory.
    std::string error;
    // The same arguments are used by the other places here that talk to a running machine. A
    // failure means that no machine could be reached, which Start turns round to find out that the
    // folder is free.
    int fd = machine::Connect(dir, false, "", error);
    if (fd < 0) {
        std::fprintf(stderr, "machine: %s\n", error.c_str());
        return 1;
    }
    wire::Message reply;
    // The chain stops at the first step that fails. HelloTool must be sent and answered before the
    // real request, and the second Receive fills the same `reply`, so the code below sees the
    // request's answer. A payload under 4 bytes has no status and counts as no answer.
    bool ok = wire::Send(fd, proto::Code::HelloTool, proto::kRequest, {}) && wire::Receive(fd, reply) &&
              wire::Send(fd, code, proto::kRequest, {fixed, data}) && wire::Receive(fd, reply) &&
              reply.payload.size() >= 4;
    std::uint32_t status = 0;
    if (ok) std::memcpy(&status, reply.payload.data(), 4);
    // The text begins after the status. A payload of 10 bytes, for instance, gives 6 bytes of
    // text; one of exactly 4 leaves *text as the caller passed it.
    if (ok && text != nullptr && reply.payload.size() > 4)
        text->assign(reinterpret_cast<const char*>(reply.payload.data() + 4), reply.payload.size() - 4);
    // A text larger than a message comes in a file.
    for (int file : reply.fds) {
        char buffer[65536];
        ssize_t n;
        // The file's content is appended to whatever the payload brought, so a caller gets one
        // text whichever way the server sent it. Without `text` nothing is read, but the
        // descriptors are still closed below.
        while (ok && text != nullptr && (n = ::read(file, buffer, sizeof buffer)) > 0)
            text->append(buffer, static_cast<std::size_t>(n));
    }
    wire::CloseAll(reply.fds);
    // For a shutdown the reply is not the end: the read blocks until the other side closes the
    // connection or it fails. That is how `machine stop` waits for the server to let go, instead
    // of returning while it is still ending its work.
    if (ok && code == proto::Code::Shutdown) {
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }
    }
    ::close(fd);
    if (!ok) std::fprintf(stderr, "machine: the server did not answer\n");
    // Here 0 means only that an answer came. The caller must look at *status_out before it uses
    // the text, which is kept even for a refusal so that the caller can tell the reason.
    if (ok && status_out != nullptr) {
        *status_out = status;
        return 0;
    }
    // On a refusal the text is the server's explanation and goes to stderr after the error number.
    if (ok && status != 0) {
        std::fprintf(stderr, "machine: refused (error %u)%s%s\n", status, text && !text->empty() ? ": " : "",
                     text ? text->c_str() : "");
        // Service and the device listing print the text without looking at the result first.
        // Clearing it keeps the explanation just told on stderr from appearing a second time on
        // stdout.
        if (text) text->clear();
        return 1;
    }
    return ok ? 0 : 1;
}

// Sends one request for each KEY=VALUE, in the order given, and stops at the first that fails or
// has no equals sign. The pairs before it have been accepted by then and stay in force, so the
// arguments together are no transaction.
int Change(const std::string& dir, const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: machine change DEVICE KEY=VALUE...\n");
        return 2;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The first equals sign divides the pair, so a value may hold more of them: `label=a=b`
        // gives the key `label` and the value `a=b`.
        auto eq = args[i].find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "machine change: %s is not KEY=VALUE\n", args[i].c_str());
            return 2;
        }
        // Three strings, each closed by a zero byte: `fan0 speed=1200` travels as fan0, 0, speed,
        // 0, 1200, 0. The zero must be added as a char; inside a string literal it would end the
        // literal and be lost.
        std::string data = args[0] + '\0' + args[i].substr(0, eq) + '\0' + args[i].substr(eq + 1) + '\0';
        std::string text;
        if (int failed = ToolRequest(dir, proto::Code::ChangeDevice, &text, {}, wire::AsBytes(data))) return failed;
    }
    return 0;
}

// A number of 32 bits: decimal, or hexadecimal with 0x; nothing else.
bool ParseStrict(const std::string& text, std::uint32_t& value) {
    // strtoull itself skips leading spaces and accepts a sign, turning -1 into a huge unsigned
    // value. These are refused first, so that the text must begin with the number itself.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    // All three tests are needed: `12x` stops at the x, a number beyond 64 bits sets errno, and
    // 0x100000000 fits 64 bits but not 32. `value` is written only once they have passed.
    if (*end != '\0' || errno != 0 || parsed > 0xFFFFFFFFull) return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

// Every argument from `first` on as a number; false with a message.
bool Numbers(const std::vector<std::string>& args, std::size_t first, std::uint32_t* out) {
    // The results are packed from out[0]: with `first` 1, args[1] goes to out[0] and args[2] to
    // out[1]. `out` must have room for args.size() - first numbers, which the callers ensure by
    // checking the argument count beforehand.
    for (std::size_t i = first; i < args.size(); ++i)
        if (!ParseStrict(args[i], out[i - first])) {
            std::fprintf(stderr, "machine: %s is not a number (decimal, or hexadecimal with 0x)\n", args[i].c_str());
            return false;
        }
    return true;
}

// Physical memory as raw bytes in FILE (for the tools that read ROM
// images): asked for in pieces of the hex rows, read back into bytes.
constexpr std::uint32_t kFirstMegabyte = 0x100000;

// Fetches the range in pieces, turns the hex rows back into bytes and opens the file only when all
// of them have arrived, so a refused or short dump leaves an existing file alone. A length of 0
// asks for nothing and writes an empty file.
int DumpRawMemory(const std::string& dir, std::uint32_t address, std::uint32_t length, const std::string& file) {
    constexpr std::uint32_t kPiece = 4096;
    std::string bytes;
    for (std::uint32_t done = 0; done < length;) {
        // The last piece is what remains: a length of 5000 is asked for as 4096 and then 904
        // bytes, and the first megabyte as 256 full pieces.
        const std::uint32_t piece = std::min(kPiece, length - done);
        proto::DumpHardware request{proto::DumpKind::Memory, address + done, piece, 0};
        std::string text;
        if (int failed = ToolRequest(dir, proto::Code::DumpHardware, &text, wire::AsBytes(request), {})) return failed;
        std::size_t at = 0;
        while (at < text.size()) {
            // The last row may lack its line feed; the end of the text then ends it.
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            // "AAAAAAAA: XX XX ...": the bytes after the colon.
            const std::size_t colon = text.find(':', at);
            // A colon beyond `end` belongs to a later row, so this row holds no bytes in the
            // expected form. Parsing of the piece stops there, and the length check after the loop
            // catches whatever was not read.
            if (colon == std::string::npos || colon > end) break;
            // Each byte takes three characters, a space and two digits, and `i` stands on the
            // space. In `00000000: 4D 5A` the colon is at 8 and the end at 15: i = 9 reads 4D, i =
            // 12 reads 5A, and i = 15 ends the loop.
            for (std::size_t i = colon + 1; i + 3 <= end; i += 3)
                bytes += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
            at = end + 1;
        }
        done += piece;
    }
    // The rows are parsed without checking each one, so this comparison is what guards the file:
    // it is written only with exactly as many bytes as were asked for.
    if (bytes.size() != length) {
        std::fprintf(stderr, "machine: the memory dump came back short\n");
        return 1;
    }
    FILE* out = std::fopen(file.c_str(), "wb");
    const bool written = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out != nullptr && std::fclose(out) != 0) return 1;
    if (!written) {
        std::fprintf(stderr, "machine: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

// Each branch matches the kind together with its exact number of arguments and fills in the
// request; anything else ends in the usage text. Raw memory leaves early through DumpRawMemory,
// and the rest share one request and one way out, where `file` decides between stdout and a file.
int Dump(const std::string& dir, const std::vector<std::string>& args) {
    proto::DumpHardware request{};
    // Three places are enough for the longest form, the bus, device and function of `pci`. The
    // memory form with a file has to drop the file name before its arguments are parsed as
    // numbers.
    std::uint32_t n[3] = {};
    std::string file, device;
    if (args.size() == 3 && args[0] == "memory" && args[1] == "--raw")
        return DumpRawMemory(dir, 0, kFirstMegabyte, args[2]);
    if (args.size() == 4 && args[0] == "memory") {
        // The file name is the last argument and no number, so Numbers gets a copy without it. For
        // `memory 0xF0000 0x10000 rom.bin` that leaves n[0] = 0xF0000 and n[1] = 0x10000.
        std::vector<std::string> numbers(args.begin(), args.end() - 1);
        if (!Numbers(numbers, 1, n)) return 2;
        return DumpRawMemory(dir, n[0], n[1], args[3]);
    }
    if (args.size() == 3 && args[0] == "memory") {
        if (!Numbers(args, 1, n)) return 2;
        request = {proto::DumpKind::Memory, n[0], n[1], 0};
    } else if (args.size() == 1 && args[0] == "cmos") {
        request.kind = proto::DumpKind::Cmos;
    } else if (args.size() == 1 && args[0] == "pci") {
        // `pci` without an address puts a marker from the protocol in the place where the next
        // branch puts the bus number.
        request = {proto::DumpKind::Pci, proto::kDumpEveryPciFunction, 0, 0};
    } else if (args.size() == 4 && args[0] == "pci") {
        if (!Numbers(args, 1, n)) return 2;
        request = {proto::DumpKind::Pci, n[0], n[1], n[2]};
    } else if (args.size() == 2 && args[0] == "ide") {
        request.kind = proto::DumpKind::Ide;
        device = args[1];
    } else if (args.size() == 2 && args[0] == "smbios") {
        request.kind = proto::DumpKind::Smbios;
        file = args[1];
    } else if (args.size() == 1 && args[0] == "pccard") {
        request.kind = proto::DumpKind::PcCard;
    } else if (args.size() == 2 && args[0] == "spd") {
        if (!Numbers(args, 1, n)) return 2;
        request = {proto::DumpKind::Spd, n[0], 0, 0};
    } else if (args.size() == 2 && args[0] == "cpuid") {
        if (!Numbers(args, 1, n)) return 2;
        request = {proto::DumpKind::Cpuid, n[0], 0, 0};
    } else if (args.size() == 1 && args[0] == "usb") {
        request.kind = proto::DumpKind::Usb;
    } else if (args.size() == 1 && args[0] == "firmware") {
        request.kind = proto::DumpKind::FirmwareEntry;
    } else if ((args.size() == 2 || args.size() == 3) && args[0] == "edid") {
        request.kind = proto::DumpKind::Edid;
        // The display and the source share the data field, divided by a zero byte. The divider is
        // sent even without a source, so the display's name always ends at a zero.
        device = args[1] + '\0' + (args.size() == 3 ? args[2] : "");
    } else {
        std::fprintf(stderr, "usage: machine dump memory ADDRESS LENGTH [FILE] | memory --raw FILE | cmos | pci [BUS DEVICE FUNCTION] | ide DEVICE | "
                             "pccard | spd SOCKET | cpuid PROCESSOR | firmware | usb | smbios FILE | edid DISPLAY [SOURCE]\n");
        return 2;
    }
    std::string text;
    // `request` is the fixed part of the message. `device` follows it as data of variable length
    // and is empty for the kinds that name no device.
    if (int failed = ToolRequest(dir, proto::Code::DumpHardware, &text, wire::AsBytes(request), wire::AsBytes(device)))
        return failed;
    if (file.empty()) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    FILE* out = std::fopen(file.c_str(), "wb");
    // fwrite may leave the bytes in the stream's buffer, so the flush is part of the test: an
    // error such as a full disk shows here, while errno still tells its reason.
    bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                   std::fflush(out) == 0;
    // errno is kept before fclose, which may change it. A close that fails after a sound write
    // counts as a failure too and then brings its own reason.
    int error = errno;
    if (out != nullptr && std::fclose(out) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        std::fprintf(stderr, "machine: cannot write %s: %s\n", file.c_str(), std::strerror(error));
        return 1;
    }
    return 0;
}

// One request with `data` and at most one descriptor out; false (and said
// why) when the machine cannot be reached or does not answer. The reply's
// payload starts with the request's status.
bool Exchange(const std::string& dir, proto::Code code, const std::string& data, int fd_out, wire::Message& reply) {
    // Unlike ToolRequest this leaves the reply whole. After true the caller owns the descriptors
    // in `reply.fds` and must close them, also when the status is a refusal; after false they are
    // closed already.
    std::string error;
    int fd = machine::Connect(dir, false, "", error);
    if (fd < 0) {
        std::fprintf(stderr, "machine: %s\n", error.c_str());
        return false;
    }
    std::span<const int> fds;
    // The span points at the parameter itself, which lives until the function returns. A negative
    // `fd_out` leaves it empty and no descriptor is sent. The descriptor stays the caller's to
    // close.
    if (fd_out >= 0) fds = std::span<const int>(&fd_out, 1);
    bool ok = wire::Send(fd, proto::Code::HelloTool, proto::kRequest, {}) && wire::Receive(fd, reply) &&
              wire::Send(fd, code, proto::kRequest, {wire::AsBytes(data)}, fds) && wire::Receive(fd, reply) &&
              reply.payload.size() >= 4;
    ::close(fd);
    if (!ok) {
        wire::CloseAll(reply.fds);
        std::fprintf(stderr, "machine: the server did not answer\n");
    }
    return ok;
}

// Copies the texts that came back in descriptors to the output and closes
// them; false when the output could not take them (the reason is told once
// the output closes). `bytes` counts what was copied.
bool CopyReplyFiles(wire::Message& reply, std::size_t* bytes = nullptr) {
    bool written = true;
    for (int got : reply.fds) {
        char buffer[65536];
        ssize_t n;
        // Once a write has failed, neither this file nor the ones after it are read any further;
        // the loop then only passes over them, and CloseAll closes them together.
        while (written && (n = ::read(got, buffer, sizeof buffer)) > 0) {
            written = std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout) == static_cast<std::size_t>(n);
            if (bytes != nullptr) *bytes += static_cast<std::size_t>(n);
        }
    }
    // errno must be taken before CloseAll, whose calls may replace it. CloseOutput reads it from
    // g_output_error much later, when errno itself no longer tells anything about this write.
    if (!written) g_output_error = errno;
    wire::CloseAll(reply.fds);
    return written;
}

// A registry request: the text that comes back in a descriptor is printed.
int RegistryRequest(const std::string& dir, proto::Code code, const std::string& data, int fd_out) {
    // Sends the request through Exchange and tells a refusal in words. A listing is copied from
    // its descriptor straight to stdout, so a large export is never held in memory as a whole.
    wire::Message reply;
    if (!Exchange(dir, code, data, fd_out, reply)) return 1;
    std::uint32_t status = 0;
    std::memcpy(&status, reply.payload.data(), 4);
    // In the payload only a refusal's explanation is used; after success the text is taken from
    // the descriptors.
    std::string text(reinterpret_cast<const char*>(reply.payload.data() + 4), reply.payload.size() - 4);
    if (status != 0) {
        wire::CloseAll(reply.fds);
        // These are Windows error numbers: 2 is ERROR_FILE_NOT_FOUND, and 13 is
        // ERROR_INVALID_DATA, here an import text that could not be taken. Any other number is
        // shown with the plain word.
        const char* what = status == 2 ? "no such key" : status == 13 ? "the text is not sound" : "failed";
        std::fprintf(stderr, "machine registry: %s (error %u)%s%s\n", what, status, text.empty() ? "" : ": ",
                     text.c_str());
        return 1;
    }
    return CopyReplyFiles(reply) ? 0 : 1;
}

// The text of an import, read here (a pipe whose writer stalls stalls the
// tool, never the machine) into a file the server reads at once; at most
// proto::kMaxRegistryText bytes.
int ReadImportText(const std::string& path) {
    // Returns a descriptor that stands at the start of the text and is the caller's to close, or
    // -1. The copy is made in memory, so no temporary file has to be named or removed.
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        std::fprintf(stderr, "machine registry: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    int text = ::memfd_create("import.reg", MFD_CLOEXEC);
    std::size_t total = 0;
    char buffer[65536];
    ssize_t n = 0;
    // The limit is tested before each read, so the loop can pass it by at most one buffer. That
    // excess is how a text that is too large is told from one of exactly the permitted size,
    // without reading an endless source to its end.
    while (text >= 0 && total <= proto::kMaxRegistryText && (n = ::read(file, buffer, sizeof buffer)) > 0) {
        total += static_cast<std::size_t>(n);
        // A short write counts as a failure like a read error: both leave `n` negative, and the
        // test after the loop handles them together.
        if (::write(text, buffer, static_cast<std::size_t>(n)) != n) n = -1;
        if (n < 0) break;
    }
    // Taken before the close, so that the message gives the reason of the failed read, write or
    // memfd_create.
    int error = errno;
    ::close(file);
    if (text < 0 || n < 0) {
        std::fprintf(stderr, "machine registry: cannot read %s: %s\n", path.c_str(), std::strerror(error));
    } else if (total > proto::kMaxRegistryText) {
        // The shift by 20 turns the limit from bytes into megabytes.
        std::fprintf(stderr, "machine registry: %s is larger than %u MB, more than a registry text can be\n",
                     path.c_str(), proto::kMaxRegistryText >> 20);
    } else if (::lseek(text, 0, SEEK_SET) == 0) {
        // After the writes the offset stood at the end. A descriptor handed to another process
        // shares its offset, so a reader there would find nothing without the step back to 0.
        return text;
    }
    if (text >= 0) ::close(text);
    return -1;
}

// An import goes through ReadImportText first, so a file that cannot be read is told before the
// machine is asked for anything. The tool's descriptor is closed after the request whatever its
// outcome.
int Registry(const std::string& dir, const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "import") {
        int text = ReadImportText(args[1]);
        if (text < 0) return 1;
        int result = RegistryRequest(dir, proto::Code::RegistryImport, "", text);
        ::close(text);
        return result;
    }
    if (!args.empty() && args[0] == "export" && args.size() <= 2)
        return RegistryRequest(dir, proto::Code::RegistryExport, args.size() == 2 ? args[1] : "", -1);
    if (args.size() == 2 && args[0] == "show") return RegistryRequest(dir, proto::Code::RegistryShow, args[1], -1);
    std::fprintf(stderr, "usage: machine registry export [KEY] | import FILE | show KEY\n");
    return 2;
}

// ---- windows and messages ---------------------------------------------------

constexpr std::uint32_t kWmQueryEndSession = 0x0011;
// Sent by Logoff after the query in either case; its wParam says whether the session really ends.
constexpr std::uint32_t kWmEndSession = 0x0016;
// The wParam carries the event, as Power's calls show: 0 asks, 2 takes the question back, 4
// suspends and 7 resumes.
constexpr std::uint32_t kWmPowerBroadcast = 0x0218;
constexpr std::uint32_t kWmDeviceChange = 0x0219;
// The lParam flag ENDSESSION_LOGOFF: the user logs off, while the system itself keeps running.
constexpr std::uint32_t kEndSessionLogoff = 0x80000000u;
// BROADCAST_QUERY_DENY, the result with which a window refuses the suspend query. Power searches
// the answers for it.
constexpr std::uint32_t kBroadcastQueryDeny = 0x424D5144;
// DBT_DEVNODES_CHANGED, a wParam that goes without further data, so DeviceChange sends an lParam
// of 0.
constexpr std::uint32_t kDevNodesChanged = 0x0007;

// Reads window handles only; messages and their parameters go through the stricter Numbers. The
// order of the attempts decides what a text means: `100` is decimal 100, though it could be hex as
// well, and `00010020` is 0x10020 because it has eight hex digits.
bool ParseNumber(const std::string& text, std::uint32_t& value) {
    if (text == "broadcast") {
        value = proto::kBroadcastWindow;
        return true;
    }
    // A handle as the window list shows it (eight hex digits, which a
    // leading zero must not turn into an octal or decimal number), with 0x,
    // or in decimal.
    bool listed = text.size() == 8 && std::all_of(text.begin(), text.end(), [](char ch) {
                      return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
                  });
    bool hex = listed || text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // Reached when the first reading failed. `FFFF` has four digits and no prefix, so base 10
    // stops at the first F, and base 16 then gives 0xFFFF. A decimal number too large for 32 bits
    // gets the same second reading and must fit as hex.
    if (text.empty() || *end != '\0' || errno != 0 || parsed > 0xFFFFFFFFull) {
        // Other hex without 0x, as before.
        parsed = std::strtoull(text.c_str(), &end, 16);
        if (text.empty() || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

// `ok` says only that the server answered; a refusal has `ok` true and `error` set. `reply` stays
// zero and `answers` empty when the payload is too short to hold them, so the window count can be
// read after a refusal too.
struct MessageResult {
    bool ok = false;
    std::uint32_t error = 0;
    proto::ToolMessage::Reply reply{};
    std::string answers;
};

// Posts or sends one message through the server.
MessageResult ToolMessage(const std::string& dir, const proto::ToolMessage& request) {
    // A result with `ok` false has already been explained on stderr, so callers just return 1. A
    // nonzero `error` is left for them to tell.
    MessageResult result;
    std::string error;
    int fd = machine::Connect(dir, false, "", error);
    if (fd < 0) {
        std::fprintf(stderr, "machine: %s\n", error.c_str());
        return result;
    }
    wire::Message reply;
    result.ok = wire::Send(fd, proto::Code::HelloTool, proto::kRequest, {}) && wire::Receive(fd, reply) &&
                wire::Send(fd, proto::Code::ToolMessage, proto::kRequest, {wire::AsBytes(request)}) &&
                wire::Receive(fd, reply) && reply.payload.size() >= 4;
    ::close(fd);
    if (!result.ok) {
        std::fprintf(stderr, "machine: the server did not answer\n");
        return result;
    }
    std::memcpy(&result.error, reply.payload.data(), 4);
    // The payload is the 4-byte status, then the fixed reply, then the answers as text. A reply
    // that ends after the status is still an answer and only leaves the later parts at their
    // defaults.
    if (reply.payload.size() >= 4 + sizeof result.reply) {
        std::memcpy(&result.reply, reply.payload.data() + 4, sizeof result.reply);
        result.answers.assign(reinterpret_cast<const char*>(reply.payload.data()) + 4 + sizeof result.reply,
                              reply.payload.size() - 4 - sizeof result.reply);
    }
    return result;
}

// The 1 asks for a send, where SendOrPost passes 0 for a post. The session and power verbs depend
// on it, because a refusal is known only from the windows' answers, which a posted message does
// not bring.
MessageResult Broadcast(const std::string& dir, std::uint32_t message, std::uint32_t wparam, std::uint32_t lparam) {
    return ToolMessage(dir, {proto::kBroadcastWindow, message, wparam, lparam, 1, 5000});
}

// Whether any window answered `value`.
bool AnyAnswered(const std::string& answers, std::uint32_t value) {
    // The pattern takes in the space before the number and the line feed after it, so only a
    // complete last column matches. The value 0 is looked for as ` 00000000` with its line feed,
    // and a handle with the same digits earlier in the line does not count.
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, " %08X\n", value);
    return answers.find(wanted) != std::string::npos;
}

// Both verbs run the same path and differ in the send flag and in whether the answers are shown.
// The window count is printed for both.
int SendOrPost(const std::string& dir, const std::vector<std::string>& args, bool send) {
    std::uint32_t values[4] = {0, 0, 0, 0};
    if (args.size() < 2 || args.size() > 4) {  // a missing LPARAM is 0
        std::fprintf(stderr, "machine %s: HWND MSG [WPARAM [LPARAM]]\n", send ? "send" : "post");
        return 2;
    }
    // The window as the window list shows it (hex without 0x too); the
    // message and its parameters as numbers.
    if (!ParseNumber(args[0], values[0])) {
        std::fprintf(stderr, "machine: %s is not a window handle\n", args[0].c_str());
        return 2;
    }
    // Writes from values[1] on: at most three arguments remain after the handle, which fits the
    // array of four. The ones left out keep their 0.
    if (!Numbers(args, 1, values + 1)) return 2;
    MessageResult result = ToolMessage(dir, {values[0], values[1], values[2], values[3], send ? 1u : 0u, 5000});
    if (!result.ok) return 1;
    if (result.error != 0) {
        std::fprintf(stderr, "machine: the message was refused (error %u)\n", result.error);
        return 1;
    }
    if (send) std::fputs(result.answers.c_str(), stdout);
    std::printf("%u window(s) reached\n", result.reply.windows);
    return 0;
}

// A suspend takes two rounds. Every window is asked first, and only when none denies it does the
// second broadcast announce the suspend; `query` stops after the first round.
int Power(const std::string& dir, const std::vector<std::string>& args) {
    std::string what = args.empty() ? "" : args[0];
    if (what == "resume") {
        MessageResult result = Broadcast(dir, kWmPowerBroadcast, 7, 0);  // PBT_APMRESUMESUSPEND
        if (!result.ok) return 1;
        std::printf("resumed: %u window(s) told\n", result.reply.windows);
        return 0;
    }
    if (what != "suspend" && what != "query") {
        std::fprintf(stderr, "machine power: suspend, resume or query\n");
        return 2;
    }
    MessageResult query = Broadcast(dir, kWmPowerBroadcast, 0, 0);  // PBT_APMQUERYSUSPEND
    if (!query.ok) return 1;
    if (AnyAnswered(query.answers, kBroadcastQueryDeny)) {
        // Windows that agreed may have prepared for the suspend, so all of them hear that it is
        // not coming. `query` takes this path as well when a window denies.
        Broadcast(dir, kWmPowerBroadcast, 2, 0);  // PBT_APMQUERYSUSPENDFAILED
        std::printf("suspend refused\n");
        return 1;
    }
    if (what == "query") {
        std::printf("suspend allowed by %u window(s)\n", query.reply.windows);
        return 0;
    }
    MessageResult suspend = Broadcast(dir, kWmPowerBroadcast, 4, 0);  // PBT_APMSUSPEND
    if (!suspend.ok) return 1;
    std::printf("suspended: %u window(s) told\n", suspend.reply.windows);
    return 0;
}

// Follows the system's two steps: all windows are asked, then all are told the outcome. The exit
// code is 1 when a window refused, so a script can tell the two endings apart.
int Logoff(const std::string& dir) {
    MessageResult query = Broadcast(dir, kWmQueryEndSession, 0, kEndSessionLogoff);
    if (!query.ok) return 1;
    // WM_QUERYENDSESSION is refused with FALSE, so one answer of 0 is enough to keep the session.
    bool refused = AnyAnswered(query.answers, 0);
    // Sent after a refusal too, with wParam 0, so that windows which had agreed learn that the
    // session goes on.
    MessageResult end = Broadcast(dir, kWmEndSession, refused ? 0 : 1, kEndSessionLogoff);
    if (!end.ok) return 1;
    std::printf(refused ? "logoff refused\n" : "logged off: %u window(s) told\n", end.reply.windows);
    return refused ? 1 : 0;
}

int DeviceChange(const std::string& dir) {
    MessageResult result = Broadcast(dir, kWmDeviceChange, kDevNodesChanged, 0);
    if (!result.ok) return 1;
    std::printf("device change: %u window(s) told\n", result.reply.windows);
    return 0;
}

// The machine a description builds, checked as the server checks it; the
// error names the file given.
bool CheckDescription(const std::string& path) {
    // Three stages, each reached only when the one before succeeded: the file is read, a machine
    // is built from it, and its scenario is rehearsed. The machine built here is dropped again;
    // only the absence of an error counts.
    auto loaded = simpc::MachineDescription::Load(path);
    std::string error = loaded.error;
    if (loaded.ok()) {
        auto created = simpc::Machine::Create(loaded.description);
        if (!created.machine) error = path + ": " + created.error;
        else if (std::string failed; !simpc::Machine::RehearseScenario(loaded.description, failed))
            error = path + ": " + failed;
    }
    if (error.empty()) return true;
    // Removes one line feed at the end, because the message adds its own.
    if (error.back() == '\n') error.pop_back();
    std::fprintf(stderr, "machine: %s\n", error.c_str());
    return false;
}

// The folder's description becomes a copy of `description` once that is
// known to be sound; the old one stays until then.
bool ReplaceDescription(const std::string& description, const std::string& target) {
    if (!CheckDescription(description)) return false;
    // The copy is staged in the target's own folder, so the rename stays within one file system
    // and replaces the old description in a single step.
    std::string staged = target + ".new";
    std::error_code failed;
    if (!std::filesystem::copy_file(description, staged, std::filesystem::copy_options::overwrite_existing, failed) ||
        (std::filesystem::rename(staged, target, failed), failed)) {
        std::fprintf(stderr, "machine: cannot copy %s: %s\n", description.c_str(), failed.message().c_str());
        // Reuses `failed`, which is possible only because its message has been printed already. A
        // staged file that was never made does no harm here.
        std::filesystem::remove(staged, failed);
        return false;
    }
    return true;
}

// ---- services and the event log ---------------------------------------------

// A listing that comes back in a file, copied to the output; `none` when
// it is empty.
int Listing(const std::string& dir, proto::Code code, const char* none) {
    // Serves the listings that need no arguments. The server must send exactly one descriptor; a
    // status of 0 without it is reported as a refusal as well, with error 0.
    wire::Message reply;
    if (!Exchange(dir, code, "", -1, reply)) return 1;
    std::uint32_t status = 0;
    std::memcpy(&status, reply.payload.data(), 4);
    if (status != 0 || reply.fds.size() != 1) {
        wire::CloseAll(reply.fds);
        std::fprintf(stderr, "machine: refused (error %u)\n", status);
        return 1;
    }
    // The count is needed because an empty file is a valid answer: only when nothing at all was
    // copied does the `none` line stand in for the listing.
    std::size_t bytes = 0;
    if (!CopyReplyFiles(reply, &bytes)) return 1;
    if (bytes == 0) std::fputs(none, stdout);
    return 0;
}

int Services(const std::string& dir) { return Listing(dir, proto::Code::ListServices, "no services\n"); }

// The action goes as the fixed part, 1 for start and 0 for stop, and the name as the data. The
// text is printed whatever the result; after a refusal ToolRequest has emptied it.
int Service(const std::string& dir, const std::vector<std::string>& args) {
    if (args.size() != 2 || (args[0] != "start" && args[0] != "stop")) {
        std::fprintf(stderr, "usage: machine service start|stop NAME\n");
        return 2;
    }
    proto::ToolService request{args[0] == "start" ? 1u : 0u};
    std::string text;
    int result = ToolRequest(dir, proto::Code::ToolService, &text, wire::AsBytes(request), wire::AsBytes(args[1]));
    std::fputs(text.c_str(), stdout);
    return result;
}

// Close to Listing, but it sends the source to filter by and has its own words for a damaged log,
// so that this is not taken for an empty one.
int EventLog(const std::string& dir, const std::vector<std::string>& args) {
    std::string source;
    if (args.size() == 2 && args[0] == "--source") {
        source = args[1];
    } else if (!args.empty()) {
        std::fprintf(stderr, "usage: machine eventlog [--source NAME]\n");
        return 2;
    }
    wire::Message reply;
    if (!Exchange(dir, proto::Code::ListEvents, source, -1, reply)) return 1;
    std::uint32_t status = 0;
    std::memcpy(&status, reply.payload.data(), 4);
    if (status != 0 || reply.fds.size() != 1) {
        wire::CloseAll(reply.fds);
        if (status == 1500)
            std::fprintf(stderr, "machine eventlog: the event log cannot be read whole: its store is damaged "
                                 "(error 1500)\n");
        else
            std::fprintf(stderr, "machine eventlog: refused (error %u)\n", status);
        return 1;
    }
    std::size_t bytes = 0;
    if (!CopyReplyFiles(reply, &bytes)) return 1;
    bool any = bytes != 0;
    if (!any) std::printf("no entries\n");
    return 0;
}

// The order matters: the options are checked before anything is touched, then a running machine is
// ruled out, and only then is the folder changed. A description that is not sound ends the verb
// before any server is started.
int Start(const std::string& dir, const std::vector<std::string>& args) {
    std::string description;
    std::vector<std::string> options{"--persist"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        // When `--description` is the last argument it has no file, fails this test and is
        // reported as an unknown option.
        if (args[i] == "--description" && i + 1 < args.size()) {
            description = args[++i];
        } else if (args[i] == "--virtual") {
            options.push_back("--virtual");
        } else {
            std::fprintf(stderr, "machine start: unknown option %s\n", args[i].c_str());
            return 2;
        }
    }
    std::string error;
    // Here success is the bad case: a connection means that a server already serves this folder.
    // Its description must not be replaced while it runs.
    if (int fd = machine::Connect(dir, false, "", error); fd >= 0) {
        ::close(fd);
        std::fprintf(stderr, "machine: %s runs already\n", dir.c_str());
        return 1;
    }
    std::error_code failed;
    // Makes the machine's folder and its C: drive in one call. It has to come before the
    // description, which is copied into that folder.
    std::filesystem::create_directories(dir + "/C", failed);
    std::string target = dir + "/machine.yaml";
    // The default is used only for a folder without a description, so a later start without
    // options keeps what the machine was given before.
    if (description.empty() && !std::filesystem::exists(target)) description = MACHINE_DEFAULT_DESCRIPTION;
    if (!description.empty() && !ReplaceDescription(description, target)) return 1;
    if (!machine::StartServer(dir, machine::ServerPath(SelfPath()), options, error)) {
        std::fprintf(stderr, "machine: %s\n", error.c_str());
        return 1;
    }
    std::printf("machine %s started\n", dir.c_str());
    return 0;
}

// Runs `program` (beside the tool) as a program of the machine, on a
// machine that runs: the verb starts none.
int RunOnMachine(const std::string& dir, const char* program_name, const std::vector<std::string>& args) {
    // The connection is only a test and is closed at once. On success the function does not
    // return, since the helper takes over this process and its exit code becomes the tool's.
    std::string error;
    int fd = machine::Connect(dir, false, "", error);
    if (fd < 0) {
        std::fprintf(stderr, "machine: %s\n", error.c_str());
        return 1;
    }
    ::close(fd);
    std::string program = SelfPath();
    // Keeps the folder with its slash and puts the helper's name behind it: /opt/bin/machine
    // becomes /opt/bin/machine-wmi. Without a slash, rfind gives npos, the sum wraps to 0 and the
    // name stands alone.
    program = program.substr(0, program.rfind('/') + 1) + program_name;
    std::vector<char*> argv{program.data()};
    // execv wants writable char pointers, so the arguments are copied; the pointers in `argv` are
    // valid while `copies` and `program` live and unchanged. The null pointer pushed last ends the
    // list.
    std::vector<std::string> copies(args.begin(), args.end());
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("MACHINE_DIR", dir.c_str(), 1);
    // execv discards this process's memory with its stdio buffers, so anything still waiting in
    // stdout would be lost without the flush.
    std::fflush(stdout);
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "machine: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}

// The query runs in a program of the machine (machine-wmi).
int Wmi(const std::string& dir, const std::vector<std::string>& args) {
    // Leaves exactly two forms: the query alone, or three arguments with --namespace in the
    // middle.
    if (args.empty() || args.size() == 2 || args.size() > 3 || (args.size() == 3 && args[1] != "--namespace")) {
        std::fputs("usage: machine wmi QUERY [--namespace NS]\n", stderr);
        return 2;
    }
    return RunOnMachine(dir, "machine-wmi", args);
}

// A window of a program of the machine (machine-listen) hears the messages.
int Listen(const std::string& dir, const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fputs("usage: machine listen MESSAGE...\n", stderr);
        return 2;
    }
    return RunOnMachine(dir, "machine-listen", args);
}

// What was printed must have reached the output (a full disk fails the command).
int CloseOutput(int result) {
    // Cleared so that a nonzero value below comes from the flush and not from an earlier call.
    // ferror remembers a failed write but not its reason, in which case errno may stay 0.
    errno = 0;
    bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    int error = errno;
    // The close can fail even after a good flush. Its reason is taken only when nothing had failed
    // before, so the first failure is the one told.
    if (std::fclose(stdout) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (!failed) return result;
    // The reason kept by CopyReplyFiles is nearer to the cause than anything the flush reports
    // afterwards.
    if (g_output_error != 0) error = g_output_error;
    std::fprintf(stderr, "machine: cannot write the output: %s\n", error != 0 ? std::strerror(error) : "write error");
    // Only success is turned into 1. A verb that failed with 2 keeps its 2.
    return result == 0 ? 1 : result;
}

// Takes off the folder option, then the verb, so every verb's function sees its own arguments from
// index 0. `--machine` is recognised only in front of the verb; behind it, it is an argument like
// any other.
int Main(std::vector<std::string> args) {
    std::string dir;
    if (args.size() >= 2 && args[0] == "--machine") {
        dir = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        // Help that was asked for is output and returns 0. A call without a command is a usage
        // error, so the same text goes to stderr and returns 2.
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (dir.empty()) dir = machine::MachineDir();
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "start") return Start(dir, args);
    if (command == "stop") return ToolRequest(dir, proto::Code::Shutdown);
    if (command == "change") return Change(dir, args);
    if (command == "dump") return Dump(dir, args);
    if (command == "registry") return Registry(dir, args);
    if (command == "send" || command == "post") return SendOrPost(dir, args, command == "send");
    if (command == "power") return Power(dir, args);
    if (command == "dialog" || command == "click" || command == "type" || command == "select" || command == "tab" ||
        command == "tree") {
        // Binds the machine's folder, so that the dialog verbs need to know nothing of
        // connections. They get the status through the pointer and tell refusals in their own
        // words.
        auto request = [&](proto::Code code, std::string* text, wire::Bytes fixed, std::uint32_t* status) {
            return ToolRequest(dir, code, text, fixed, {}, status);
        };
        if (command == "dialog") return dialog_verbs::Dialog(args, request);
        if (command == "click") return dialog_verbs::Click(args, request);
        if (command == "tab") return dialog_verbs::Tab(args, request);
        if (command == "tree") return dialog_verbs::Tree(args, request);
        return command == "type" ? dialog_verbs::Type(args, request) : dialog_verbs::Select(args, request);
    }
    if (command == "tray" || command == "menu") {
        auto request = [&](proto::Code code, std::string* text, wire::Bytes fixed, std::uint32_t* status) {
            return ToolRequest(dir, code, text, fixed, {}, status);
        };
        // Posts with the send flag 0 and so does not wait for the windows' answers. An unreachable
        // server was already reported by ToolMessage, which leaves only the refusal to tell here.
        auto post = [&](std::uint32_t window, std::uint32_t message, std::uint32_t wparam, std::uint32_t lparam) {
            MessageResult result = ToolMessage(dir, {window, message, wparam, lparam, 0, 5000});
            if (result.ok && result.error == 0) return 0;
            if (result.ok) std::fprintf(stderr, "machine: the message was refused (error %u)\n", result.error);
            return 1;
        };
        return command == "tray" ? tray_verbs::Tray(args, request, post) : tray_verbs::Menu(args, request, post);
    }
    if (command == "logoff") return Logoff(dir);
    if (command == "devicechange") return DeviceChange(dir);
    if (command == "services" && args.empty()) return Services(dir);
    if (command == "service") return Service(dir, args);
    if (command == "eventlog") return EventLog(dir, args);
    if (command == "wmi") return Wmi(dir, args);
    if (command == "listen") return Listen(dir, args);
    if (command == "screenshot") return screenshot::Command(dir, args);
    if (command == "dmi" && !args.empty() && args[0] == "read") {
        if (args.size() != 2) {
            std::fputs("usage: machine dmi read COMPONENT\n", stderr);
            return 2;
        }
        // Reads through a program of the machine, so the machine must run.
        return RunOnMachine(dir, "machine-dmi", {args[1]});
    }
    if (command == "dmi") return DmiListing(dir, args);
    if (command == "install")
        return install::Command(dir, args, SelfPath(), [&](int fd) {
            // The installer hands over its registry text as a descriptor, which takes the same way
            // as `registry import`, with the same messages and the same 0 for success.
            return RegistryRequest(dir, proto::Code::RegistryImport, "", fd);
        });
    if (command == "log") {
        // The log is read from the folder, not asked of the server, so it can also be read after
        // the machine has stopped.
        FILE* log = std::fopen((dir + "/machine.log").c_str(), "r");
        if (log == nullptr) {
            std::fprintf(stderr, "machine: no log in %s\n", dir.c_str());
            return 1;
        }
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, log)) std::fwrite(buffer, 1, n, stdout);
        std::fclose(log);
        return 0;
    }
    if (command == "devices" && args.size() == 1 && args[0] == "--tree") {
        proto::DumpHardware request{proto::DumpKind::Devnodes, 0, 0, 0};
        std::string text;
        if (int failed = ToolRequest(dir, proto::Code::DumpHardware, &text, wire::AsBytes(request))) return failed;
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (command == "status") return Listing(dir, proto::Code::ListProcesses, "no processes\n");
    if (command == "objects") return Listing(dir, proto::Code::ListObjects, "no named objects\n");
    if (command == "windows") return Listing(dir, proto::Code::ListAllWindows, "no windows\n");
    // Every other verb has returned by now, so what is left is either `devices`, handled below, or
    // unknown.
    if (command != "devices") {
        std::fprintf(stderr, "machine: unknown command %s (see machine --help)\n", command.c_str());
        return 2;
    }
    std::string text;
    int result = ToolRequest(dir, proto::Code::ListDevices, &text);
    std::fputs(text.c_str(), stdout);
    return result;
}

}  // namespace

// Leaves out the program's name. CloseOutput has to wrap the whole run, because stdout is buffered
// and a write may fail only when it is flushed at the end.
int main(int argc, char** argv) { return CloseOutput(Main(std::vector<std::string>(argv + 1, argv + argc))); }
