// The tree view by its messages: where items go and how the tree walks
// them, what its parent hears of the selection and of label editing, the
// rows it publishes, and image lists.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "protocol.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// Drives a tree view control by messages and compares what it answers, what it tells its parent
// and what the machine publishes about it. The fixture makes a dialog window with the tree as its
// child; the dialog procedure notes each notification in one global record and gives back the
// answers the test has put there. The tests insert, select, edit and delete items through small
// helpers around SendMessageA, so a notification has been noted by the time the helper returns.
// The published state is read through a request to the machine and cut down to the tree's own
// part.
struct Heard {
    std::vector<UINT> codes;
    HTREEITEM old_item = nullptr, new_item = nullptr;
    std::string end_text;
    bool end_cancelled = false;
    LRESULT begin_answer = FALSE;  // TRUE refuses editing
    LRESULT end_answer = TRUE;     // TRUE keeps the new text
};
// A global because the dialog procedure is handed no pointer of the test's. SetUp clears it for
// each test; within a test `codes` goes on growing.
Heard g_heard;

// Notes each notification and gives the tree the answer chosen by the test. FALSE for other
// messages leaves them to the dialog class's own handling.
INT_PTR CALLBACK ParentProc(HWND hwnd, UINT msg, WPARAM, LPARAM lparam) {
    if (msg != WM_NOTIFY) return FALSE;
    // Notification structures begin with an NMHDR, so the code can be read first and the pointer
    // cast to the larger structure that belongs to it.
    const auto* header = reinterpret_cast<const NMHDR*>(lparam);
    g_heard.codes.push_back(header->code);
    LRESULT answer = 0;
    if (header->code == TVN_SELCHANGED) {
        const auto* change = reinterpret_cast<const NMTREEVIEWA*>(lparam);
        g_heard.old_item = change->itemOld.hItem;
        g_heard.new_item = change->itemNew.hItem;
    } else if (header->code == TVN_BEGINLABELEDIT) {
        answer = g_heard.begin_answer;
    } else if (header->code == TVN_ENDLABELEDIT) {
        const auto* info = reinterpret_cast<const NMTVDISPINFOA*>(lparam);
        // A null text means a cancelled edit, an empty one a label kept empty. `end_text` is ""
        // for both, so this flag is what tells them apart.
        g_heard.end_cancelled = info->item.pszText == nullptr;
        g_heard.end_text = info->item.pszText != nullptr ? info->item.pszText : "";
        answer = g_heard.end_answer;
    }
    // A dialog procedure's return value says just that the message was handled; the answer itself
    // travels in DWL_MSGRESULT. It is written for each notification, 0 included, because a TRUE
    // left over from an earlier one would, for instance, forbid the next TVN_SELCHANGING.
    SetWindowLongA(hwnd, DWL_MSGRESULT, static_cast<LONG>(answer));
    return TRUE;
}

class TreeView : public ::testing::Test {
protected:
    // Built before SetUp makes the windows and destroyed after TearDown has removed them, so the
    // windows do not outlive their machine.
    TestMachine machine{{.virtual_clock = true}};
    HWND parent = nullptr;
    HWND tree = nullptr;

