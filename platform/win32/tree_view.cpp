// The tree view: items in levels, each with a text, images, a state and
// the caller's data; one selection (the caret) and labels edited in place
// in an edit of its own. Like the other controls it keeps its items in the
// owning process and publishes the rows a person sees (the items under
// expanded parents, with their levels and the selection) for the tool.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include <win32_sender.h>

#include "images.h"
#include "user.h"

namespace {

// Keeps one tree per window in a process-wide map and serves it through TreeViewProc, which hands
// messages to helpers such as Insert, Select and EndEdit. Nodes sit in a map keyed by handle,
// while the root list and each node's child list hold their order. Helpers touch the tree inside
// WithTree, under one mutex, and leave it before they notify the parent or call Publish, because a
// parent's handler may send messages back to the control. What was read before a notification
// therefore has to be looked up again after it.
constexpr int kRowHeight = 16;  // an icon of 15 lines and a line of the dialog font
// Pixels per level. The same width is the band in which a click counts as a click on the button,
// and the left edge of the label edit.
constexpr int kIndent = 19;
constexpr UINT kEditId = 1;

struct Node {
    std::string text;
    int image = 0, selected_image = 0;
    int children_flag = 0;  // TVIF_CHILDREN: 1 shows a button before any child exists
    // TVIS_ bits. TVIS_SELECTED follows Tree::caret and is written by Select alone; Insert and
    // SetItem mask it out of what the caller passes.
    UINT state = 0;
    LPARAM param = 0;
    HTREEITEM parent = nullptr;  // nullptr: a root item
    // In display order. Each handle here must also be a key of Tree::nodes, since the walks use
    // operator[], which would silently add an empty node for a missing one.
    std::vector<HTREEITEM> children;
};

struct Tree {
    std::map<HTREEITEM, Node> nodes;
    std::vector<HTREEITEM> roots;
    HTREEITEM caret = nullptr;
    HIMAGELIST images = nullptr, state_images = nullptr;
    // Set and cleared together with editing; both are null while no label is being edited.
    HWND edit = nullptr;
    HTREEITEM editing = nullptr;
    // Handles are running numbers, not addresses. Starting at 1 keeps them apart from nullptr, and
    // the count is not wound back on deletion, so a stale handle does not come to mean a newer
    // item.
    std::uintptr_t next = 1;
};

struct Trees {
    std::mutex lock;
    std::map<HWND, Tree> by_window;
};

Trees& TheTrees() {
    static Trees* trees = new Trees;  // lives until the process ends
    return *trees;
}

// Runs f on the window's tree under the lock and returns its result by value. The first use of a
// window creates its empty tree. The mutex is not recursive, so f must not call WithTree, Publish
// or anything that sends a message, and a Node pointer should not be carried out of f.
template <class F>
auto WithTree(HWND hwnd, F f) {
    Trees& trees = TheTrees();
    std::lock_guard guard(trees.lock);
    return f(trees.by_window[hwnd]);
}

// A parent other than nullptr has to exist already: operator[] would otherwise create an empty
// node for it.
std::vector<HTREEITEM>& SiblingsOf(Tree& t, HTREEITEM parent) {
    return parent == nullptr ? t.roots : t.nodes[parent].children;
}

// The pointer survives insertions, as std::map does not move its nodes, but not the erasure of
// this item.
Node* Find(Tree& t, HTREEITEM item) {
    auto it = t.nodes.find(item);
    return it == t.nodes.end() ? nullptr : &it->second;
}

// The rows a person sees: every root item and the children of expanded items.
void Rows(Tree& t, const std::vector<HTREEITEM>& level, int depth, std::vector<std::pair<HTREEITEM, int>>& out) {
    // An item comes before its children, so an index in out is the row number that RowAt, Key and
    // BeginEdit work with. A closed item hides its whole subtree, including descendants that are
    // themselves expanded.
    for (HTREEITEM item : level) {
        out.emplace_back(item, depth);
        Node& n = t.nodes[item];
        if ((n.state & TVIS_EXPANDED) != 0) Rows(t, n.children, depth + 1, out);
    }
}

std::vector<std::pair<HTREEITEM, int>> Rows(Tree& t) {
    std::vector<std::pair<HTREEITEM, int>> rows;
    Rows(t, t.roots, 0, rows);
    return rows;
}

// Escapes quotes and backslashes so that a text cannot end its own field: a"b becomes "a\"b".
std::string Quote(const std::string& text) {
    std::string q = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') q += '\\';
        q += ch;
    }
    return q + "\"";
}

