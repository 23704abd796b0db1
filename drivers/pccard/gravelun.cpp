// Gravelun: a Card Services client that follows the cards in up to four PC
// Card sockets and keeps for each a card name, a product text, its function
// class and its device node's registry path; it answers its version, Card
// Services' version, the information block, and a slot power request that
// removes or re-enumerates the card's device node.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "configmg.h"
#include "gravelun_protocol.h"
#include "pccard.h"
#include "vmm.h"

using namespace vmm;
using namespace gravelun;

namespace {

// Texts16 walks the table from end to end and compares codes. A code is not an index: the list has
// gaps, with 0x0128 followed by 0x012A. The scan goes on after a match, so if a code stood in two
// rows the later name would be the one used.
struct Maker {
    std::uint16_t code;
    const char* name;
};

// CISTPL_MANFID manufacturer codes.
constexpr Maker kManufacturers[] = {
    {0x0001, "AMD"},
    {0x0002, "AMI"},
    {0x0004, "Fujitsu Microelectronics/Personal Systems (Poqet)"},
    {0x0007, "Hitachi Europe, Ltd."},
    {0x0008, "Inmos"},
    {0x000B, "Intersil"},
    {0x0010, "NEC Technologies, Inc."},
    {0x0013, "Rockwell International"},
    {0x0015, "Signetics"},
    {0x0016, "Synertek"},
    {0x0019, "Xicor"},
    {0x001A, "Zilog Corporation"},
    {0x001C, "Mitsubishi Electronics"},
    {0x001F, "General Instrument"},
    {0x0020, "SGS-Thomson Microelectronics"},
    {0x0023, "Wafer Scale Integration"},
    {0x0025, "Tristar"},
    {0x0026, "Visic"},
    {0x0029, "Amtel/General Instrument"},
    {0x002A, "Ricoh Company, Ltd."},
    {0x002C, "Micron Quantum Device, Inc."},
    {0x002F, "ACTEL"},
    {0x0031, "Catalyst Semiconductor, Inc."},
    {0x0032, "Panasonic"},
    {0x0034, "Cypress Semiconductor"},
    {0x0038, "UTMC"},
    {0x003B, "Integrated CMOS Systems"},
    {0x003D, "Tektronix"},
    {0x003E, "Sun Microsystems, Inc."},
    {0x0040, "MOSEL"},
    {0x0045, "Sandisk Corporation"},
    {0x0046, "Elan Circuit Technology"},
    {0x0047, "I3 Design Systems"},
    {0x004C, "SCI Systems, Inc."},
    {0x0051, "Crosspoint Solutions"},
    {0x0052, "Alliance Semiconductor"},
    {0x0054, "Quessar"},
    {0x0057, "New Media Corporation"},
    {0x0058, "MHS Electronic"},
    {0x005B, "Kawasaki Steel"},
    {0x005D, "TECMAR"},
    {0x005E, "Exar"},
    {0x0061, "Northern Telecom Canada, Ltd."},
    {0x0083, "Fairchild"},
    {0x0085, "GTE"},
    {0x0086, "Harris"},
    {0x0089, "Intel "},
    {0x008A, "ITT Cannon"},
    {0x008C, "Monolithic Memories"},
    {0x008F, "National Semiconductor"},
    {0x0091, "RCA"},
    {0x0094, "SEEQ"},
    {0x0097, "Texas Instruments"},
    {0x009D, "AT&T Tech"},
    {0x009E, "Exel"},
    {0x00A1, "Lattice Semiconductor"},
    {0x00A2, "Symbios Logic/NCR"},
    {0x00A4, "IBM"},
    {0x00A7, "International CMOS"},
    {0x00A8, "SSSI"},
    {0x00AB, "VLSI Technology, Inc."},
    {0x00AD, "Hyundai Electronics Industries"},
    {0x00AE, "OKI Semiconductor"},
    {0x00B0, "Sharp Corporation"},
    {0x00B3, "IDT"},
    {0x00B5, "Digital Equipment Corporation"},
    {0x00B6, "LSI Logic"},
    {0x00B9, "Thinking Machine"},
    {0x00C1, "Siemens Nixdorf"},
    {0x00C4, "Plus Logic"},
    {0x00C7, "European Silicon Str"},
    {0x00C8, "Apple Computer"},
    {0x00C9, "Xilinx, Inc."},
    {0x00CB, "Protocol Engines"},
    {0x00CD, "Seiko Instruments"},
    {0x00CE, "Samsung"},
    {0x00D0, "Klic"},
    {0x00D3, "Integrated Silicon Solutions/Tandem"},
    {0x00D6, "Brooktree"},
    {0x00D9, "Performance"},
    {0x00DA, "Winbond Electronics Corporation"},
    {0x00DC, "Bright Micro, Inc."},
    {0x00DF, "PCMCIA European Chapter"},
    {0x00E0, "LG Semicon Co., Ltd."},
    {0x0100, "AT&T Paradyne"},
    {0x0101, "3Com Corporation"},
    {0x0102, "Megahertz/US Robotics Mobile Corp."},
    {0x0103, "OmniTel Inc"},
    {0x0104, "Socket Communications, Inc."},
    {0x0105, "Xircom, Inc."},
    {0x0106, "Integral Peripherals"},
    {0x0107, "PNB/US Robotics PCD"},
    {0x0108, "SMC"},
    {0x0109, "Motorola"},
    {0x010A, "Hayes Microcomputer Products"},
    {0x010B, "National Instruments"},
    {0x010C, "Digicom SPA"},
    {0x010D, "DataTrek"},
    {0x010E, "Allen-Bradley Co."},
    {0x0110, "Pure Data"},
    {0x0111, "Seagate Technology"},
    {0x0112, "American Megatrends, Inc."},
    {0x0113, "Benchmarq Electronics"},
    {0x0114, "QLogic Corporation"},
    {0x0115, "US Robotics, Inc."},
    {0x0116, "EXP Computer, Inc."},
    {0x0117, "AMT International"},
    {0x0118, "Adobe Systems"},
    {0x0119, "Capstone Technology"},
    {0x011A, "IDEAssociates"},
    {0x011B, "Paace Micro"},
    {0x011C, "Quanta Computer, Inc."},
    {0x011D, "Cogent Data Technologies, Inc."},
    {0x011E, "Secured Communications, Inc."},
    {0x011F, "Chaplet Systems"},
    {0x0120, "Mykotronx, Inc."},
    {0x0121, "Olicom A/S"},
    {0x0122, "WIBU-Systems AG"},
    {0x0123, "CIM Engineering (USA), Inc."},
    {0x0124, "Nokia Corporation"},
    {0x0125, "3DO Company"},
    {0x0126, "Proxim"},
    {0x0127, "IBP Ges.f. Messtechnik GmbH"},
    {0x0128, "DSP Solutions, Inc."},
    {0x012A, "Expertronics"},
    {0x012B, "Creative Labs"},
    {0x012D, "Communicate Limited"},
    {0x012E, "Macronix America, Inc."},
    {0x012F, "Adaptec, Inc."},
    {0x0130, "Future Domain Corporation"},
    {0x0131, "Novalink Technologies/Flat Connections, Inc."},
    {0x0132, "Smart Modular Technologies"},
    {0x0133, "AMP, Inc."},
    {0x0134, "Lasat Communications A/S"},
    {0x0135, "Magic Ram, Inc."},
    {0x0136, "EZ Show Systems, Inc."},
    {0x0137, "Quatech"},
    {0x0138, "Varnel Computer Corp."},
    {0x0139, "Mission Peak Designs"},
    {0x013A, "Eicon Technology Corporation"},
    {0x013B, "Bondwell Industrial"},
    {0x013C, "Line Switch M.B. srl"},
    {0x013D, "ACEEXCorporation"},
    {0x013E, "Microcom"},
    {0x013F, "Racore Computer Products"},
    {0x0140, "Ositech Communications"},
    {0x0141, "Madge Networks"},
    {0x0142, "Wavetron Microsystems"},
    {0x0143, "Grey Cell Systems, Ltd."},
    {0x0144, "Group Technologies"},
    {0x0145, "Excalibur Systems, Inc."},
    {0x0146, "Asante Technologies"},
    {0x0147, "WesTest Engineering Corporation"},
    {0x0148, "Keithley Metrabyte"},
    {0x0149, "D-Link Corporation"},
    {0x014A, "Accurite Technologies, Inc."},
    {0x014B, "Berg Electronics"},
    {0x014C, "ILC Data Device Corporation"},
    {0x014D, "Simple Technology, Inc."},
    {0x014E, "Cirrus Logic"},
    {0x014F, "Data Broadcasting Corporation"},
    {0x0150, "Frederick Engineering"},
    {0x0151, "TGA Systems"},
    {0x0152, "Canopus Co., Ltd."},
    {0x0153, "Data Translation, Inc."},
    {0x0154, "Development Concepts"},
    {0x0155, "Communication Automation & Control"},
    {0x0156, "AT&T Global Information Systems"},
    {0x0157, "Gemplus Card International Co."},
    {0x0158, "Practical Peripherals"},
    {0x0159, "Telequip Corporation"},
    {0x015A, "VLSI Vision Limited"},
    {0x015B, "Invectec Corporation"},
    {0x015C, "Corelis, Inc."},
    {0x015D, "Elan Digital Systems, Ltd."},
    {0x015E, "Banksia Technology Pty Ltd"},
    {0x015F, "Aironet Wireless Communications"},
    {0x0160, "Brain Boxes"},
    {0x0161, "Katron Technologies"},
    {0x0162, "Cardwell"},
    {0x0163, "3M"},
    {0x0164, "Corporate Systems Center"},
    {0x0165, "Amber Logic, Ltd."},
    {0x0166, "Akyman Financial Services"},
    {0x0167, "Sealevel Systems, Inc."},
    {0x0168, "Softing GmbH"},
    {0x0169, "Fair Point Communcations"},
    {0x016A, "RK Data Systems"},
    {0x016B, "Ericsson Mobile Communications AB"},
    {0x016C, "Psion Dacom PLC"},
    {0x016D, "ADD Industry OY"},
    {0x016E, "Norand Corporation"},
    {0x016F, "IPS Electronics"},
    {0x0170, "Trimble Navigation"},
    {0x0171, "SCII Telecom, Ltd."},
    {0x0173, "Artic Technologies"},
    {0x0174, "Microspeed"},
    {0x0175, "PMC (Premax Microelectronics Corp.)"},
    {0x0176, "Digital Design GmbH"},
    {0x0177, "Methode Electronics"},
    {0x0178, "Quadrant International, Inc."},
    {0x0179, "Agema Infrared Systems"},
    {0x017A, "Honeywell"},
    {0x017B, "Applied Systems"},
    {0x017C, "Measurements Group Inc"},
    {0x017D, "Silicon Systems"},
    {0x017E, "Greystone Peripherals, Inc."},
    {0x017F, "J.C. Designs Ltd"},
    {0x0180, "Edge Diagnostic Systems"},
    {0x0181, "SAIC"},
    {0x0182, "KNX Ltd"},
    {0x0183, "Paralon Technologies Inc"},
    {0x0184, "Biopac Systems, Inc."},
    {0x0185, "Eiger Labs, Inc."},
    {0x0186, "Kingston Technology Corporation"},
    {0x0188, "X-Net OY"},
    {0x0189, "Chrysalis Information Tech"},
    {0x018A, "Kingmax Technology, Inc."},
    {0x018B, "Ballard Technology"},
    {0x018C, "Global Village"},
    {0x018D, "ESD GmbH"},
    {0x018E, "Turtle Beach Systems"},
    {0x018F, "Crypto AG"},
    {0x0190, "Datakey, Inc"},
    {0x0191, "Sercel"},
    {0x0192, "Sierra Wireless, Inc."},
    {0x0193, "Nanoteq"},
    {0x0194, "Dayna Communications, Inc."},
    {0x0195, "Photonics Corporation"},
    {0x0196, "Air Access"},
    {0x0197, "Spectrix"},
    {0x0198, "Verisys"},
    {0x0199, "University of Dortmund"},
    {0x019B, "Maruda Techvision, Ltd."},
    {0x019C, "Data Encryption Systems"},
    {0x019D, "Zentrum Mikroelectronik"},
    {0x019E, "Ran Data - Hawker"},
    {0x019F, "Dassault A.T."},
    {0x01A0, "Datasonix Corporation"},
    {0x01A1, "S-S Technologies"},
    {0x01A2, "Ecoms"},
    {0x01A3, "ATEMCO"},
    {0x01A4, "Netcomm Limited"},
    {0x01A5, "Winnov, L.P."},
    {0x01A6, "Raytheon Company"},
    {0x01A7, "AMV GmbH"},
    {0x01A8, "Symbionics Networks, Ltd."},
    {0x01A9, "LogiData Tech Electronics"},
    {0x01AA, "Trans Digital Corporation"},
    {0x01AB, "Solectek Corporation"},
    {0x01AC, "OTW Technology"},
    {0x01AD, "Racal-Datacom"},
    {0x01AE, "International Microsystems"},
    {0x01AF, "Philips Crypto BV"},
    {0x01B0, "iPower"},
    {0x01B1, "Kontron Electronik GmbH"},
    {0x01B2, "Fujifilm Microdevices Co, Ltd."},
    {0x01B3, "Introcom"},
    {0x01B4, "INES Inc"},
    {0x01B5, "Pacific Avionics"},
    {0x01B6, "Wandel & Goltermann GmbH"},
    {0x01B7, "Zytrax Communications"},
    {0x01B8, "Solitron Technologies, Inc."},
    {0x01B9, "LXE, Inc."},
    {0x01BA, "Advanced Electronics"},
    {0x01BB, "Thomson-CSF"},
    {0x01BC, "Pantronix Corporation"},
    {0x01BD, "Echelon Corporation"},
    {0x01BE, "CNF"},
    {0x01BF, "Accton Technology Corporation"},
    {0x01C0, "ViaSat Inc"},
    {0x01C1, "Pulse Engineering"},
    {0x01C2, "Qualcomm, Inc."},
    {0x01C3, "Gage Talker Cim Works"},
    {0x01C4, "S.A.T."},
    {0x01C5, "Computer Boards, Inc."},
    {0x01C6, "Intellicard Systems Pte., Ltd."},
    {0x01C7, "Norris Communications"},
    {0x01C8, "Security Dynamics, Inc."},
    {0x01C9, "Visiontek"},
    {0x01CA, "Edimax Technology Co., Ltd"},
    {0x01CB, "Hermstedt GmbH"},
    {0x01CC, "Old B"},
    {0x01CD, "Digital Technology"},
    {0x01CE, "Miram International Inc"},
    {0x01CF, "Temic Telefunken Microelectronic GmbH"},
    {0x01D0, "Creative System Solutions"},
    {0x01D1, "Sigma Data"},
    {0x01D2, "Digi International"},
    {0x01D3, "MSC Vertriebs GmbH"},
    {0x01D4, "Universal Microelectronics Co.Ltd."},
    {0x01D5, "Chartered Electronic Industries"},
    {0x01D6, "Z-Com, Inc."},
    {0x01D7, "Northrop Grumman"},
    {0x01D8, "Margi Systems"},
    {0x01D9, "CHASE Advanced Technologies"},
    {0x01DA, "Silicom, Ltd."},
    {0x01DB, "Capital Equipment Corp."},
    {0x01DC, "Image Data Design, Ltd."},
    {0x01DD, "Centennial Technologies, Inc."},
    {0x01DE, "Krautkramer GmbH & Co."},
    {0x01DF, "Avatar System Corp."},
};
// A row lost or added by mistake stops the build here; whoever edits the table on purpose must
// change this number too.
static_assert(std::size(kManufacturers) == 302);

// Looked up by FunctionName, which takes the first match. The codes jump from 0x0A to 0xFE, so
// they are compared and not used as an index.
struct Function {
    std::uint8_t code;
    const char* name;
};

// CISTPL_FUNCID function codes.
constexpr Function kFunctions[] = {
    {0x00, "Combo"},           {0x01, "Memory"},          {0x02, "Serial Port/Modem"}, {0x03, "Parallel Port"},
    {0x04, "Fixed Disk"},      {0x05, "Video Adapter"},   {0x06, "Network Adapter"},   {0x07, "AIMS"},
    {0x08, "SCSI Bridge"},     {0x09, "Security"},        {0x0A, "Instrumentation"},   {0xFE, "Vendor Specific"},
    {0xFF, "N/A"},
};

// These three are handed to Tuples as the wanted tuple: VERS_1 gives the maker and product texts,
// MANFID the code for kManufacturers, FUNCID the codes for kFunctions.
constexpr std::uint8_t CISTPL_VERS_1 = 0x15;
constexpr std::uint8_t CISTPL_MANFID = 0x20;
constexpr std::uint8_t CISTPL_FUNCID = 0x21;

// Decides where BuildTexts gets its texts: cardbus reads the registry values of the device node,
// the other two read the card's tuples.
enum class Kind { none, card16, cardbus };

// The driver's own side of a socket, kept out of the block that callers receive. A node of 0 means
// the last walk of the device tree found no card node for this socket.
struct Socket {
    DEVNODE node = 0;
    Kind kind = Kind::none;
    // Resync compares it with node to see whether the texts are out of date, so VisitNode has to
    // carry it over when it replaces the rest of the record.
    DEVNODE texts_node = 0;  // the node the texts were last built with
};

// The callback, the requests and the tree walk all work on one instance of this. block is the part
// copied out whole to a caller; sockets[s] and block.socket[s] describe the same socket and are
// cleared together by ClearRecord.
struct State {
    PcCardInfoBlock block{};
    Socket sockets[kSockets];
    // Bridges in the order the tree walk meets them. The position is the socket number: bridges[1]
    // is the parent of a CardBus card in socket 1, and it is the node re-enumerated to power
    // socket 1 on.
    std::vector<DEVNODE> bridges;
    // Passed by address in the Card Services calls made after registration. It may be set by a
    // callback before RegisterClient has returned.
    std::uint32_t handle = 0;
    bool have_handle = false;
    bool registered = false;
    bool client = false;  // RegisterClient succeeded
    // Revision in the high half and level in the low half; it stays 0 until ReadServicesInfo
    // succeeds.
    std::uint32_t cs_version = 0;
};

State g;

void Debug(const std::string& text) { Out_Debug_String((kModulePrefix + text).c_str()); }

// The sockets that have records: Card Services may count more than four.
unsigned SocketCount() { return g.block.sockets < kSockets ? g.block.sockets : kSockets; }

// N comes from the array itself, so the field's size can't be given wrongly. Clearing first
// removes what a longer earlier text left behind, and at most N - 1 bytes are copied, which keeps
// the final zero: a text of 85 characters in an 80-byte field is cut to 79.
template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N - 1);
}