    void SetUp() override {
        g_heard = {};
        // "#32770" is the system's dialog class. The window is made without a dialog template, so
        // its dialog procedure is put in by hand below, before the tree exists and can notify
        // anyone.
        parent = CreateWindowExA(0, "#32770", "Tree", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr, nullptr,
                                 nullptr);
        ASSERT_NE(parent, nullptr);
        SetWindowLongA(parent, DWL_DLGPROC, static_cast<LONG>(reinterpret_cast<INT_PTR>(ParentProc)));
        // The tests need both tree styles: TVS_HASBUTTONS for the click that opens an item,
        // TVS_EDITLABELS for F2. For a child window the menu parameter carries the control's id,
        // here 1301.
        tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD | WS_VISIBLE | TVS_HASBUTTONS | TVS_EDITLABELS, 0, 0, 200,
                               150, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(1301)), nullptr, nullptr);
        ASSERT_NE(tree, nullptr);
    }
    // The tree is a child of this window and goes with it.
    void TearDown() override { DestroyWindow(parent); }

    // Marks just the text as valid in the item. `after` is a sibling's handle or one of the TVI_
    // positions; the result is null when the tree refuses the insertion.
    HTREEITEM Insert(const char* text, HTREEITEM parent_item = TVI_ROOT, HTREEITEM after = TVI_LAST) {
        TVINSERTSTRUCTA insert{parent_item, after, {}};
        insert.item.mask = TVIF_TEXT;
        insert.item.pszText = const_cast<LPSTR>(text);
        return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
    }
    // `how` is a TVGN_ code. TVGN_ROOT and TVGN_CARET start from no item, so `item` may stay null
    // for them.
    HTREEITEM Next(UINT how, HTREEITEM item = nullptr) {
        return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
    }
    // Tells the tree the buffer has `size` bytes while 8 more bytes of '#' follow, so a write past
    // the end shows. The answer "?" stands for an item the tree does not know, which keeps it
    // apart from an empty label.
    std::string Text(HTREEITEM item, int size = 64) {
        std::vector<char> buffer(static_cast<std::size_t>(size) + 8, '#');
        TVITEMA get{};
        get.mask = TVIF_TEXT;
        get.hItem = item;
        get.pszText = buffer.data();
        get.cchTextMax = size;
        if (SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&get)) == 0) return "?";
        // Nothing past the buffer given.
        for (std::size_t i = static_cast<std::size_t>(size); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');
        return buffer.data();
    }
    // The texts of a level, walked as a caller walks it.
    std::vector<std::string> Level(HTREEITEM first) {
        std::vector<std::string> texts;
        for (HTREEITEM at = first; at != nullptr; at = Next(TVGN_NEXT, at)) texts.push_back(Text(at));
        return texts;
    }
    BOOL Select(HTREEITEM item) {
        return static_cast<BOOL>(SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)));
    }
    // What the tree published, as `machine dialog` shows it after the rectangle.
    std::string Published() {
        // The request names the parent window, with its handle cut to 32 bits, and travels as the
        // fixed part; the reply's text describes the dialog and its controls.
        proto::DescribeWindow describe{static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(parent))};
        std::string text;
        machine.Tool(static_cast<int>(proto::Code::DescribeWindow), "", text, &describe, sizeof describe);
        // Finds the tree by its class name and then the rectangle after it. A search that starts
        // at npos gives npos again, so a missing class ends in the empty string below.
        std::size_t at = text.find(" class \"SysTreeView32\"");
        std::size_t rect = text.find(" rect ", at);
        // " rect " has 6 characters, so the search starts on the rectangle's value and stops at
        // the space behind it. Without the check for npos, npos + 6 would wrap to 5 and search
        // from the front of the text.
        std::size_t state = rect == std::string::npos ? rect : text.find(' ', rect + 6);
        if (state == std::string::npos) return "";
        return text.substr(state + 1, text.find('\n', state) - state - 1);
    }
};

TEST_F(TreeView, ItemsGoWhereTheInsertionSaysAndTheTreeWalksThem) {
    // The root level grows as b, then a b, then a b c, then a ab b c, so a first place, a place
    // after the last item and one in the middle are all tried.
    HTREEITEM b = Insert("b");
    HTREEITEM a = Insert("a", TVI_ROOT, TVI_FIRST);
    HTREEITEM c = Insert("c", TVI_ROOT, b);
    Insert("ab", TVI_ROOT, a);
    EXPECT_EQ(Level(Next(TVGN_ROOT)), (std::vector<std::string>{"a", "ab", "b", "c"}));
    HTREEITEM two = Insert("2", c);
    Insert("1", c, TVI_FIRST);
    // TVI_SORT finds the place by the text: "3" goes behind "1" and "2".
    Insert("3", c, TVI_SORT);
    EXPECT_EQ(Level(Next(TVGN_CHILD, c)), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(Next(TVGN_PARENT, two), c);
    EXPECT_EQ(Next(TVGN_PARENT, c), nullptr);
    // Both sides are "ab", the item between a and b.
    EXPECT_EQ(Next(TVGN_PREVIOUS, b), Next(TVGN_NEXT, a));
    EXPECT_EQ(Next(TVGN_CHILD, a), nullptr);
    // Four items at the root and three under c.
    EXPECT_EQ(SendMessageA(tree, TVM_GETCOUNT, 0, 0), 7);
    // Under an item that is not one: nothing.
    EXPECT_EQ(Insert("x", reinterpret_cast<HTREEITEM>(0x7777)), nullptr);
    EXPECT_EQ(Next(TVGN_NEXT, reinterpret_cast<HTREEITEM>(0x7777)), nullptr);
    // A text longer than the buffer is cut to it.
    EXPECT_EQ(Text(a, 1), "");
    // The item's text is "ab"; a size of 2 leaves room for one character and the terminator.
    EXPECT_EQ(Text(Next(TVGN_NEXT, a), 2), "a");
    // Deleting an item takes its children.
    EXPECT_TRUE(SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(c)));
    // The seven items less c and its three children.
    EXPECT_EQ(SendMessageA(tree, TVM_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(Text(two), "?");
    // TVI_ROOT in place of an item empties the whole tree.
    EXPECT_TRUE(SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT)));
    EXPECT_EQ(Next(TVGN_ROOT), nullptr);
}