// The leading space belongs to the result, so callers can append it directly: {0, 1, 0} gives "
// 0,1,0", and an empty vector gives nothing.
std::string Numbers(const std::vector<int>& numbers) {
    std::string s;
    for (std::size_t i = 0; i < numbers.size(); ++i) s += (i == 0 ? " " : ",") + std::to_string(numbers[i]);
    return s;
}

// "tree 3 item(s) "public","10.0.0.1","admin" levels 0,1,0 open 1,0,0
// selected 1 images 131,132,131": the rows with their levels, which have
// children ("+" closed, "-" open), the selection among them (-1: none shown)
// and the resource number of each row's image when the tree has images.
void Publish(HWND hwnd) {
    // The string is built under the lock and published after it is released.
    std::string state = WithTree(hwnd, [&](Tree& t) {
        std::vector<std::pair<HTREEITEM, int>> rows = Rows(t);
        std::string s = "tree " + std::to_string(rows.size()) + " item(s)";
        std::vector<int> levels, images;
        std::string open, selected = "-1";
        std::vector<win32::Image> pictures;
        bool pictured = t.images != nullptr && win32::ImageListImages(t.images, pictures);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Node& n = t.nodes[rows[i].first];
            s += (i == 0 ? " " : ",") + Quote(n.text);
            levels.push_back(rows[i].second);
            // The flag lets an item show a button before its children are inserted; zero or a
            // negative flag without children counts as none.
            bool has = !n.children.empty() || n.children_flag > 0;
            open += std::string(i == 0 ? " " : ",") + (!has ? "0" : (n.state & TVIS_EXPANDED) != 0 ? "-" : "+");
            // A caret hidden under a closed parent matches no row, which leaves selected at -1.
            if (rows[i].first == t.caret) selected = std::to_string(i);
            // The caret's row shows its selected image. An index outside the list is published as
            // 0 rather than read out of range.
            int image = rows[i].first == t.caret ? n.selected_image : n.image;
            images.push_back(pictured && image >= 0 && static_cast<std::size_t>(image) < pictures.size()
                                 ? static_cast<int>(pictures[static_cast<std::size_t>(image)].id)
                                 : 0);
        }
        if (!rows.empty()) s += " levels" + Numbers(levels) + " open" + open;
        s += " selected " + selected;
        if (pictured && !rows.empty()) s += " images" + Numbers(images);
        if (t.editing != nullptr) s += " editing";
        return s;
    });
    win32::user::PublishState(hwnd, state);
}

// Fills the header and sends it synchronously, so the structure may live on the caller's stack.
// The parent casts the header's address back to the larger structure, which requires hdr to be its
// first member. Without a parent the answer is 0, which callers take as no objection.
LRESULT NotifyParent(HWND hwnd, NMHDR& header, UINT code) {
    header = {hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(hwnd)), code};
    HWND parent = GetParent(hwnd);
    return parent == nullptr ? 0 : SendMessageA(parent, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
}

// An item as a notification carries it (its text points into `text`).
TVITEMA ItemFor(HWND hwnd, HTREEITEM item, std::string& text) {
    TVITEMA out{};
    // nullptr and unknown items both come back with a null hItem, which BeginEdit and EndEdit test
    // for.
    if (item == nullptr) return out;
    WithTree(hwnd, [&](Tree& t) {
        Node* n = Find(t, item);
        if (n == nullptr) return;
        // Copied so that the notification does not point into the node, which a handler could
        // change or delete. The caller has to keep text alive and unchanged for as long as it uses
        // the result.
        text = n->text;
        out = {TVIF_HANDLE | TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_STATE | TVIF_PARAM | TVIF_CHILDREN,
               item, n->state, 0xFFFF, nullptr, 0, n->image, n->selected_image,
               n->children.empty() ? n->children_flag : 1, n->param};
    });
    out.pszText = text.data();
    out.cchTextMax = static_cast<int>(text.size() + 1);
    return out;
}

