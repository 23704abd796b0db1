/*
 * Builds, keeps and prints the 128-byte EDID block with which a simulated monitor identifies
 * itself. BuildEdid turns description fields into a block, or reports why it cannot; Display holds
 * that block, or one given ready-made, and hands out copies only while the monitor can be read.
 * Run-time changes enter through DisplayDevice::Change, which passes status values on to the block
 * the Display holds. Whatever alters the block must end with FixEdidChecksum, because byte 127
 * depends on all the bytes before it.
 */
#include "machine/display.h"

#include <algorithm>
#include <charconv>

#include "change_values.h"
#include "machine.h"

namespace simpc {

namespace {

// Established timings in bit order of the 16-bit word byte 35 x 256 + byte
// 36 (bit 0 is 1280 x 1024 at 75 Hz), then bit 7 of byte 37.
constexpr VideoMode kEstablished[17] = {
    {1280, 1024, 75}, {1024, 768, 75}, {1024, 768, 70}, {1024, 768, 60}, {1024, 768, 87},
    {832, 624, 75},   {800, 600, 75},  {800, 600, 72},  {800, 600, 60},  {800, 600, 56},
    {640, 480, 75},   {640, 480, 72},  {640, 480, 67},  {640, 480, 60},  {720, 400, 88},
    {720, 400, 70},   {1152, 870, 75},
};

// Red, green, blue and white points of an ordinary colour tube (not sRGB).
constexpr std::uint8_t kChromaticity[10] = {0x0D, 0xC9, 0xA0, 0x57, 0x47, 0x98, 0x27, 0x12, 0x48, 0x4C};

constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// Four descriptors of 18 bytes start at 54, 72, 90 and 108. The last ends at 125, just before the
// extension count (126) and the checksum (127).
constexpr int kDescriptorBase = 54;
constexpr int kDescriptorSize = 18;

// Expects a zeroed descriptor, since bytes 0-2 and 4 must be zero and are not written here. Text
// beyond 13 characters is cut. Shorter text gets a line feed and then spaces: "LCD15" fills d[5]
// to d[9], 0Ah goes to d[10] and spaces fill the rest. Text of exactly 13 characters has no line
// feed.
void TextDescriptor(std::uint8_t* d, std::uint8_t tag, const std::string& text) {
    d[3] = tag;
    std::size_t n = std::min<std::size_t>(text.size(), 13);
    for (std::size_t i = 0; i < 13; ++i)
        d[5 + i] = i < n ? static_cast<std::uint8_t>(text[i]) : (i == n ? 0x0A : 0x20);
}

bool EncodeStandard(const VideoMode& m, std::uint8_t* out) {
    // These limits are what the two bytes can hold: widths 256 to 2288 give 1 to 255, and refresh
    // rates 60 to 123 give 0 to 63 in six bits.
    if (m.width < 256 || m.width > 2288 || m.width % 8 || m.refresh < 60 || m.refresh > 123) return false;
    std::uint8_t aspect;
    // Aspect codes as read by EDID 1.0-1.2: 1:1, 4:3, 5:4, 16:9.
    if (m.height == m.width) aspect = 0;
    else if (m.height == m.width * 3 / 4) aspect = 1;
    else if (m.height == m.width * 4 / 5) aspect = 2;
    else if (m.height == m.width * 9 / 16) aspect = 3;
    else return false;
    // 1024 x 768 at 75 Hz gives 128 - 31 = 61h, then aspect 1 in the top two bits and 15 below,
    // 4Fh.
    out[0] = static_cast<std::uint8_t>(m.width / 8 - 31);
    out[1] = static_cast<std::uint8_t>(aspect << 6 | (m.refresh - 60));
    return true;
}

}  // namespace

// Makes the sum of all 128 bytes zero modulo 256: if the first 127 add up to 34h, the last becomes
// CCh.
void FixEdidChecksum(EdidBlock& block) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 127; ++i) sum = static_cast<std::uint8_t>(sum + block[i]);
    block[127] = static_cast<std::uint8_t>(-sum);
}