TEST_F(TreeView, TheSelectionOpensItsParentsTellsTheParentAndMovesWhenItsItemGoes) {
    HTREEITEM pub = Insert("public");
    HTREEITEM first = Insert("10.0.0.1", pub);
    HTREEITEM second = Insert("10.0.0.2", pub);
    Insert("admin");
    // Rows hidden under a closed item are not published. In the `open` list "+" is a closed item
    // with children, "-" an open one and 0 one without children; `selected` is a row's index, -1
    // for none.
    EXPECT_EQ(Published(), "tree 2 item(s) \"public\",\"admin\" levels 0,0 open +,0 selected -1");
    ASSERT_TRUE(Select(second));
    // The question comes before the news: the parent answers TVN_SELCHANGING with 0, which lets
    // the change go on.
    EXPECT_EQ(g_heard.codes, (std::vector<UINT>{TVN_SELCHANGING, TVN_SELCHANGED}));
    EXPECT_EQ(g_heard.old_item, nullptr);
    EXPECT_EQ(g_heard.new_item, second);
    // Selecting a hidden item has opened "public", so its children now have rows and the selection
    // is row 2, counted from 0.
    EXPECT_EQ(Published(),
              "tree 4 item(s) \"public\",\"10.0.0.1\",\"10.0.0.2\",\"admin\" levels 0,1,1,0 open -,0,0,0 selected 2");
    TVITEMA state{};
    state.mask = TVIF_STATE | TVIF_CHILDREN;
    state.hItem = second;
    state.stateMask = TVIS_SELECTED;
    ASSERT_TRUE(SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&state)));
    EXPECT_EQ(state.state, static_cast<UINT>(TVIS_SELECTED));
    EXPECT_EQ(state.cChildren, 0);
    // The selected item goes: the one before it (no next sibling) is chosen.
    SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(second));
    EXPECT_EQ(Next(TVGN_CARET), first);
    // No sibling is left on either side, so the selection falls to the parent item.
    SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(first));
    EXPECT_EQ(Next(TVGN_CARET), pub);
    // Closing by a click on the item's button.
    Insert("10.0.0.3", pub);
    SendMessageA(tree, TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(pub));
    EXPECT_NE(Published().find("levels 0,0 open +,0"), std::string::npos) << Published();
    // Rows are 16 pixels high, so y = 8 is the middle of the first row and 16 + 8 the middle of
    // the second. An x of 8 hits the button of a level 0 item, 40 the label of a level 1 item.
    SendMessageA(tree, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(8, 8));
    EXPECT_NE(Published().find("levels 0,1,0 open -,0,0"), std::string::npos) << Published();
    // A click on a row's label chooses it; the arrows move over the rows.
    SendMessageA(tree, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 16 + 8));
    EXPECT_EQ(Text(Next(TVGN_CARET)), "10.0.0.3");
    // "admin" is the next row though it lies one level higher: the arrow goes by rows, not by
    // siblings.
    SendMessageA(tree, WM_KEYDOWN, VK_DOWN, 0);
    EXPECT_EQ(Text(Next(TVGN_CARET)), "admin");
}