// Moves the caret to `item` (nullptr: none), telling the parent before
// and after; the parent may refuse the change. Its ancestors open.
BOOL Select(HWND hwnd, HTREEITEM item, UINT action) {
    bool known = WithTree(hwnd, [&](Tree& t) { return item == nullptr || Find(t, item) != nullptr; });
    if (!known) return FALSE;
    HTREEITEM old = WithTree(hwnd, [](Tree& t) { return t.caret; });
    // Selecting the current caret again succeeds without any notification.
    if (old == item) return TRUE;
    std::string old_text, new_text;
    NMTREEVIEWA change{};
    change.action = action;
    change.itemOld = ItemFor(hwnd, old, old_text);
    change.itemNew = ItemFor(hwnd, item, new_text);
    // A nonzero answer refuses the change, and nothing has been altered yet.
    if (NotifyParent(hwnd, change.hdr, TVN_SELCHANGINGA) != 0) return FALSE;
    WithTree(hwnd, [&](Tree& t) {
        // The handler may have moved the selection or deleted items, so the current caret is
        // unmarked rather than old, and item is looked up anew. If item has gone, the tree is left
        // without a caret.
        if (Node* o = Find(t, t.caret)) o->state &= ~static_cast<UINT>(TVIS_SELECTED);
        Node* n = Find(t, item);
        t.caret = n != nullptr ? item : nullptr;
        if (n == nullptr) return;
        n->state |= TVIS_SELECTED;
        for (Node* up = Find(t, n->parent); up != nullptr; up = Find(t, up->parent)) up->state |= TVIS_EXPANDED;
    });
    Publish(hwnd);
    // Filled again so that the states are those after the change: the old item without
    // TVIS_SELECTED, the new one with it.
    change.itemOld = ItemFor(hwnd, old, old_text);
    change.itemNew = ItemFor(hwnd, item, new_text);
    NotifyParent(hwnd, change.hdr, TVN_SELCHANGEDA);
    return TRUE;
}

HTREEITEM Insert(HWND hwnd, const TVINSERTSTRUCTA* insert) {
    if (insert == nullptr) return nullptr;
    HTREEITEM item = WithTree(hwnd, [&](Tree& t) -> HTREEITEM {
        // Roots are stored with a null parent, so TVI_ROOT is mapped to that before any lookup.
        HTREEITEM parent = insert->hParent == TVI_ROOT ? nullptr : insert->hParent;
        if (parent != nullptr && Find(t, parent) == nullptr) return nullptr;
        std::vector<HTREEITEM>& level = SiblingsOf(t, parent);
        const TVITEMA& in = insert->item;
        Node n;
        n.parent = parent;
        if ((in.mask & TVIF_TEXT) != 0 && in.pszText != nullptr) n.text = in.pszText;
        if ((in.mask & TVIF_IMAGE) != 0) n.image = in.iImage;
        if ((in.mask & TVIF_SELECTEDIMAGE) != 0) n.selected_image = in.iSelectedImage;
        if ((in.mask & TVIF_CHILDREN) != 0) n.children_flag = in.cChildren;
        if ((in.mask & TVIF_PARAM) != 0) n.param = in.lParam;
        // Only bits named in stateMask are taken.
        if ((in.mask & TVIF_STATE) != 0) n.state = in.state & in.stateMask & ~static_cast<UINT>(TVIS_SELECTED);
        // The end is the default and serves TVI_LAST and nullptr. TVI_SORT walks past texts that
        // compare less or equal without regard to case: "Bob" put into "ann", "bob", "carl" gets
        // where = 2, behind its equal. This needs the level to be in order already.
        std::size_t where = level.size();
        if (insert->hInsertAfter == TVI_FIRST) {
            where = 0;
        } else if (insert->hInsertAfter == TVI_SORT) {
            where = 0;
            while (where < level.size() && strcasecmp(t.nodes[level[where]].text.c_str(), n.text.c_str()) <= 0) ++where;
        } else if (insert->hInsertAfter != TVI_LAST && insert->hInsertAfter != nullptr) {
            auto after = std::find(level.begin(), level.end(), insert->hInsertAfter);
            // After an item that is not a sibling: last, as the control does.
            if (after != level.end()) where = static_cast<std::size_t>(after - level.begin()) + 1;
        }
        auto handle = reinterpret_cast<HTREEITEM>(t.next++);
        t.nodes[handle] = n;
        SiblingsOf(t, parent).insert(SiblingsOf(t, parent).begin() + static_cast<std::ptrdiff_t>(where), handle);
        return handle;
    });
    if (item != nullptr) Publish(hwnd);
    return item;
}

