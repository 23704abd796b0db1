// The tool's verbs for dialogs: `machine dialog HWND` shows a window and its
// controls; `click HWND ID` presses a button, `type HWND ID TEXT` types into
// an edit and `select HWND ID INDEX` picks a list box's item, as a person would;
// `click HWND ID ITEM` clicks the check box of a check list's item.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "protocol.h"
#include "wire.h"

namespace dialog_verbs {

// One request of the tool: 0 when the server answered (its status in
// `status`, the reply's data after the status in `text`), else 1.
using Request = std::function<int(proto::Code code, std::string* text, wire::Bytes fixed, std::uint32_t* status)>;

int Dialog(const std::vector<std::string>& args, const Request& request);
int Click(const std::vector<std::string>& args, const Request& request);
int Type(const std::vector<std::string>& args, const Request& request);
int Select(const std::vector<std::string>& args, const Request& request);
// `tab HWND INDEX`: a click on tab INDEX of the window's tab control.
// `tree HWND ID PATH [TEXT]`: clicks the item PATH (texts from the root
// joined by "/") of a tree view, opening the items on the way; with TEXT,
// edits its label in place (F2, the text, Enter).
int Tree(const std::vector<std::string>& args, const Request& request);
int Tab(const std::vector<std::string>& args, const Request& request);

}  // namespace dialog_verbs