TEST_F(TreeView, ALabelIsEditedInPlaceWhenTheParentLetsIt) {
    HTREEITEM item = Insert("10.0.0.1");
    struct Case {
        const char* what;
        LRESULT begin_answer, end_answer;
        const char* typed;  // \r keeps, \x1b drops
        bool edits;
        const char* heard;  // the text the parent saw; nullptr: a cancelled edit
        const char* after;
    } cases[] = {
        {"refused", TRUE, TRUE, "x\r", false, "", "10.0.0.1"},
        {"kept", FALSE, TRUE, "host\r", true, "host", "host"},
        {"declined by the parent", FALSE, FALSE, "other\r", true, "other", "host"},
        {"an empty text kept", FALSE, TRUE, "\b\r", true, "", ""},
        {"cancelled", FALSE, TRUE, "abc\x1b", true, nullptr, ""},
    };
    // The cases share one item and depend on their order. "declined by the parent" expects the
    // "host" that "kept" left behind, and "cancelled" expects the empty text of the case before
    // it.
    for (const Case& c : cases) {
        g_heard.begin_answer = c.begin_answer;
        g_heard.end_answer = c.end_answer;
        // A mark that no row expects, so an end notification that fails to come is noticed.
        g_heard.end_text = "-";
        SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
        // F2 edits the selected item, which is why the item is selected first.
        SendMessageA(tree, WM_KEYDOWN, VK_F2, 0);
        HWND edit = reinterpret_cast<HWND>(SendMessageA(tree, TVM_GETEDITCONTROL, 0, 0));
        EXPECT_EQ(edit != nullptr, c.edits) << c.what;
        EXPECT_EQ(Published().find(" editing") != std::string::npos, c.edits) << c.what;
        // The characters go to the tree and not to the edit control. In the refused case they must
        // change nothing. The cast keeps a char above 0x7F from being sign-extended.
        for (const char* p = c.typed; *p != '\0'; ++p) SendMessageA(tree, WM_CHAR, static_cast<unsigned char>(*p), 1);
        if (c.edits) {
            EXPECT_EQ(g_heard.end_cancelled, c.heard == nullptr) << c.what;
            if (c.heard != nullptr) {
                EXPECT_EQ(g_heard.end_text, c.heard) << c.what;
            }
            // The edit control lives just as long as the edit, so the handle taken before the
            // typing must be dead now.
            EXPECT_FALSE(IsWindow(edit)) << c.what;
        }
        EXPECT_EQ(Text(item), c.after) << c.what;
        EXPECT_EQ(SendMessageA(tree, TVM_GETEDITCONTROL, 0, 0), 0) << c.what;
    }
    // Without TVS_EDITLABELS nothing is edited.
    SetWindowLongA(tree, GWL_STYLE, GetWindowLongA(tree, GWL_STYLE) & ~TVS_EDITLABELS);
    // The parent would allow the edit, so the refusal below comes from the missing style alone.
    g_heard.begin_answer = FALSE;
    EXPECT_EQ(SendMessageA(tree, TVM_EDITLABELA, 0, reinterpret_cast<LPARAM>(item)), 0);
}

TEST_F(TreeView, AnImageListKeepsCopiesOfItsIconsAndTheTreeShowsThem) {
    // Images of 16 by 15 pixels, with room for 3 at the start.
    HIMAGELIST images = ImageList_Create(16, 15, ILC_MASK, 3, 0);
    ASSERT_NE(images, nullptr);
    EXPECT_EQ(ImageList_Create(0, 15, ILC_MASK, 3, 0), nullptr);
    HICON hand = LoadIconA(nullptr, IDI_HAND);
    HICON question = LoadIconA(nullptr, IDI_QUESTION);
    EXPECT_EQ(ImageList_AddIcon(images, hand), 0);
    EXPECT_EQ(ImageList_AddIcon(images, question), 1);
    EXPECT_EQ(ImageList_AddIcon(images, nullptr), -1);
    EXPECT_EQ(ImageList_AddIcon(reinterpret_cast<HIMAGELIST>(0x55), hand), -1);
    EXPECT_EQ(ImageList_GetImageCount(images), 2);
    SendMessageA(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(images));
    TVINSERTSTRUCTA insert{TVI_ROOT, TVI_LAST, {}};
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    insert.item.pszText = const_cast<LPSTR>("public");
    // The two indexes differ so that the published icon shows which one is in use: image 1, the
    // question icon 32514, while the item is not selected, and image 0, the hand 32513, once it
    // is.
    insert.item.iImage = 1;
    insert.item.iSelectedImage = 0;
    auto item = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
    EXPECT_NE(Published().find(" images 32514"), std::string::npos) << Published();
    Select(item);
    EXPECT_NE(Published().find(" images 32513"), std::string::npos) << Published();
    // The message answers the list that was set before. The tree does not own its image list, so
    // the test takes it off and destroys it itself.
    EXPECT_EQ(reinterpret_cast<HIMAGELIST>(SendMessageA(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, 0)), images);
    EXPECT_TRUE(ImageList_Destroy(images));
    // The handle is dead after the first destroy: a second one fails and the count is 0.
    EXPECT_FALSE(ImageList_Destroy(images));
    EXPECT_EQ(ImageList_GetImageCount(images), 0);
}

}  // namespace