void EndEdit(HWND hwnd, bool cancel);

// Deletes `item` and all below it (the whole tree for TVI_ROOT or nullptr);
// the parent hears of each item that goes, and of a selection that moves.
BOOL Delete(HWND hwnd, HTREEITEM item) {
    bool all = item == TVI_ROOT || item == nullptr;
    if (!all && !WithTree(hwnd, [&](Tree& t) { return Find(t, item) != nullptr; })) return FALSE;
    // An open edit is cancelled before anything goes, since its item may be among those deleted.
    // This happens even when the edited item would stay.
    EndEdit(hwnd, true);
    std::vector<HTREEITEM> gone;
    HTREEITEM caret_after = nullptr;
    bool caret_gone = false;
    WithTree(hwnd, [&](Tree& t) {
        // Collects the subtree without recursion. A parent is listed before its descendants, and
        // nothing is erased yet.
        std::vector<HTREEITEM> stack = all ? t.roots : std::vector<HTREEITEM>{item};
        while (!stack.empty()) {
            HTREEITEM at = stack.back();
            stack.pop_back();
            gone.push_back(at);
            for (HTREEITEM child : t.nodes[at].children) stack.push_back(child);
        }
        // The caret may be anywhere in the subtree, not just on item. When the whole tree goes,
        // caret_after stays nullptr and the selection is cleared.
        caret_gone = std::find(gone.begin(), gone.end(), t.caret) != gone.end();
        if (caret_gone && !all) {
            // The selection goes to the next sibling, else the previous, else the parent.
            Node& n = t.nodes[item];
            std::vector<HTREEITEM>& level = SiblingsOf(t, n.parent);
            auto at = std::find(level.begin(), level.end(), item);
            if (at + 1 != level.end()) caret_after = *(at + 1);
            else if (at != level.begin()) caret_after = *(at - 1);
            else caret_after = n.parent;
        }
    });
    // Done while the nodes still exist, so that the notifications can describe the item losing the
    // selection.
    if (caret_gone) Select(hwnd, caret_after, TVC_UNKNOWN);
    // The nodes are still in the map here, so each notification carries the item's param, which
    // lets the parent release data it attached.
    for (HTREEITEM at : gone) {
        std::string text;
        NMTREEVIEWA deleted{};
        deleted.itemOld = ItemFor(hwnd, at, text);
        NotifyParent(hwnd, deleted.hdr, TVN_DELETEITEMA);
    }
    WithTree(hwnd, [&](Tree& t) {
        if (all) {
            t.roots.clear();
        } else {
            // Only item itself has to be unlinked from a list that remains; its descendants are
            // listed in nodes that are erased below.
            std::vector<HTREEITEM>& level = SiblingsOf(t, t.nodes[item].parent);
            level.erase(std::remove(level.begin(), level.end(), item), level.end());
        }
        for (HTREEITEM at : gone) t.nodes.erase(at);
        // Catches a caret still on a deleted item, as when the parent refused the selection change
        // above.
        if (Find(t, t.caret) == nullptr) t.caret = nullptr;
    });
    Publish(hwnd);
    return TRUE;
}

