// The WQL the system's queries use, parsed into a tree and evaluated on
// instances: never pasted into anything.
//   SELECT * | Prop {, Prop} FROM Class [WHERE condition]
//     condition: comparisons Prop op literal (or literal op Prop) with
//     = <> != < > <= >=, Prop IS [NOT] NULL, AND, OR, NOT and parentheses;
//     literals are texts in single or double quotes (\ escapes the next
//     character), numbers, TRUE, FALSE and NULL.
//   ASSOCIATORS OF {object path} [WHERE AssocClass = C [ResultClass = R]]
// A query is at most 4096 characters and nests at most 32 levels deep.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wmi_internal.h"

namespace wql {

inline constexpr std::size_t kMaxQuery = 4096;

enum class Compare { Eq, Ne, Lt, Gt, Le, Ge };

struct Literal {
    enum class Kind { Text, Number, Bool, Null } kind = Kind::Null;
    std::wstring text;
    double number = 0;
    bool boolean = false;
};

struct Expr {
    enum class Kind { And, Or, Not, Test, IsNull, IsNotNull } kind = Kind::Test;
    std::vector<std::unique_ptr<Expr>> parts;
    std::wstring property;
    Compare op = Compare::Eq;
    Literal literal;
};

struct Query {
    bool associators = false;
    std::wstring class_name;               // SELECT
    std::vector<std::wstring> properties;  // empty: *
    std::unique_ptr<Expr> where;
    std::wstring path;                     // ASSOCIATORS OF
    std::wstring assoc_class, result_class;
};

// WBEM_E_INVALID_QUERY when the text does not parse.
HRESULT Parse(std::wstring_view text, Query& out);

// The properties a condition names.
void Names(const Expr& expr, std::vector<std::wstring>& out);

// Whether an instance meets the condition. A comparison with a null value
// (or one of another kind that does not convert) is false.
bool Matches(const Expr& expr, const wmi::ClassDef& cls, const wmi::Instance& instance);

// An object path: [\\server\namespace:]Class[.Key=value,...|=value].
struct ObjectPath {
    std::wstring class_name;
    std::vector<std::pair<std::wstring, Literal>> keys;  // name empty for Class=value
};
bool ParsePath(std::wstring_view text, ObjectPath& out);

// Whether an instance is the one a path names.
bool Names(const ObjectPath& path, const wmi::ClassDef& cls, const wmi::Instance& instance);

}  // namespace wql