std::string CleanWhiteSpace(const std::string& text) {
    // Trims both ends and keeps inner blanks. For "  Halbrecht " the first kept character is at 2
    // and the last at 10, so 9 characters are taken.
    std::size_t first = text.find_first_not_of(" \t\r\n");
    // A text of blanks alone has no first character to keep, and substr would throw on npos.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Compares without regard to case, as registry class names may be written either way. The casts to
// unsigned char are needed because tolower is undefined for negative values, which a plain char
// above 0x7F can have.
bool IEquals(const std::string& a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Returns a string literal and not null, even for a code outside the table: 0x0C gives "Unknown".
const char* FunctionName(std::uint8_t code) {
    for (const Function& f : kFunctions)
        if (f.code == code) return f.name;
    return "Unknown";
}

// ---- the card's tuples ----

// The data of every tuple `code` of the socket's card, in CIS order.
std::vector<std::vector<std::uint8_t>> Tuples(unsigned socket, std::uint8_t code) {
    std::vector<std::vector<std::uint8_t>> found;
    // The argument packet and the buffer for the tuple's bytes lie together because GetTupleData
    // is given the whole structure and its length. A tuple's length field is one byte, so 255
    // bytes are enough for the data.
    struct {
        CsTupleDataArgs args;
        std::uint8_t data[255];
    } t{};
    t.args.tuple.socket = static_cast<std::uint16_t>(socket);
    t.args.tuple.desired_tuple = code;
    // GetFirstTuple and GetNextTuple take just the inner tuple packet. The same packet is used
    // throughout the loop, since it carries the position from one tuple to the next.
    CS_RESULT r = CardServices(CS_GetFirstTuple, &g.handle, nullptr, sizeof(CsTupleArgs), &t.args.tuple);
    // A CIS holds at most a few dozen tuples; the bound keeps a looping one
    // from holding the driver.
    for (int n = 0; r == CS_SUCCESS && n < 64; ++n) {
        // Set again for each tuple because the packet is reused: data is wanted from the tuple's
        // start, up to the full buffer, and an earlier length must not be taken for this tuple's.
        t.args.tuple.tuple_offset = 0;
        t.args.data_max = sizeof t.data;
        t.args.data_length = 0;
        // A tuple whose data can't be read is left out, and the walk goes on to the next one.
        if (CardServices(CS_GetTupleData, &g.handle, nullptr, sizeof t, &t) == CS_SUCCESS) {
            // The reported length is held to the buffer, so the copy below can't read past data.
            const std::uint16_t length = t.args.data_length < sizeof t.data ? t.args.data_length : sizeof t.data;
            found.emplace_back(t.data, t.data + length);
        }
        r = CardServices(CS_GetNextTuple, &g.handle, nullptr, sizeof(CsTupleArgs), &t.args.tuple);
    }
    return found;
}

// The texts of a VERS_1 tuple: manufacturer, product, additional
// information, each ended by a zero inside the tuple.
std::vector<std::string> Vers1Texts(const std::vector<std::uint8_t>& data) {
    // The bytes 4, 1, 'A', 0, 'B', 0 give "A" and "B": the scan starts at 2, ends the first text
    // at 3, the second at 5, and stops at 6. An empty text keeps its place in the list, so a
    // missing manufacturer doesn't move the product into its position.
    std::vector<std::string> texts;
    std::size_t at = 2;  // after the release numbers
    while (at < data.size() && data[at] != 0xFF) {
        std::size_t end = at;
        while (end < data.size() && data[end] != 0 && data[end] != 0xFF) ++end;
        texts.emplace_back(reinterpret_cast<const char*>(data.data()) + at, end - at);
        // A text that meets 0xFF or the end of the data without its zero is still kept, as the
        // last one.
        if (end >= data.size() || data[end] == 0xFF) break;
        at = end + 1;
    }
    return texts;
}

// ---- the registry ----

std::string DeviceId(DEVNODE node) {
    // An empty result stands for both node 0 and a failed call. EnumValue and BuildTexts test for
    // it and then give an empty value or path.
    char id[256] = {};
    if (node == 0 || _CONFIGMG_Get_Device_ID(node, id, sizeof id, 0) != CR_SUCCESS) return "";
    return id;
}

// Reads a value from the node's key under HKEY_LOCAL_MACHINE\enum. A missing node, key or value
// gives the same empty text as an empty value, so callers need just one test before falling back.
std::string EnumValue(DEVNODE node, const char* name) {
    const std::string id = DeviceId(node);
    if (id.empty()) return "";
    VMMHKEY key = 0;
    if (_RegOpenKey(HKEY_LOCAL_MACHINE_0, ("enum\\" + id).c_str(), &key) != 0) return "";
    char value[256] = {};
    // One byte less than the buffer is offered, so the last zero stays in place when the stored
    // text fills it.
    std::uint32_t size = sizeof value - 1;
    std::uint32_t type = 0;
    std::uint32_t r = _RegQueryValueEx(key, name, nullptr, &type, value, &size);
    // Closed before the query's result is looked at, so a failed query doesn't leave the key open.
    _RegCloseKey(key);
    return r == 0 ? std::string(value, strnlen(value, sizeof value)) : "";
}

// Stands in for a FUNCID tuple: it gives the function code for a 16-bit card that has none, and
// for CardBus cards. An unlisted or empty class gives kNoFunction.
std::uint8_t ClassFunction(DEVNODE node, const std::string& class_name) {
    if (IEquals(class_name, "Modem")) return 0x02;
    if (IEquals(class_name, "MTD")) return 0x01;
    // Flash cards can also come under the disk controller class. A description containing "Intel",
    // in exactly that case, makes the card memory (0x01); otherwise it is a fixed disk (0x04).
    if (IEquals(class_name, "hdc"))
        return EnumValue(node, "DeviceDesc").find("Intel") != std::string::npos ? 0x01 : 0x04;
    if (IEquals(class_name, "Net")) return 0x06;
    if (IEquals(class_name, "SCSIAdapter")) return 0x08;
    return kNoFunction;
}

// ---- the socket records ----

// Without a manufacturer the name starts at the function names.
std::string CardName(const std::string& maker, const std::string& functions) {
    // "Halbrecht" and "Net" give "Halbrecht - Net Device", and the maker alone gives "Halbrecht
    // Device". When both are empty the name stays empty, without a lone " Device".
    std::string name = maker;
    if (!functions.empty()) name += (name.empty() ? "" : " - ") + functions;
    if (!name.empty()) name += " Device";
    return name;
}

// Builds the record of a 16-bit card from its tuples, and turns to the device node when the card
// names no function. It also works before the node exists; the class lookup then finds nothing.
void Texts16(unsigned s) {
    PcCardSocketInfo& info = g.block.socket[s];
    std::string vers1_maker, product;
    auto vers1 = Tuples(s, CISTPL_VERS_1);
    // The first VERS_1 tuple alone is used. Its texts are optional from the end backwards, hence
    // the separate size tests; a blank third text adds no comma, while "56K Fax Modem" and "V.90"
    // become "56K Fax Modem, V.90".
    if (!vers1.empty()) {
        std::vector<std::string> texts = Vers1Texts(vers1.front());
        if (texts.size() > 0) vers1_maker = CleanWhiteSpace(texts[0]);
        if (texts.size() > 1) product = CleanWhiteSpace(texts[1]);
        if (texts.size() > 2 && !CleanWhiteSpace(texts[2]).empty()) product += ", " + CleanWhiteSpace(texts[2]);
    }
    std::string table_maker;
    // The first MANFID tuple with at least two bytes decides, whether or not its code is in the
    // table. The code is stored low byte first: 0x38, 0x01 is 0x0138.
    for (const auto& t : Tuples(s, CISTPL_MANFID)) {
        if (t.size() < 2) continue;
        const std::uint16_t code = static_cast<std::uint16_t>(t[0] | t[1] << 8);
        for (const Maker& m : kManufacturers)
            if (m.code == code) table_maker = CleanWhiteSpace(m.name);
        break;
    }
    std::string maker;
    // With both names at hand, the table's is taken if it is IBM or begins with the same letter as
    // the card's own text: "VARNEL" becomes "Varnel Computer Corp.", but "Halbrecht" stays when
    // the table says "3Com Corporation". Otherwise the VERS_1 text is used, so a table name alone
    // puts no maker in the card name. The test for empty texts also guards the two [0] accesses.
    if (!table_maker.empty() && !vers1_maker.empty())
        maker = table_maker == "IBM" || table_maker[0] == vers1_maker[0] ? table_maker : vers1_maker;
    else
        maker = vers1_maker;

    std::string functions;
    info.function = kNoFunction;
    bool first = true;
    // The name lists the functions of all non-empty FUNCID tuples, but the record holds a single
    // code, the first. Codes 2 and 6 give function 2 and "Serial Port/Modem and Network Adapter".
    for (const auto& t : Tuples(s, CISTPL_FUNCID)) {
        if (t.empty()) continue;
        if (first) info.function = t[0];
        functions += (first ? "" : " and ") + std::string(FunctionName(t[0]));
        first = false;
    }
    // first is still true when no FUNCID tuple had data, so the node's class has to supply the
    // function. With kNoFunction the name is left without a function part.
    if (first) {
        info.function = ClassFunction(g.sockets[s].node, EnumValue(g.sockets[s].node, "CLASS"));
        if (info.function != kNoFunction) functions = FunctionName(info.function);
    }
    Put(info.card_name, CardName(maker, functions));
    Put(info.product, product);
    Put(info.serial, "");
    Put(info.asset_tag, "");
}

// Builds the record from the node's registry values, without reading tuples. The name uses the
// class as it is written there, not the text from kFunctions, so a network card reads "Net" here
// and "Network Adapter" in Texts16.
void TextsCardBus(unsigned s) {
    PcCardSocketInfo& info = g.block.socket[s];
    const DEVNODE node = g.sockets[s].node;
    const std::string class_name = EnumValue(node, "CLASS");
    Put(info.card_name, CardName(EnumValue(node, "MFG"), class_name));
    info.function = ClassFunction(node, class_name);
    // The friendly name is preferred; the description is read only when there is none.
    std::string product = EnumValue(node, "FRIENDLYNAME");
    if (product.empty()) product = EnumValue(node, "DEVICEDESC");
    Put(info.product, product);
    Put(info.serial, "");
    Put(info.asset_tag, "");
}

// Needs sockets[s].node and kind to be current, which is the work of FindPcCardDevNodes. Noting
// the node at the end keeps Resync from reading the same card again on the next request.
void BuildTexts(unsigned s) {
    if (g.sockets[s].kind == Kind::cardbus)
        TextsCardBus(s);
    else
        Texts16(s);
    const std::string id = DeviceId(g.sockets[s].node);
    Put(g.block.socket[s].path, id.empty() ? "" : "HKEY_LOCAL_MACHINE\\ENUM\\" + id);
    g.sockets[s].texts_node = g.sockets[s].node;
}

// Call it after the tree walk: BuildTexts takes the kind and node from sockets[s].
void ProcessInsertion(unsigned s) {
    g.block.present[s] = 1;
    g.block.state[s] = kStateInserted;
    BuildTexts(s);
}

void ClearRecord(unsigned s) {
    g.block.present[s] = 0;
    g.block.state[s] = kStateNoCard;
    std::memset(&g.block.socket[s], 0, sizeof g.block.socket[s]);
    // The memset leaves function 0, which the table calls "Combo", so an empty socket has to be
    // marked afterwards.
    g.block.socket[s].function = kNoFunction;
    // Forgets texts_node too, so a card put back in the same node has its texts built anew.
    g.sockets[s] = {};
}

// A second removal does nothing. That matters because a power-off clears the record itself and a
// removal event for the same card may follow.
void ProcessRemoval(unsigned s) {
    if (g.block.present[s]) ClearRecord(s);
}

// ---- the device tree ----

void VisitNode(DEVNODE node) {
    std::uint32_t type = 0, size = sizeof(std::uint32_t), info = 0;
    // For a PCMCIA node info is the socket number, which ties the node to its record directly. A
    // node without bus information is passed over, though its children are still walked.
    if (_CONFIGMG_Get_Bus_Info(node, &type, &size, &info, 0) != CR_SUCCESS) return;
    if (type == BusType_PCMCIA) {
        // A socket number beyond the four records is ignored.
        if (info < kSockets) g.sockets[info] = {node, Kind::card16, g.sockets[info].texts_node};
        return;
    }
    if (type != BusType_PCI) return;
    // A PCI node of class PCMCIA is a socket bridge, not a card.
    if (IEquals(EnumValue(node, "CLASS"), "PCMCIA")) {
        g.bridges.push_back(node);
        return;
    }
    DEVNODE parent = 0;
    if (_CONFIGMG_Get_Parent(&parent, node, 0) != CR_SUCCESS) return;
    // A PCI node is a CardBus card when its parent is a known bridge, and the bridge's position
    // gives the socket. This relies on the parent having been visited first. If a bridge has
    // several child nodes, the last one visited stays in the record.
    for (std::size_t n = 0; n < g.bridges.size() && n < kSockets; ++n)
        if (g.bridges[n] == parent) g.sockets[n] = {node, Kind::cardbus, g.sockets[n].texts_node};
}

void FindPcCardDevNodes() {
    // Has to run before the loop below, which wipes the kind it looks for. The dropped CardBus
    // records come back through ProcessInsertion: Resync does that for all sockets, other callers
    // for their own socket, leaving the rest to the next Resync.
    for (unsigned s = 0; s < kSockets; ++s)
        if (g.sockets[s].kind == Kind::cardbus) ProcessRemoval(s);
    // texts_node is left alone, so a 16-bit card still in the same node isn't read again.
    for (Socket& socket : g.sockets) {
        socket.node = 0;
        socket.kind = Kind::none;
    }
    g.bridges.clear();
    DEVNODE root = 0;
    // When no node can be located the nodes stay 0, and Resync then treats the cards as gone.
    if (_CONFIGMG_Locate_DevNode(&root, nullptr, 0) != CR_SUCCESS) return;
    // Climbs until a node has no parent; root is replaced only after a successful call, so it ends
    // on the topmost node.
    for (DEVNODE up = 0; _CONFIGMG_Get_Parent(&up, root, 0) == CR_SUCCESS;) root = up;
    // Depth first, parents before their children; the bound keeps a
    // malformed tree from holding the driver.
    std::vector<DEVNODE> pending{root};
    for (int visited = 0; !pending.empty() && visited < 4096; ++visited) {
        DEVNODE node = pending.back();
        pending.pop_back();
        VisitNode(node);
        std::vector<DEVNODE> children;
        DEVNODE child = 0;
        // The first child and then its siblings, with a bound of its own in case the sibling chain
        // loops.
        for (CONFIGRET r = _CONFIGMG_Get_Child(&child, node, 0); r == CR_SUCCESS && children.size() < 4096;
             r = _CONFIGMG_Get_Sibling(&child, child, 0))
            children.push_back(child);
        // Pushed in reverse, so the first child is on top of the stack and is visited next. The
        // order of bridges, and with it the socket numbers of CardBus cards, depends on this.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

// A failed call leaves the earlier count and version in place.
void ReadServicesInfo() {
    CsCardServicesInfo info{};
    if (CardServices(CS_GetCardServicesInfo, &g.handle, nullptr, sizeof info, &info) != CS_SUCCESS) return;
    // The block has one byte for the count. A count of 256 would turn into 0 if it were simply
    // narrowed, so larger values become 255.
    g.block.sockets = static_cast<std::uint8_t>(info.count > 255 ? 255 : info.count);
    // Revision 0x0100 and level 0x0210 give 0x01000210. The cast comes before the shift so that it
    // is done in 32 bits.
    g.cs_version = static_cast<std::uint32_t>(info.revision) << 16 | info.level;
}

// ---- Card Services events ----

CS_RESULT OnCsCallback(std::uint16_t event, std::uint16_t socket, std::uint32_t handle, void* buffer,
                       const std::uint32_t*) {
    // Events can arrive before RegisterClient has returned its handle, and the calls made while
    // handling them need one. The first handle seen here is kept, and OnInitComplete doesn't
    // replace it.
    if ((event == CSE_REGISTRATION_COMPLETE || event == CSE_CARD_INSERTION) && !g.have_handle) {
        g.handle = handle;
        g.have_handle = true;
    }
    switch (event) {
        case CSE_REGISTRATION_COMPLETE: g.registered = true; break;
        case CSE_CLIENT_INFO: {
            if (buffer == nullptr) return CS_BAD_ARGS;
            // The test's log shows how Card Services reads the first fields: a length of 0 out of
            // 20, attributes 001Ch, revision 0095h, level 0210h and date 24D2h.
            CsClientInfo info{20, 0, 0x1C, kVersion, 0x0210, 0x24D2, 0, 0, 0, 0};
            std::memcpy(buffer, &info, sizeof info);
            break;
        }
        case CSE_SS_UPDATED:
            // Read first, because SocketCount below works from the new count.
            ReadServicesInfo();
            Debug("socket services updated, " + std::to_string(g.block.sockets) + " sockets");
            // Each socket's texts from its own kind of card.
            for (unsigned s = 0; s < SocketCount(); ++s)
                if (g.block.present[s]) BuildTexts(s);
            break;
        case CSE_CARD_INSERTION:
            // The count is 0 until ReadServicesInfo has run, so an earlier insertion is ignored
            // here; the next Resync picks the card up from its device node.
            if (socket >= SocketCount()) break;
            Debug("card inserted in socket " + std::to_string(socket));
            FindPcCardDevNodes();
            // The event can come before the card's node exists. Such a card is taken as a 16-bit
            // one, whose tuples can be read without a node; its path stays empty until Resync
            // finds the node and rebuilds the texts.
            if (g.sockets[socket].kind == Kind::none) g.sockets[socket].kind = Kind::card16;
            ProcessInsertion(socket);
            break;
        case CSE_CARD_REMOVAL:
            if (socket >= SocketCount()) break;
            Debug("card removed from socket " + std::to_string(socket));
            ProcessRemoval(socket);
            break;
        default: break;
    }
    return CS_SUCCESS;
}

void OnInitComplete() {
    // Without Card Services nothing is registered and the socket count stays 0, so a power request
    // is refused with kResultBadSocket.
    if (PCCARD_Get_Version() == 0) return;
    // Done before registering, since callbacks may fill the records from then on and clearing them
    // later would lose a card already reported.
    for (unsigned s = 0; s < kSockets; ++s) ClearRecord(s);
    g.bridges.clear();
    CsRegisterClientArgs args{0x1C, 0x0780, {0, 0}, 0x0210};
    std::uint32_t handle = 0;
    if (CardServices(CS_RegisterClient, &handle, reinterpret_cast<void*>(&OnCsCallback), sizeof args, &args) !=
        CS_SUCCESS) {
        Debug("RegisterClient failed");
        return;
    }
    g.client = true;
    if (!g.have_handle) g.handle = handle;
    // Comes after the handle is settled, which the call needs. From here on SocketCount lets
    // events and power requests through.
    ReadServicesInfo();
}

// ---- requests ----

// The records made to agree with the device tree: the walk drops the
// CardBus cards, which come back here with the 16-bit ones it finds.
void Resync() {
    FindPcCardDevNodes();
    for (unsigned s = 0; s < kSockets; ++s) {
        // Three cases: a node without a record is a new card, a record without a node is a card
        // that has gone, and a node other than the one the texts came from calls for new texts. A
        // 16-bit card with an unchanged node falls through all three and costs no tuple reads.
        if (g.sockets[s].node != 0 && !g.block.present[s])
            ProcessInsertion(s);
        else if (g.sockets[s].node == 0 && g.block.present[s])
            ProcessRemoval(s);
        else if (g.sockets[s].node != 0 && g.sockets[s].node != g.sockets[s].texts_node)
            BuildTexts(s);  // the node came after the insertion
    }
}

// The device tree is walked on each request, so the answer doesn't depend on an event having
// arrived.
void GetPcCardInfo(PcCardInfoBlock& out) {
    Resync();
    std::memcpy(&out, &g.block, sizeof out);
}

// State and socket are checked before anything is touched. The Resync that follows makes the
// presence test, the node and the bridge list match the tree as it is now.
std::uint32_t SetPowerState(const SlotPowerRequest& request) {
    if (request.state != kPowerOn && request.state != kPowerOff) return kResultBadState;
    if (request.socket >= SocketCount()) return kResultBadSocket;
    const unsigned s = request.socket;
    Resync();
    if (request.state == kPowerOff) {
        if (!g.block.present[s]) return kResultNoCard;
        const DEVNODE node = g.sockets[s].node;
        // The query lets the drivers of the subtree object first; the removal follows only if they
        // agree. Node 0 is refused before either call.
        if (node == 0 || _CONFIGMG_Query_Remove_SubTree(node, 0) != CR_SUCCESS ||
            _CONFIGMG_Remove_SubTree(node, 0) != CR_SUCCESS)
            return kResultConfigFailed;
        // The record is cleared at once, without waiting for Card Services to report the removal.
        ProcessRemoval(s);
        return kResultDone;
    }
    // A card that is already on isn't re-enumerated.
    if (g.block.present[s]) return kResultDone;
    // The bridge at position s is asked to look for its children again, and the pending
    // configuration events are run at once, so that the new card node exists when the tree is
    // walked below.
    if (s >= g.bridges.size() || _CONFIGMG_Reenumerate_DevNode(g.bridges[s], 0) != CR_SUCCESS ||
        _CONFIGMG_Process_Events_Now(0) != CR_SUCCESS)
        return kResultConfigFailed;
    FindPcCardDevNodes();
    // The bridge answered but no card turned up, which is told apart from a configuration failure.
    if (g.sockets[s].node == 0) return kResultNoCard;
    ProcessInsertion(s);
    return kResultDone;
}

std::uint32_t OnDeviceIoControl(DIOCParams& p) {
    if (p.lpcbBytesReturned != 0) *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof(PcCardInfoBlock);
    switch (p.dwIoControlCode) {
        case GRAVELUNVXD_GET_VERSION:
            // The size is checked before the write: a short buffer gets kResultBadBuffer and its
            // contents stay as they were.
            if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof kVersion) return kResultBadBuffer;
            std::memcpy(FromLinear<void>(p.lpvOutBuffer), &kVersion, sizeof kVersion);
            return kResultDone;
        case GRAVELUNVXD_GET_CS_VERSION:
            if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof g.cs_version) return kResultBadBuffer;
            std::memcpy(FromLinear<void>(p.lpvOutBuffer), &g.cs_version, sizeof g.cs_version);
            return kResultDone;
        case GRAVELUNVXD_GET_PCCARD_INFO:
            if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(PcCardInfoBlock)) return kResultBadBuffer;
            GetPcCardInfo(*FromLinear<PcCardInfoBlock>(p.lpvOutBuffer));
            return kResultDone;
        case GRAVELUNVXD_SET_SLOT_POWER: {
            if (p.lpvInBuffer == 0 || p.cbInBuffer < sizeof(SlotPowerRequest)) return kResultBadBuffer;
            // The request is copied to a local, so the checks in SetPowerState and the work after
            // them see the same two values.
            SlotPowerRequest request;
            std::memcpy(&request, FromLinear<void>(p.lpvInBuffer), sizeof request);
            return SetPowerState(request);
        }
        // Windows 9x sends the opening and closing of a device handle through this same entry with
        // codes of their own. Opening must be answered with success, or CreateFile would fail.
        default: return kResultDone;
    }
}

std::uint32_t GravelunControlProc(std::uint32_t message, ControlRegs& regs) {
    switch (message) {
        case Init_Complete: OnInitComplete(); return 0;
        case Sys_Dynamic_Device_Exit:
            // Only a client that was registered is deregistered, and clearing the flag keeps a
            // second exit message from doing it twice.
            if (g.client) CardServices(CS_DeregisterClient, &g.handle, nullptr, 0, nullptr);
            g.client = false;
            return 0;
        // ESI holds the linear address of the request's parameters, and the value returned becomes
        // the result of the caller's DeviceIoControl.
        case W32_DeviceIoControl: return OnDeviceIoControl(*FromLinear<DIOCParams>(regs.esi));
        default: return 0;
    }
}

}  // namespace

// The control procedure is the one function handed over here. Apart from the Card Services
// callback, which OnInitComplete registers, everything enters the driver through it.
VXD_DESCRIPTOR(GRAVELUN, "GRAVELUN", 1, 0, 0, 0x16900000, GravelunControlProc, nullptr, nullptr, nullptr);