HTREEITEM Next(HWND hwnd, UINT how, HTREEITEM item) {
    return WithTree(hwnd, [&](Tree& t) -> HTREEITEM {
        // The root and the caret do not depend on item, so they are answered before it is looked
        // up.
        switch (how) {
        case TVGN_ROOT: return t.roots.empty() ? nullptr : t.roots.front();
        case TVGN_CARET: return t.caret;
        default: break;
        }
        Node* n = Find(t, item);
        if (n == nullptr) return nullptr;
        switch (how) {
        case TVGN_CHILD: return n->children.empty() ? nullptr : n->children.front();
        case TVGN_PARENT: return n->parent;
        case TVGN_NEXT:
        case TVGN_PREVIOUS: {
            std::vector<HTREEITEM>& level = SiblingsOf(t, n->parent);
            // The search succeeds because a node is in its parent's list for as long as it is in
            // the map, so at + 1 is valid.
            auto at = std::find(level.begin(), level.end(), item);
            if (how == TVGN_NEXT) return at + 1 == level.end() ? nullptr : *(at + 1);
            return at == level.begin() ? nullptr : *(at - 1);
        }
        default: return nullptr;
        }
    });
}

BOOL GetItem(HWND hwnd, TVITEMA* item) {
    if (item == nullptr) return FALSE;
    return WithTree(hwnd, [&](Tree& t) -> BOOL {
        Node* n = Find(t, item->hItem);
        if (n == nullptr) return FALSE;
        if ((item->mask & TVIF_TEXT) != 0 && item->pszText != nullptr && item->cchTextMax > 0) {
            // One place is kept for the terminator: "admin" with cchTextMax 4 copies 3 characters
            // and yields "adm".
            std::size_t size = std::min(n->text.size(), static_cast<std::size_t>(item->cchTextMax - 1));
            n->text.copy(item->pszText, size);
            item->pszText[size] = '\0';
        }
        if ((item->mask & TVIF_IMAGE) != 0) item->iImage = n->image;
        if ((item->mask & TVIF_SELECTEDIMAGE) != 0) item->iSelectedImage = n->selected_image;
        // Real children outweigh the flag the caller once set.
        if ((item->mask & TVIF_CHILDREN) != 0) item->cChildren = n->children.empty() ? n->children_flag : 1;
        if ((item->mask & TVIF_PARAM) != 0) item->lParam = n->param;
        if ((item->mask & TVIF_STATE) != 0) item->state = n->state & item->stateMask;
        return TRUE;
    });
}

BOOL SetItem(HWND hwnd, const TVITEMA* item) {
    if (item == nullptr) return FALSE;
    BOOL done = WithTree(hwnd, [&](Tree& t) -> BOOL {
        Node* n = Find(t, item->hItem);
        if (n == nullptr) return FALSE;
        // A null text clears the label.
        if ((item->mask & TVIF_TEXT) != 0) n->text = item->pszText != nullptr ? item->pszText : "";
        if ((item->mask & TVIF_IMAGE) != 0) n->image = item->iImage;
        if ((item->mask & TVIF_SELECTEDIMAGE) != 0) n->selected_image = item->iSelectedImage;
        if ((item->mask & TVIF_CHILDREN) != 0) n->children_flag = item->cChildren;
        if ((item->mask & TVIF_PARAM) != 0) n->param = item->lParam;
        // The selection is the caret's, set by TVM_SELECTITEM only.
        UINT mask = item->stateMask & ~static_cast<UINT>(TVIS_SELECTED);
        // Bits outside the mask are kept: state 0x60 with mask 0x20 and value 0 becomes 0x40.
        if ((item->mask & TVIF_STATE) != 0) n->state = (n->state & ~mask) | (item->state & mask);
        return TRUE;
    });
    if (done) Publish(hwnd);
    return done;
}

