// Drawing the screen's windows with cairo in the standard colour scheme:
// frames and controls by class and style, texts laid out as DrawText lays
// them in the dialog font.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "dialog_font.h"
#include "screenshot.h"
#include "text_cairo.h"

namespace screenshot {

namespace {

// Colours (COLORREF: 0x00BBGGRR) of the standard scheme.
constexpr std::uint32_t kDesktop = 0x808000;
// The blue byte comes first, so 0x800000 is dark blue, not dark red; kSelection is the same
// colour.
constexpr std::uint32_t kActiveCaption = 0x800000;
constexpr std::uint32_t kInactiveCaption = 0x808080;
constexpr std::uint32_t kCaptionText = 0xFFFFFF;
constexpr std::uint32_t kInactiveCaptionText = 0xC0C0C0;
constexpr std::uint32_t kFace = 0xC0C0C0;
constexpr std::uint32_t kShadow = 0x808080;
constexpr std::uint32_t kDarkShadow = 0x000000;
constexpr std::uint32_t kHighlight = 0xFFFFFF;
constexpr std::uint32_t kLight = 0xDFDFDF;
constexpr std::uint32_t kWindowColour = 0xFFFFFF;
constexpr std::uint32_t kText = 0x000000;
constexpr std::uint32_t kGreyText = 0x808080;
constexpr std::uint32_t kSelection = 0x800000;
constexpr std::uint32_t kSelectionText = 0xFFFFFF;

// Styles the picture follows.
constexpr std::uint32_t kWsCaption = 0x00C00000;
// This bit and kWsDlgFrame together make up kWsCaption (0x00800000 + 0x00400000 = 0x00C00000), so
// a test for a real caption has to compare against the whole mask, not just look for a non-zero
// result.
constexpr std::uint32_t kWsBorder = 0x00800000;
constexpr std::uint32_t kWsDlgFrame = 0x00400000;
constexpr std::uint32_t kWsVScroll = 0x00200000;
constexpr std::uint32_t kWsSysMenu = 0x00080000;
constexpr std::uint32_t kWsThickFrame = 0x00040000;
constexpr std::uint32_t kWsExDlgModalFrame = 0x00000001;
constexpr std::uint32_t kWsExClientEdge = 0x00000200;
constexpr std::uint32_t kWsExStaticEdge = 0x00020000;
constexpr std::uint32_t kEsMultiline = 0x0004;
constexpr std::uint32_t kEsCenter = 0x0001;
constexpr std::uint32_t kEsRight = 0x0002;
constexpr std::uint32_t kEsReadOnly = 0x0800;
constexpr std::uint32_t kSsNoPrefix = 0x0080;
constexpr std::uint32_t kSsSunken = 0x1000;
// Low style bits mean different things to different classes: 0x1000 is kSsSunken on a static and
// kBsPushLike on a button. Test them only once the class is known.
constexpr std::uint32_t kBsPushLike = 0x1000;
constexpr std::uint32_t kBsLeftText = 0x0020;
// Also the height of the bar's two arrow buttons, which are therefore square on a bar of this
// width.
constexpr int kScrollBarWidth = 16;
constexpr int kCaptionHeight = 18;

// The dialog font and its bold, in the code page of the machine pictured
// (set as a picture begins).
text::Font g_font{};
text::Font g_bold{dialog_font::kHeight, 700};

// Compares without regard to ASCII case, as window class names are matched. The length is checked
// first, so a longer name that merely starts with `name` does not match. The casts to unsigned
// char are needed because tolower is undefined for negative char values.
bool Is(const Window& w, const char* name) {
    const std::string& c = w.class_name;
    std::size_t n = std::char_traits<char>::length(name);
    if (c.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(c[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Empty and inverted rectangles draw nothing. Callers rely on this when an inset has eaten a small
// rectangle, since cairo itself would paint an area for a negative width or height. Whole-number
// coordinates fall on pixel borders, so the sides stay sharp despite antialiasing.
void Fill(cairo_t* cr, const Rect& r, std::uint32_t colour) {
    if (r.width() <= 0 || r.height() <= 0) return;
    text::SetColour(cr, colour);
    cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
    cairo_fill(cr);
}

// The result may be inverted: a width of 3 inset by 2 becomes -1. Fill ignores such a rectangle,
// but code that divides or loops by its size has to check.
Rect Inset(const Rect& r, int by) { return {r.left + by, r.top + by, r.right - by, r.bottom - by}; }

// A one-pixel edge: `top_left` on the top and left, `bottom_right` on the rest.
void Edge(cairo_t* cr, const Rect& r, std::uint32_t top_left, std::uint32_t bottom_right) {
    // The first two strips stop one pixel short, so the top right and bottom left corners belong
    // to `bottom_right`. For {0, 0, 10, 10} the top strip covers x 0 to 8 and the right strip
    // takes x 9 for the full height.
    Fill(cr, {r.left, r.top, r.right - 1, r.top + 1}, top_left);
    Fill(cr, {r.left, r.top, r.left + 1, r.bottom - 1}, top_left);
    Fill(cr, {r.left, r.bottom - 1, r.right, r.bottom}, bottom_right);
    Fill(cr, {r.right - 1, r.top, r.right, r.bottom}, bottom_right);
}

// Two nested one-pixel edges, so whatever goes inside starts at Inset(r, 2).
void Raised(cairo_t* cr, const Rect& r) {
    Edge(cr, r, kLight, kDarkShadow);
    Edge(cr, Inset(r, 1), kHighlight, kShadow);
}

void Sunken(cairo_t* cr, const Rect& r) {
    Edge(cr, r, kShadow, kHighlight);
    Edge(cr, Inset(r, 1), kDarkShadow, kLight);
}

// Text in a box; a disabled control's text is grey with a light shadow.
void Text(cairo_t* cr, const text::Font& font, const std::string& s, const Rect& box, unsigned flags,
          std::uint32_t colour, bool enabled = true) {
    // The disabled look takes two passes: the light copy one pixel down and right has to come
    // first, so that the grey text lies over it. The caller's colour is dropped in that case.
    text::Box b{box.left, box.top, box.right, box.bottom};
    if (!enabled) {
        text::SetColour(cr, kHighlight);
        text::DrawInBox(cr, font, s, {b.left + 1, b.top + 1, b.right + 1, b.bottom + 1}, flags);
        colour = kGreyText;
    }
    text::SetColour(cr, colour);
    text::DrawInBox(cr, font, s, b, flags);
}

void Frame(cairo_t* cr, const Window& w) {
    Rect r = w.window;
    // The whole window is painted, client area included, so the client's own background has to be
    // filled after this call.
    Fill(cr, r, kFace);
    bool framed = (w.style & (kWsDlgFrame | kWsThickFrame)) != 0 || (w.ex_style & kWsExDlgModalFrame) != 0;
    if (framed) {
        Raised(cr, r);
    } else if ((w.style & kWsBorder) != 0) {
        Edge(cr, r, kDarkShadow, kDarkShadow);
    }
    // A window with only a border or only a dialog frame has one of the two caption bits and stops
    // here.
    if ((w.style & kWsCaption) != kWsCaption) return;
    // The caption fills the frame between the border and the client area.
    Rect caption{w.client.left, std::max(r.top, w.client.top - kCaptionHeight - 1), w.client.right,
                 w.client.top - 1};
    // Used when the client area leaves no room above it. With the client 23 pixels below the
    // window's top, the caption runs from 4 to 22 and is 18 high; with both tops equal the height
    // is -1 and the caption is placed 3 pixels inside the frame instead.
    if (caption.height() <= 0) caption = {r.left + 3, r.top + 3, r.right - 3, r.top + 3 + kCaptionHeight};
    Fill(cr, caption, w.active ? kActiveCaption : kInactiveCaption);
    Rect title = caption;
    title.left += 4;
    if ((w.style & kWsSysMenu) != 0) {
        // The close box.
        Rect box{caption.right - 18, caption.top + 2, caption.right - 2, caption.bottom - 2};
        // Ending the title before the close box makes a long one finish in an ellipsis there
        // instead of running under the box.
        title.right = box.left - 2;
        Fill(cr, box, kFace);
        Raised(cr, box);
        Text(cr, g_bold, "x", box, text::kSingleLine | text::kCenter | text::kVCenter | text::kNoPrefix, kText);
    }
    Text(cr, g_bold, w.text, title, text::kSingleLine | text::kVCenter | text::kNoPrefix | text::kEndEllipsis,
         w.active ? kCaptionText : kInactiveCaptionText);
}

// A check box's 13-pixel square: 0 clear, 1 checked, 2 indeterminate.
void CheckBox(cairo_t* cr, const Rect& box, int check, bool enabled) {
    Fill(cr, box, enabled ? kWindowColour : kFace);
    Sunken(cr, box);
    if (check == 0) return;
    // The indeterminate state uses the same tick as the checked one and differs only by its grey,
    // which a disabled box also gets.
    text::SetColour(cr, check == 2 || !enabled ? kGreyText : kText);
    cairo_set_line_width(cr, 2);
    // The tick's points are fixed offsets within a 13-pixel square and do not scale with `box`.
    cairo_move_to(cr, box.left + 3, box.top + 6);
    cairo_line_to(cr, box.left + 5.5, box.top + 9);
    cairo_line_to(cr, box.left + 10, box.top + 3.5);
    cairo_stroke(cr);
}

void Button(cairo_t* cr, const Window& w) {
    const Rect& r = w.window;
    std::uint32_t type = w.style & 0xF;
    unsigned centred = text::kSingleLine | text::kCenter | text::kVCenter;
    // The low four bits hold one type number, not separate flags. Push-like check boxes and radio
    // buttons take this path too, and show their checked state by a sunken edge.
    bool push = type <= 1 || (w.style & kBsPushLike) != 0;
    if (push) {
        Fill(cr, r, kFace);
        Rect body = r;
        if (type == 1) {  // the default button's dark outline
            Edge(cr, r, kDarkShadow, kDarkShadow);
            body = Inset(r, 1);
        }
        if (w.check == 1) Sunken(cr, body); else Raised(cr, body);
        Text(cr, g_font, w.text, Inset(body, 2), centred, kText, w.enabled);
        return;
    }
    if (type == 7) {  // group box: an etched frame with its title on it
        // The frame's top line runs through the middle of the title's height, so the frame starts
        // lower than the window's rectangle.
        int line = r.top + dialog_font::kHeight / 2;
        Edge(cr, {r.left, line, r.right, r.bottom}, kShadow, kHighlight);
        // The same edge one pixel further in with the colours swapped turns the line into a
        // groove.
        Edge(cr, {r.left + 1, line + 1, r.right - 1, r.bottom - 1}, kHighlight, kShadow);
        if (!w.text.empty()) {
            // The label is the text's width plus 2 pixels on either side. Filling it with the face
            // colour wipes out the groove behind the title, so it has to follow the two edges.
            Rect label{r.left + 8, r.top, r.left + 8 + text::Width(g_font, w.text) + 4, r.top + dialog_font::kHeight};
            Fill(cr, label, kFace);
            Text(cr, g_font, w.text, {label.left + 2, label.top, label.right, label.bottom}, text::kSingleLine, kText,
                 w.enabled);
        }
        return;
    }
    // Types that are neither push buttons, group boxes nor these two are drawn as check boxes.
    bool radio = type == 4 || type == 9;
    bool left_text = (w.style & kBsLeftText) != 0;
    int size = 13;
    // Centres the mark: a control 19 pixels high puts it 3 below the top. In a control lower than
    // 13 pixels the mark sticks out, and Control's clip cuts it.
    int top = r.top + (r.height() - size) / 2;
    Rect box = left_text ? Rect{r.right - size, top, r.right, top + size} : Rect{r.left, top, r.left + size, top + size};
    if (radio) {
        double cx = box.left + size / 2.0, cy = box.top + size / 2.0;
        text::SetColour(cr, kWindowColour);
        cairo_arc(cr, cx, cy, size / 2.0 - 1, 0, 2 * M_PI);
        // Keeping the path lets the stroke below outline the same circle.
        cairo_fill_preserve(cr);
        text::SetColour(cr, kShadow);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        if (w.check == 1) {
            text::SetColour(cr, kText);
            cairo_arc(cr, cx, cy, 2.5, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    } else {
        CheckBox(cr, box, w.check, w.enabled);
    }
    Rect label = left_text ? Rect{r.left, r.top, box.left - 4, r.bottom} : Rect{box.right + 4, r.top, r.right, r.bottom};
    Text(cr, g_font, w.text, label, text::kSingleLine | text::kVCenter, kText, w.enabled);
}

// The system's icons, drawn: stop (32513), question (32514), exclamation
// (32515) and information (32516); any other is a program's, a plain tile.
void Icon(cairo_t* cr, const Rect& r, int id) {
    double size = std::min(r.width(), r.height());
    if (size <= 0) return;
    double cx = r.left + size / 2, cy = r.top + size / 2;
    // Draws the mark centred in `r` at four fifths of the icon's size: a 32-pixel icon gets a font
    // height of 25, as the fraction is cut off.
    auto glyph = [&](const char* mark, std::uint32_t colour) {
        text::Font big{static_cast<int>(size * 0.8), 700};
        Text(cr, big, mark, r, text::kSingleLine | text::kCenter | text::kVCenter | text::kNoPrefix | text::kNoClip,
             colour);
    };
    switch (id) {
    case 32513:
        // COLORREF order again: 0x0000FF is red here, 0x00FFFF below is yellow and 0xFF0000 is
        // blue.
        text::SetColour(cr, 0x0000FF);
        cairo_arc(cr, cx, cy, size / 2 - 1, 0, 2 * M_PI);
        cairo_fill(cr);
        text::SetColour(cr, 0xFFFFFF);
        cairo_set_line_width(cr, size / 8);
        cairo_move_to(cr, cx - size / 5, cy - size / 5);
        cairo_line_to(cr, cx + size / 5, cy + size / 5);
        cairo_move_to(cr, cx + size / 5, cy - size / 5);
        cairo_line_to(cr, cx - size / 5, cy + size / 5);
        cairo_stroke(cr);
        return;
    case 32515:
        text::SetColour(cr, 0x00FFFF);
        cairo_move_to(cr, cx, r.top + 1);
        cairo_line_to(cr, r.left + size - 1, r.top + size - 2);
        cairo_line_to(cr, r.left + 1, r.top + size - 2);
        cairo_close_path(cr);
        cairo_fill_preserve(cr);
        text::SetColour(cr, kText);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        glyph("!", kText);
        return;
    case 32514:
    case 32516:
        text::SetColour(cr, 0xFFFFFF);
        cairo_arc(cr, cx, cy, size / 2 - 1, 0, 2 * M_PI);
        cairo_fill_preserve(cr);
        text::SetColour(cr, 0x800000);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        glyph(id == 32514 ? "?" : "i", 0xFF0000);
        return;
    default:
        Fill(cr, Inset(r, 2), kShadow);
        Edge(cr, Inset(r, 2), kHighlight, kDarkShadow);
    }
}

void Static(cairo_t* cr, const Window& w) {
    const Rect& r = w.window;
    std::uint32_t type = w.style & 0x1F;
    Rect inner = r;
    if ((w.style & kSsSunken) != 0 || (w.ex_style & kWsExStaticEdge) != 0) {
        Edge(cr, r, kShadow, kHighlight);
        inner = Inset(r, 1);
    }
    // Starts again from `r`, so with both kinds of edge the client edge paints over the thin one
    // and `inner` is inset by 2, not 3.
    if (w.ex_style & kWsExClientEdge) {
        Sunken(cr, r);
        inner = Inset(r, 2);
    }
    // The picture and shape types return from the switch; the others fall out of it to be drawn as
    // text.
    switch (type) {
    case 3:  // an icon
        Icon(cr, inner, w.icon);
        return;
    case 0xE:  // a bitmap: a picture the screen cannot show, framed
        Fill(cr, inner, kShadow);
        Edge(cr, inner, kHighlight, kDarkShadow);
        return;
    case 4: case 5: case 6:  // black, grey and white rectangles
        Fill(cr, inner, type == 4 ? kText : type == 5 ? kShadow : kWindowColour);
        return;
    case 7: case 8: case 9:  // frames
        Edge(cr, inner, type == 7 ? kText : type == 8 ? kShadow : kWindowColour,
             type == 7 ? kText : type == 8 ? kShadow : kWindowColour);
        return;
    default: break;
    }
    unsigned flags = (w.style & kSsNoPrefix) != 0 ? text::kNoPrefix : 0;
    // Types 1 and 2 are centred and right-aligned, and types not named here are left-aligned and
    // wrapped.
    if (type == 1) flags |= text::kCenter | text::kWordBreak;
    else if (type == 2) flags |= text::kRight | text::kWordBreak;
    else if (type == 0xB) flags |= text::kSingleLine;
    else if (type != 0xC) flags |= text::kWordBreak;  // no word wrap: lines end only at line feeds
    // No background is filled for text, so the parent's colour shows through.
    Text(cr, g_font, w.text, inner, flags | text::kExpandTabs, kText, w.enabled);
}

// What a scroll bar shows: `visible` of `total` lines from `first` on.
struct ScrollState {
    // The counts share one unit, the text line. Callers that have no line count pass {0, 1, 1},
    // which gives a bar without a thumb.
    int first = 0, visible = 0, total = 0;
};

// The thumb's length and place follow the scroll state; with nothing to
// scroll there is no thumb.
void ScrollBar(cairo_t* cr, const Rect& r, const ScrollState& scroll) {
    Fill(cr, r, kLight);
    Rect up{r.left, r.top, r.right, r.top + kScrollBarWidth};
    Rect down{r.left, r.bottom - kScrollBarWidth, r.right, r.bottom};
    // One triangle, 7 pixels wide and 4 high, serves both buttons and is flipped for the lower
    // one.
    for (int i = 0; i < 2; ++i) {
        const Rect& arrow = i == 0 ? up : down;
        bool pointing_up = i == 0;
        Fill(cr, arrow, kFace);
        Raised(cr, arrow);
        double cx = (arrow.left + arrow.right) / 2.0, cy = (arrow.top + arrow.bottom) / 2.0;
        text::SetColour(cr, kText);
        cairo_move_to(cr, cx - 3.5, pointing_up ? cy + 2 : cy - 2);
        cairo_line_to(cr, cx + 3.5, pointing_up ? cy + 2 : cy - 2);
        cairo_line_to(cr, cx, pointing_up ? cy - 2 : cy + 2);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
    int track = down.top - up.bottom;
    // Past this line `total - visible` is at least 1, which makes the divisions below valid.
    if (scroll.total <= scroll.visible || scroll.visible <= 0 || track <= 0) return;
    constexpr int kMinThumb = 8;
    // The thumb takes the visible share of the track: a track of 100 with 10 of 40 lines visible
    // gives 25. The lower limit is cut to the track's length because std::clamp needs its low
    // bound not to exceed its high one. The product is 64-bit so that long lists cannot overflow
    // it.
    int length = std::clamp(static_cast<int>(static_cast<long long>(track) * scroll.visible / scroll.total),
                            std::min(kMinThumb, track), track);
    // Limiting `first` keeps the thumb on the track. In the same example `first` 30 places it at
    // 75 * 30 / 30 = 75, flush with the lower button.
    int first = std::clamp(scroll.first, 0, scroll.total - scroll.visible);
    int top = up.bottom + static_cast<int>(static_cast<long long>(track - length) * first /
                                           (scroll.total - scroll.visible));
    Rect thumb{r.left, top, r.right, top + length};
    Fill(cr, thumb, kFace);
    Raised(cr, thumb);
}

// Inside the edge of an edit or a list box.
Rect WellInside(const Window& w) {
    // The order of these tests has to match the one in Well, or the background would cover the
    // edge or leave a gap beside it.
    if ((w.ex_style & kWsExClientEdge) != 0) return Inset(w.window, 2);
    if ((w.ex_style & kWsExStaticEdge) != 0 || (w.style & kWsBorder) != 0) return Inset(w.window, 1);
    return w.window;
}

// Where an edit or a list box shows its lines: inside its edge, left of
// its scroll bar.
Rect LinesArea(const Window& w) {
    // Separate from Well because Edit and ListBox need this area to work out the scroll state
    // before Well can draw the bar.
    Rect inner = WellInside(w);
    if ((w.style & kWsVScroll) != 0) inner.right -= kScrollBarWidth;
    return inner;
}

// Edits and list boxes: a sunken white well, a scroll bar; answers where
// their lines go.
Rect Well(cairo_t* cr, const Window& w, std::uint32_t background, const ScrollState& scroll) {
    Rect inner = w.window;
    if ((w.ex_style & kWsExClientEdge) != 0) {
        Sunken(cr, inner);
    } else if ((w.ex_style & kWsExStaticEdge) != 0) {
        Edge(cr, inner, kShadow, kHighlight);
    } else if ((w.style & kWsBorder) != 0) {
        Edge(cr, inner, kDarkShadow, kDarkShadow);
    }
    inner = WellInside(w);
    Fill(cr, inner, background);
    if ((w.style & kWsVScroll) != 0)
        ScrollBar(cr, {inner.right - kScrollBarWidth, inner.top, inner.right, inner.bottom}, scroll);
    return LinesArea(w);
}

void Edit(cairo_t* cr, const Window& w) {
    // A disabled edit gets the grey background of a read-only one.
    bool read_only = (w.style & kEsReadOnly) != 0 || !w.enabled;
    unsigned flags = text::kNoPrefix | text::kExpandTabs;
    flags |= (w.style & kEsMultiline) != 0 ? text::kWordBreak : text::kSingleLine | text::kVCenter;
    if ((w.style & kEsCenter) != 0) flags |= text::kCenter;
    else if ((w.style & kEsRight) != 0) flags |= text::kRight;
    // One asterisk per byte of the text. The layout and the drawing below both use this string, so
    // the real text is neither measured nor shown.
    std::string shown = w.password ? std::string(w.text.size(), '*') : w.text;
    // The edit shows its text from the first line: the scroll bar tells how
    // much of it that is.
    Rect area = Inset(LinesArea(w), 1);
    text::Layout layout = text::Lay(g_font, shown, area.width(), flags);
    // With an area 65 high and lines of 13, five lines are visible. The maximum guards the
    // division against a line height of zero.
    ScrollState scroll{0, area.height() / std::max(layout.line_height, 1), static_cast<int>(layout.lines.size())};
    // Well fills the background, so it has to run before the text is drawn.
    Well(cr, w, read_only ? kFace : kWindowColour, scroll);
    // Text is left at its default of enabled, so a disabled edit shows plain grey without the
    // light shadow.
    Text(cr, g_font, shown, area, flags, w.enabled ? kText : kGreyText);
}

// An owner-drawn list's items as their owner drew them: each line of its
// own height with its fill, its check box and its text in its colour.
void OwnerDrawnItems(cairo_t* cr, const Window& w, const Rect& inner) {
    int top = inner.top;
    for (std::size_t i = 0; i < w.items.size() && top < inner.bottom; ++i) {
        // An item without a drawn record gets the defaults: the dialog font's height, no fill, no
        // check box and black text. The reference keeps the temporary alive for the rest of the
        // loop body.
        const DrawnItem& d = i < w.drawn.size() ? w.drawn[i] : DrawnItem{};
        int height = d.height > 0 ? d.height : dialog_font::kHeight;
        Rect line{inner.left, top, inner.right, std::min(top + height, inner.bottom)};
        top += height;
        // The clip belongs to this line alone: the last item may be cut by the bottom of the list,
        // yet its text and check box are placed by its full height and would otherwise spill out.
        cairo_save(cr);
        cairo_rectangle(cr, line.left, line.top, line.width(), line.height());
        cairo_clip(cr);
        if (d.fill >= 0) Fill(cr, line, static_cast<std::uint32_t>(d.fill));
        int left = line.left;
        if (d.check >= 0) {
            // Uses the full height, not the cut one. An item 16 high at 0 has its middle at 8 and
            // its box from 2 to 15, 13 pixels.
            int middle = (line.top + line.top + height) / 2;
            CheckBox(cr, {left + 1, middle - 6, left + 14, middle + 7}, d.check, d.check_enabled);
            left += 15;
        }
        Text(cr, g_font, w.items[i], {left + 1, line.top, line.right, line.top + height},
             text::kSingleLine | text::kVCenter | text::kNoPrefix, d.colour);
        cairo_restore(cr);
    }
}

void ListBox(cairo_t* cr, const Window& w) {
    if (w.owner_drawn) {
        // Items may differ in height, so no count of visible lines is worked out and the bar has
        // no thumb.
        ScrollState scroll{0, 1, 1};
        OwnerDrawnItems(cr, w, Well(cr, w, kWindowColour, scroll));
        return;
    }
    Rect area = LinesArea(w);
    ScrollState scroll{0, area.height() / dialog_font::kHeight, static_cast<int>(w.items.size())};
    Rect inner = Well(cr, w, kWindowColour, scroll);
    int top = inner.top;
    for (std::size_t i = 0; i < w.items.size() && top < inner.bottom; ++i, top += dialog_font::kHeight) {
        Rect line{inner.left, top, inner.right, std::min(top + dialog_font::kHeight, inner.bottom)};
        // A selection of -1 matches no row.
        bool selected = static_cast<int>(i) == w.selection;
        if (selected) Fill(cr, line, kSelection);
        Text(cr, g_font, w.items[i], {line.left + 2, line.top, line.right, line.bottom},
             text::kSingleLine | text::kNoPrefix | text::kExpandTabs, selected ? kSelectionText : kText, w.enabled);
    }
}

// A tree view's rows: each indented by its level, a button before an item
// with children ("+" closed, "-" open), the selected row's text highlighted.
void TreeView(cairo_t* cr, const Window& w) {
    // An item at level 2 starts 38 pixels in, and its label another 19 further, which leaves a
    // column for the button.
    constexpr int kRow = 16, kIndent = 19;
    Rect inner = Well(cr, w, kWindowColour, ScrollState{0, 1, 1});
    int top = inner.top;
    for (std::size_t i = 0; i < w.items.size() && top < inner.bottom; ++i, top += kRow) {
        int level = i < w.levels.size() ? w.levels[i] : 0;
        int left = inner.left + level * kIndent;
        char open = i < w.open.size() ? w.open[i] : '0';
        if (open == '+' || open == '-') {
            // A 9-pixel square with a 5-pixel bar across its middle; the closed state adds the
            // upright bar to make a plus.
            Rect box{left + 5, top + 4, left + 14, top + 13};
            Edge(cr, box, kShadow, kShadow);
            Fill(cr, {box.left + 2, box.top + 4, box.right - 2, box.top + 5}, kText);
            if (open == '+') Fill(cr, {box.left + 4, box.top + 2, box.left + 5, box.bottom - 2}, kText);
        }
        // The highlight is only as wide as the text plus 4 pixels, and is cut at the well's right
        // side.
        Rect label{left + kIndent, top, std::min(inner.right, left + kIndent + 4 + text::Width(g_font, w.items[i])),
                   std::min(top + kRow, inner.bottom)};
        bool selected = static_cast<int>(i) == w.selection;
        if (selected) Fill(cr, label, kSelection);
        Text(cr, g_font, w.items[i], {label.left + 2, label.top, inner.right, label.bottom},
             text::kSingleLine | text::kVCenter | text::kNoPrefix, selected ? kSelectionText : kText, w.enabled);
    }
}

void Progress(cairo_t* cr, const Window& w) {
    const Rect& r = w.window;
    Fill(cr, r, kFace);
    Edge(cr, r, kShadow, kHighlight);
    Rect inner = Inset(r, 2);
    int span = w.range_high - w.range_low;
    // An empty or reversed range shows an empty trough, and the division below never sees zero.
    if (span <= 0 || inner.width() <= 0) return;
    int done = std::clamp(w.position - w.range_low, 0, span);
    // A width of 200 with position 25 in a range of 0 to 100 fills 50 pixels.
    int filled = static_cast<int>(static_cast<long long>(inner.width()) * done / span);
    // Blocks are two thirds as wide as the trough is high: height 12 gives 8, and with the 2-pixel
    // gap 50 filled pixels hold five blocks. The minimum also keeps the loop's step positive: a
    // control of height 0 has an inner height of -4, which would make the block -2 and the step 0,
    // and the loop would not end.
    int block = std::max(inner.height() * 2 / 3, 2);
    for (int x = inner.left; x < inner.left + filled; x += block + 2)
        Fill(cr, {x, inner.top, std::min(x + block, inner.left + filled), inner.bottom}, kSelection);
}

// A property sheet's tabs: a row of raised tabs, the chosen one in front
// of the raised panel's edge below them. The panel's inside is the pages'
// (they may be drawn before it), so only its edge is drawn.
void Tabs(cairo_t* cr, const Window& w) {
    constexpr int kTabRow = 18;
    const Rect& r = w.window;
    Rect panel{r.left, r.top + kTabRow, r.right, r.bottom};
    Fill(cr, {r.left, r.top, r.right, panel.top}, kFace);
    Raised(cr, panel);
    // `edges` holds one more entry than there are tabs, so tab i spans edges[i] to edges[i + 1],
    // measured from the control's left. A list that is too short drops the last tabs.
    for (std::size_t i = 0; i < w.items.size() && i + 1 < w.edges.size(); ++i) {
        bool chosen = static_cast<int>(i) == w.selection;
        // The chosen tab starts 2 pixels higher and reaches 1 pixel lower, over the panel's
        // outermost top line, so it seems to open into the panel. This is why the panel's edge is
        // drawn first.
        Rect tab{r.left + w.edges[i], r.top + (chosen ? 0 : 2), r.left + w.edges[i + 1], r.top + kTabRow + (chosen ? 1 : 0)};
        Fill(cr, tab, kFace);
        Fill(cr, {tab.left, tab.top, tab.right, tab.top + 1}, kHighlight);
        Fill(cr, {tab.left, tab.top, tab.left + 1, tab.bottom}, kHighlight);
        Fill(cr, {tab.right - 1, tab.top, tab.right, tab.bottom}, kDarkShadow);
        Text(cr, g_font, w.items[i], tab, text::kSingleLine | text::kCenter | text::kVCenter, kText, w.enabled);
    }
}

// Declared ahead because Control and Children call each other down the window tree.
void Control(cairo_t* cr, const Window& w);

// Clips add up in cairo, so a deeper window cannot paint outside the client area of any ancestor.
// An invisible child is skipped together with its own children.
void Children(cairo_t* cr, const Window& parent) {
    cairo_save(cr);
    cairo_rectangle(cr, parent.client.left, parent.client.top, parent.client.width(), parent.client.height());
    cairo_clip(cr);
    // The first child is the top of the z-order: drawn last.
    for (auto it = parent.children.rbegin(); it != parent.children.rend(); ++it)
        if (it->visible) Control(cr, *it);
    cairo_restore(cr);
}

void Control(cairo_t* cr, const Window& w) {
    cairo_save(cr);
    cairo_rectangle(cr, w.window.left, w.window.top, w.window.width(), w.window.height());
    cairo_clip(cr);
    // The class tests come before the caption test because that one accepts either caption bit: an
    // edit with a plain border would otherwise be drawn as a frame.
    if (Is(w, "Button")) Button(cr, w);
    else if (Is(w, "Static")) Static(cr, w);
    else if (Is(w, "Edit")) Edit(cr, w);
    else if (Is(w, "ListBox")) ListBox(cr, w);
    else if (Is(w, "msctls_progress32")) Progress(cr, w);
    else if (Is(w, "SysTabControl32")) Tabs(cr, w);
    else if (Is(w, "SysTreeView32")) TreeView(cr, w);
    else if ((w.style & kWsCaption) != 0) Frame(cr, w);
    // A dialog inside a window (a property page) shows its controls, not its title.
    else if (!w.text.empty() && !Is(w, "#32770")) Text(cr, g_font, w.text, w.window, text::kWordBreak, kText, w.enabled);
    // Dropped before the children are drawn; Children sets its own clip to the client area.
    cairo_restore(cr);
    Children(cr, w);
}

void TopLevel(cairo_t* cr, const Window& w) {
    Frame(cr, w);
    bool dialog_like = Is(w, "#32770") || (w.ex_style & kWsExDlgModalFrame) != 0 || (w.style & kWsDlgFrame) != 0;
    // Has to follow Frame, which paints the client area too, and come before the children.
    Fill(cr, w.client, dialog_like ? kFace : kWindowColour);
    Children(cr, w);
}

}  // namespace

bool Draw(const std::vector<Window>& windows, unsigned code_page, const std::string& png, std::string& error,
          const Shell& shell) {
    // Captions and controls read these two shared fonts, so the code page has to be set before the
    // first window is drawn. It stays set afterwards until the next picture.
    g_font.code_page = g_bold.code_page = code_page;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, dialog_font::kScreenWidth, dialog_font::kScreenHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    // Without metric hinting, glyph advances are not rounded to whole pixels.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    // The context keeps its own copy of the options, so they can be released here.
    cairo_font_options_destroy(options);
    Fill(cr, {0, 0, dialog_font::kScreenWidth, dialog_font::kScreenHeight}, kDesktop);
    // Later drawing covers earlier, so the desktop comes first, then the windows in the order
    // given, then the shell's part.
    for (const Window& w : windows)
        if (w.visible) TopLevel(cr, w);
    DrawShell(cr, shell);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    // A surface that could not be created is not null but carries an error status, which this call
    // returns, so the one check below covers that failure as well as a failed write.
    cairo_status_t status = cairo_surface_write_to_png(surface, png.c_str());
    // The status is a plain value, so the surface can be released before the check and both
    // outcomes share the cleanup.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = "cannot write " + png + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

}  // namespace screenshot