// On failure *out stays untouched, because the work is done in a local block copied out at the
// end. The error pointer may be null.
bool BuildEdid(const EdidFields& f, EdidBlock* out, std::string* error) {
    auto fail = [error](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    // Zeroed so that bytes not set below, such as the extension count and the leading bytes of
    // each descriptor, read as zero.
    EdidBlock b{};
    std::copy(std::begin(kHeader), std::end(kHeader), b.begin());
    if (f.maker.size() != 3 || !std::all_of(f.maker.begin(), f.maker.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return fail("maker id must be three letters A-Z");
    // Five bits a letter with A as 1, stored high byte first, unlike the product and serial
    // numbers: "ABC" is 0443h, bytes 04h 43h.
    std::uint16_t id = static_cast<std::uint16_t>((f.maker[0] - 0x40) << 10 | (f.maker[1] - 0x40) << 5 | (f.maker[2] - 0x40));
    b[8] = static_cast<std::uint8_t>(id >> 8);
    b[9] = static_cast<std::uint8_t>(id);
    b[10] = static_cast<std::uint8_t>(f.product);
    b[11] = static_cast<std::uint8_t>(f.product >> 8);
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(f.serial >> (8 * i));
    if (f.year < 1990 || f.year > 2245) return fail("year must be 1990..2245");
    b[16] = f.week;
    b[17] = static_cast<std::uint8_t>(f.year - 1990);
    b[18] = f.version;
    b[19] = f.revision;
    b[20] = 0x0E;  // analogue input, separate and composite sync
    b[21] = f.width_cm;
    b[22] = f.height_cm;
    b[23] = 0x78;  // gamma 2.2
    // DPMS standby, suspend, off; RGB colour. The block has no detailed
    // timing, so the preferred-timing bit stays clear.
    b[24] = 0xE8;
    std::copy(std::begin(kChromaticity), std::end(kChromaticity), b.begin() + 25);
    for (const VideoMode& m : f.established) {
        auto it = std::find(std::begin(kEstablished), std::end(kEstablished), m);
        if (it == std::end(kEstablished))
            return fail(std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.refresh) +
                        " is no established timing");
        // The table position is the bit number: 1024 x 768 at 60 Hz is 3, so byte 36 gets 08h; 640
        // x 480 at 60 Hz is 13, so byte 35 gets 20h.
        int bit = static_cast<int>(it - std::begin(kEstablished));
        if (bit < 8) b[36] |= static_cast<std::uint8_t>(1 << bit);
        else if (bit < 16) b[35] |= static_cast<std::uint8_t>(1 << (bit - 8));
        else b[37] |= 0x80;
    }
    if (f.standard.size() > 8) return fail("at most eight standard timings");
    for (int s = 0; s < 8; ++s) {
        std::uint8_t* slot = &b[38 + 2 * s];
        if (s >= static_cast<int>(f.standard.size())) {
            // 01h 01h marks an unused standard timing.
            slot[0] = slot[1] = 0x01;
        } else if (!EncodeStandard(f.standard[s], slot)) {
            return fail("standard timing " + std::to_string(s + 1) + " cannot be encoded");
        }
    }
    int next = 0;
    // Each call takes the next descriptor. At most four kinds are written below, so the slots
    // suffice; a fifth kind would run into the end of the block.
    auto descriptor = [&b, &next]() { return &b[kDescriptorBase + kDescriptorSize * next++]; };
    if (!f.name.empty()) TextDescriptor(descriptor(), 0xFC, f.name);
    if (!f.serial_text.empty()) TextDescriptor(descriptor(), 0xFF, f.serial_text);
    if (f.limits) {
        std::uint8_t* d = descriptor();
        d[3] = 0xFD;
        d[5] = f.limits->min_vertical_hz;
        d[6] = f.limits->max_vertical_hz;
        d[7] = f.limits->min_horizontal_khz;
        d[8] = f.limits->max_horizontal_khz;
        // Held in units of 10 MHz, so 110 MHz is stored as 11; the cap keeps larger values from
        // wrapping in the byte.
        d[9] = static_cast<std::uint8_t>(std::min(f.limits->max_pixel_clock_mhz / 10, 255));
        d[10] = 0x00;  // no secondary timing formula
        d[11] = 0x0A;
        for (int i = 12; i < 18; ++i) d[i] = 0x20;
    }
    if (f.status) {
        std::uint8_t* d = descriptor();
        d[3] = 0x01;
        for (int i = 0; i < 6; ++i) d[kMonitorStatusOffsets[i]] = (*f.status)[i];
    }
    while (next < 4) descriptor()[3] = 0x10;
    // Must come last, after every other byte is set.
    FixEdidChecksum(b);
    *out = b;
    return true;
}

// A given block is taken byte for byte, its checksum included. If building from the fields fails,
// the error text is dropped and the display simply has no block.
Display::Display(DisplayConfig config) : config_(std::move(config)) {
    if (config_.edid) {
        block_ = *config_.edid;
        has_block_ = true;
    } else {
        has_block_ = BuildEdid(config_.fields, &block_, nullptr);
    }
}

std::optional<EdidBlock> Display::Edid() const {
    if (!config_.present || !config_.ddc || !has_block_) return std::nullopt;
    return block_;
}

// Works on a given block as well as a built one, and does not ask whether the monitor is present.
// False means no block, an index out of range or no status descriptor.
bool Display::SetStatusByte(unsigned index, std::uint8_t value) {
    if (!has_block_ || index >= kMonitorStatusOffsets.size()) return false;
    for (int d = 0; d < 4; ++d) {
        std::uint8_t* desc = &block_[kDescriptorBase + kDescriptorSize * d];
        // A detailed timing has its pixel clock in the first two bytes, so zeros there tell a
        // descriptor from a timing. The first one with tag 01h is used.
        if (desc[0] == 0 && desc[1] == 0 && desc[3] == 0x01) {
            desc[kMonitorStatusOffsets[index]] = value;
            FixEdidChecksum(block_);
            return true;
        }
    }
    return false;
}

std::string DisplayDevice::Change(std::string_view key, std::string_view value) {
    // The order must match kMonitorStatusOffsets, as the position found here is the index given to
    // SetStatusByte.
    static constexpr std::string_view kStatusNames[6] = {"hdf", "vdf", "vtg", "crn", "tmp", "ioc"};
    if (key == "present") {
        bool on = false;
        if (!ChangeBool(value, on)) return BadValue(key, value, "true or false");
        display_.SetPresent(on);
        return {};
    }
    for (unsigned i = 0; i < 6; ++i) {
        if (key != kStatusNames[i]) continue;
        std::int64_t n = 0;
        if (!ChangeNumber(value, 0, 255, n)) return BadValue(key, value, "a status byte (1 normal, 2 fault)");
        if (!display_.SetStatusByte(i, static_cast<std::uint8_t>(n))) return Name() + " has no status descriptor";
        return {};
    }
    return Device::Change(key, value);
}

// An empty source accepts the display whatever its sources; a named one must be enabled in the
// configuration, and "firmware" serves display 0 alone. An unknown source or an unreadable monitor
// gives empty text.
std::string DumpEdid(const Display& display, unsigned index, const std::string& source) {
    const DisplayConfig& c = display.Config();
    bool given = source.empty() || (source == "firmware" && c.firmware && index == 0) ||
                 (source == "escape" && c.escape) || (source == "registry" && c.registry);
    std::optional<EdidBlock> edid = display.Edid();
    if (!given || !edid) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < edid->size(); ++i) {
        text += kHex[(*edid)[i] >> 4];
        text += kHex[(*edid)[i] & 15];
        text += (i % 16 == 15) ? '\n' : ' ';
    }
    return text;
}

// Null when no device has that name or the one found is not a DisplayDevice.
Display* FindDisplay(Machine& machine, unsigned index) {
    auto* device = dynamic_cast<DisplayDevice*>(machine.FindDevice("display" + std::to_string(index)));
    return device ? &device->Model() : nullptr;
}

// Reads texts such as "1024x768@75". A failure may leave the fields before the bad one already
// written.
bool ParseVideoMode(std::string_view text, VideoMode* mode) {
    auto number = [&text](char stop, std::uint16_t* out) {
        std::size_t end = stop ? text.find(stop) : text.size();
        if (end == std::string_view::npos) return false;
        // The number must fill the whole stretch up to the stop character, so blanks, signs, an
        // empty part or a value above 65535 fail. Stop 0 takes the rest of the text, which rules
        // out trailing characters.
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, *out);
        if (ec != std::errc() || ptr != text.data() + end) return false;
        text.remove_prefix(stop ? end + 1 : end);
        return true;
    };
    return number('x', &mode->width) && number('@', &mode->height) && number(0, &mode->refresh);
}

}  // namespace simpc