BOOL Expand(HWND hwnd, UINT how, HTREEITEM item) {
    BOOL done = WithTree(hwnd, [&](Tree& t) -> BOOL {
        Node* n = Find(t, item);
        if (n == nullptr) return FALSE;
        // The low two bits choose the action and higher flags are ignored; 0 is no action and
        // fails.
        switch (how & 0x3) {
        case TVE_EXPAND: n->state |= TVIS_EXPANDED | TVIS_EXPANDEDONCE; break;
        case TVE_COLLAPSE: n->state &= ~static_cast<UINT>(TVIS_EXPANDED); break;
        // The toggle marks the item as expanded once in both directions, even when it closes it.
        case TVE_TOGGLE: n->state ^= TVIS_EXPANDED; n->state |= TVIS_EXPANDEDONCE; break;
        default: return FALSE;
        }
        return TRUE;
    });
    if (done) Publish(hwnd);
    return done;
}

// Starts editing the label of `item` in an edit over its row, unless the
// parent refuses; the edit, else nullptr.
HWND BeginEdit(HWND hwnd, HTREEITEM item) {
    if ((GetWindowLongA(hwnd, GWL_STYLE) & TVS_EDITLABELS) == 0) return nullptr;
    // A label already being edited is finished first, not cancelled, so its text is kept if the
    // parent accepts it.
    EndEdit(hwnd, false);
    std::string text;
    NMTVDISPINFOA begin{};
    begin.item = ItemFor(hwnd, item, text);
    if (begin.item.hItem == nullptr) return nullptr;
    if (NotifyParent(hwnd, begin.hdr, TVN_BEGINLABELEDITA) != 0) return nullptr;
    // The row sets the edit's top: row 3 is at 3 * 16 = 48 pixels. An item under a closed parent
    // has no row, and its -1 is raised to 0 below.
    int row = WithTree(hwnd, [&](Tree& t) {
        std::vector<std::pair<HTREEITEM, int>> rows = Rows(t);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].first == item) return static_cast<int>(i);
        return -1;
    });
    RECT client{};
    GetClientRect(hwnd, &client);
    HWND edit = CreateWindowExA(0, "Edit", text.c_str(), WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, kIndent,
                                std::max(row, 0) * kRowHeight, client.right - kIndent, kRowHeight, hwnd,
                                reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kEditId)), nullptr, nullptr);
    if (edit == nullptr) return nullptr;
    // The whole text is chosen: what is typed replaces it.
    SendMessageA(edit, EM_SETSEL, 0, -1);
    // Recorded before the focus moves, so that a message handled during SetFocus already finds the
    // edit.
    WithTree(hwnd, [&](Tree& t) {
        t.edit = edit;
        t.editing = item;
    });
    SetFocus(edit);
    Publish(hwnd);
    return edit;
}

// Ends editing a label: the parent sees the new text (none when cancelled)
// and keeps it by answering TRUE.
void EndEdit(HWND hwnd, bool cancel) {
    HWND edit = nullptr;
    HTREEITEM item = nullptr;
    WithTree(hwnd, [&](Tree& t) {
        // Both fields are emptied before any message goes out. If destroying the edit or notifying
        // the parent leads back here, the nested call finds no edit and returns.
        edit = std::exchange(t.edit, nullptr);
        item = std::exchange(t.editing, nullptr);
    });
    if (edit == nullptr) return;
    // One extra byte takes the terminator; the resize then cuts the string to the count actually
    // copied. The text has to be read before the window is destroyed.
    int n = GetWindowTextLengthA(edit);
    std::string typed(static_cast<std::size_t>(n) + 1, '\0');
    typed.resize(static_cast<std::size_t>(GetWindowTextA(edit, typed.data(), n + 1)));
    DestroyWindow(edit);
    std::string text;
    NMTVDISPINFOA end{};
    end.item = ItemFor(hwnd, item, text);
    // An item that no longer exists gets no notification, and the typed text is dropped.
    if (end.item.hItem != nullptr) {
        end.item.mask = TVIF_HANDLE | TVIF_PARAM | (cancel ? 0 : TVIF_TEXT);
        end.item.pszText = cancel ? nullptr : typed.data();
        end.item.cchTextMax = cancel ? 0 : static_cast<int>(typed.size() + 1);
        if (NotifyParent(hwnd, end.hdr, TVN_ENDLABELEDITA) != 0 && !cancel)
            WithTree(hwnd, [&](Tree& t) {
                // Looked up again, as the parent may have deleted the item while answering.
                if (Node* node = Find(t, item)) node->text = typed;
            });
    }
    Publish(hwnd);
    SetFocus(hwnd);
}

// A message whose lParam points at its sender's memory is answered only
// for this process.
bool ForeignPointer(UINT msg, LPARAM lparam) {
    // A null pointer passes through, because Insert, GetItem and SetItem reject it themselves.
    if (lparam == 0) return false;
    switch (msg) {
    case TVM_INSERTITEMA:
    case TVM_GETITEMA:
    case TVM_SETITEMA: break;
    default: return false;
    }
    MESSAGE_SENDER sender{};
    return GetMessageSender(&sender) && sender.dwProcessId != GetCurrentProcessId();
}

HTREEITEM RowAt(HWND hwnd, int y) {
    // Integer division rounds toward zero, so y = -5 would otherwise give row 0 and hit the first
    // item. Below that check y = 35 gives row 2, and a y past the last row gives nullptr.
    if (y < 0) return nullptr;
    return WithTree(hwnd, [&](Tree& t) -> HTREEITEM {
        std::vector<std::pair<HTREEITEM, int>> rows = Rows(t);
        std::size_t row = static_cast<std::size_t>(y / kRowHeight);
        return row < rows.size() ? rows[row].first : nullptr;
    });
}

// The arrows move the caret over the rows; right and left open and close.
LRESULT Key(HWND hwnd, WPARAM key) {
    HTREEITEM caret = WithTree(hwnd, [](Tree& t) { return t.caret; });
    if (key == VK_F2) {
        if (caret != nullptr) BeginEdit(hwnd, caret);
        return 0;
    }
    HTREEITEM to = WithTree(hwnd, [&](Tree& t) -> HTREEITEM {
        std::vector<std::pair<HTREEITEM, int>> rows = Rows(t);
        if (rows.empty()) return nullptr;
        std::size_t at = 0;
        while (at < rows.size() && rows[at].first != caret) ++at;
        // With no caret, or one hidden under a closed parent, a key that reaches Select goes to
        // the first row.
        if (at == rows.size()) return rows.front().first;
        switch (key) {
        // At either end the caret itself is returned, which makes the key do nothing.
        case VK_UP: return at == 0 ? caret : rows[at - 1].first;
        case VK_DOWN: return at + 1 == rows.size() ? caret : rows[at + 1].first;
        case VK_HOME: return rows.front().first;
        case VK_END: return rows.back().first;
        default: return caret;
        }
    });
    // Left and right act on the caret alone, so the row worked out above is not used for them.
    if (key == VK_RIGHT || key == VK_LEFT) {
        if (caret != nullptr) Expand(hwnd, key == VK_RIGHT ? TVE_EXPAND : TVE_COLLAPSE, caret);
        return 0;
    }
    if (to != caret) Select(hwnd, to, TVC_BYKEYBOARD);
    return 0;
}

}  // namespace

namespace win32::user {

LRESULT CALLBACK TreeViewProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Meaningful only for messages whose lParam is an item handle; the other cases read lparam
    // themselves.
    auto item = reinterpret_cast<HTREEITEM>(lparam);
    if (ForeignPointer(msg, lparam)) return 0;
    switch (msg) {
    case WM_CREATE: Publish(hwnd); return 0;
    // Takes the lock directly because the entry itself is erased; WithTree would only hand out the
    // tree.
    case WM_NCDESTROY: {
        Trees& trees = TheTrees();
        std::lock_guard guard(trees.lock);
        trees.by_window.erase(hwnd);
        return 0;
    }
    // Asks the dialog manager to leave arrows and characters to the control instead of using them
    // for navigation.
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case TVM_INSERTITEMA: return reinterpret_cast<LRESULT>(Insert(hwnd, reinterpret_cast<const TVINSERTSTRUCTA*>(lparam)));
    case TVM_DELETEITEM: return Delete(hwnd, item);
    case TVM_GETNEXTITEM: return reinterpret_cast<LRESULT>(Next(hwnd, static_cast<UINT>(wparam), item));
    case TVM_SELECTITEM:
        // Only the caret can be set; other TVGN_ targets fail.
        if (wparam != TVGN_CARET) return FALSE;
        return Select(hwnd, item, TVC_UNKNOWN);
    case TVM_GETITEMA: return GetItem(hwnd, reinterpret_cast<TVITEMA*>(lparam));
    case TVM_SETITEMA: return SetItem(hwnd, reinterpret_cast<const TVITEMA*>(lparam));
    case TVM_EXPAND: return Expand(hwnd, static_cast<UINT>(wparam), item);
    case TVM_GETCOUNT: return WithTree(hwnd, [](Tree& t) { return static_cast<LRESULT>(t.nodes.size()); });
    case TVM_SETIMAGELIST:
    case TVM_GETIMAGELIST: {
        LRESULT previous = WithTree(hwnd, [&](Tree& t) {
            // Reading and setting share this path, and both return the list that was there before.
            // A wparam other than TVSIL_STATE means the normal images.
            HIMAGELIST& slot = wparam == TVSIL_STATE ? t.state_images : t.images;
            HIMAGELIST old = slot;
            if (msg == TVM_SETIMAGELIST) slot = reinterpret_cast<HIMAGELIST>(lparam);
            return reinterpret_cast<LRESULT>(old);
        });
        if (msg == TVM_SETIMAGELIST) Publish(hwnd);
        return previous;
    }
    case TVM_EDITLABELA: return reinterpret_cast<LRESULT>(BeginEdit(hwnd, item));
    case TVM_GETEDITCONTROL: return reinterpret_cast<LRESULT>(WithTree(hwnd, [](Tree& t) { return t.edit; }));
    case TVM_ENDEDITLABELNOW: EndEdit(hwnd, wparam != 0); return TRUE;
    case WM_LBUTTONDOWN: {
        // The cast to short keeps the sign, so a position above the window stays negative and
        // RowAt refuses it.
        HTREEITEM hit = RowAt(hwnd, static_cast<short>(HIWORD(lparam)));
        if (hit == nullptr) return 0;
        SetFocus(hwnd);
        // A click on the button before an item with children opens or closes it.
        int x = static_cast<short>(LOWORD(lparam));
        // Counts the ancestors, which gives the same depth as Rows does.
        int level = WithTree(hwnd, [&](Tree& t) {
            int depth = 0;
            for (Node* up = Find(t, t.nodes[hit].parent); up != nullptr; up = Find(t, up->parent)) ++depth;
            return depth;
        });
        // At level 1 the button covers x from 19 to 37. Such a click toggles the item and leaves
        // the selection alone.
        if (x >= level * kIndent && x < (level + 1) * kIndent) {
            Expand(hwnd, TVE_TOGGLE, hit);
            return 0;
        }
        Select(hwnd, hit, TVC_BYMOUSE);
        return 0;
    }
    case WM_KEYDOWN: return Key(hwnd, wparam);
    case WM_CHAR: {
        // While a label is edited, what is typed goes to its edit; Enter
        // keeps the text, Esc drops it.
        HWND edit = WithTree(hwnd, [](Tree& t) { return t.edit; });
        if (edit == nullptr) return 0;
        // Either key ends the edit, and Esc is the one passed on as cancel.
        if (wparam == '\r' || wparam == '\x1b') EndEdit(hwnd, wparam == '\x1b');
        else SendMessageA(edit, WM_CHAR, wparam, lparam);
        return 0;
    }
    case WM_COMMAND:
        // The edit's own changes are no news for the parent.
        return 0;
    case WM_ENABLE: Publish(hwnd); return DefWindowProcA(hwnd, msg, wparam, lparam);
    default: return DefWindowProcA(hwnd, msg, wparam, lparam);
    }
}

}  // namespace win32::user
