// The WQL parser: a tokenizer over the query's text and a recursive-descent
// parser with a bounded depth.
#include "wql.h"

#include <wctype.h>

#include <cmath>
#include <cstdlib>

#include "com_internal.h"

namespace wql {
namespace {

using com::EqualNoCase;

// Factor refuses this depth, so a query such as 4000 opening parentheses fails early instead of
// exhausting the stack. Only NOT and parentheses count as levels; chains of AND and OR are read in
// loops.
constexpr int kMaxDepth = 32;

// The text is the token's content without its quotes or braces, and number is set for a Number
// alone. A default token is End, which is also how the end of the text is reported.
struct Token {
    enum class Kind { End, Word, Text, Number, Symbol, Path } kind = Kind::End;
    std::wstring text;
    double number = 0;
};

class Lexer {
public:
    // The lexer keeps a view and copies nothing here, so the caller's text must outlive it.
    explicit Lexer(std::wstring_view text) : text_(text) {}

    // False when the text holds something no token can be.
    bool Next(Token& t) {
        while (at_ < text_.size() && iswspace(text_[at_])) ++at_;
        // A fresh token keeps the last one's text and number from leaking into this one. At the
        // end of the text it stays End, and further calls answer End again.
        t = Token{};
        if (at_ >= text_.size()) return true;
        wchar_t c = text_[at_];
        if (iswalpha(c) || c == L'_') {
            std::size_t start = at_;
            while (at_ < text_.size() && (iswalnum(text_[at_]) || text_[at_] == L'_')) ++at_;
            t.kind = Token::Kind::Word;
            t.text = text_.substr(start, at_ - start);
            return true;
        }
        // A sign belongs to a number only when a digit follows at once: -5 is one token, while "-
        // 5" fails because no symbol is a lone minus. A number cannot start with its point, so .5
        // is refused.
        if (iswdigit(c) || ((c == L'-' || c == L'+') && at_ + 1 < text_.size() && iswdigit(text_[at_ + 1]))) {
            std::size_t start = at_++;
            while (at_ < text_.size() && (iswdigit(text_[at_]) || text_[at_] == L'.')) ++at_;
            std::wstring digits(text_.substr(start, at_ - start));
            wchar_t* stop = nullptr;
            t.number = std::wcstod(digits.c_str(), &stop);
            // The loop above takes any run of digits and points, so this check refuses 1.2.3,
            // where the conversion stops at the second point. Exponents are not collected: 1e5
            // gives the number 1 and then the word e5.
            if (*stop != 0) return false;
            t.kind = Token::Kind::Number;
            t.text = digits;
            return true;
        }
        if (c == L'\'' || c == L'"') return Quoted(c, t);
        if (c == L'{') {
            // An object path up to its closing brace; quotes inside it may
            // hold braces.
            std::size_t start = ++at_;
            wchar_t quote = 0;
            for (; at_ < text_.size(); ++at_) {
                wchar_t d = text_[at_];
                if (quote != 0) {
                    // The backslash and the character after it are stepped over but stay in the
                    // token, which is a raw slice of the text. Escapes are resolved by Quoted when
                    // ParsePath tokenizes the keys of such a path.
                    if (d == L'\\') ++at_;
                    else if (d == quote) quote = 0;
                } else if (d == L'"' || d == L'\'') {
                    quote = d;
                } else if (d == L'}') {
                    t.kind = Token::Kind::Path;
                    t.text = text_.substr(start, at_ - start);
                    ++at_;
                    return true;
                }
            }
            return false;
        }
        // The first match wins, so the two-character symbols must stand before their one-character
        // beginnings; otherwise <= would come out as < and then =.
        static const wchar_t* const symbols[] = {L"<>", L"!=", L"<=", L">=", L"=", L"<", L">", L"(", L")", L",", L"*"};
        for (const wchar_t* s : symbols) {
            std::wstring_view sv(s);
            if (text_.substr(at_, sv.size()) == sv) {
                t.kind = Token::Kind::Symbol;
                t.text = sv;
                at_ += sv.size();
                return true;
            }
        }
        return false;
    }

private:
    // Starts on the opening quote and ends just past the closing one. The other kind of quote is
    // an ordinary character inside, and a backslash makes the next character stand for itself, so
    // \n gives n and not a line break.
    bool Quoted(wchar_t quote, Token& t) {
        ++at_;
        std::wstring out;
        while (at_ < text_.size()) {
            wchar_t d = text_[at_++];
            if (d == quote) {
                t.kind = Token::Kind::Text;
                t.text = std::move(out);
                return true;
            }
            if (d == L'\\') {
                if (at_ >= text_.size()) return false;
                d = text_[at_++];
            }
            out += d;
        }
        return false;  // no closing quote
    }

    std::wstring_view text_;
    std::size_t at_ = 0;
};

class Parser {
public:
    explicit Parser(std::wstring_view text) : lexer_(text) {}

    // Throughout the parser token_ is the next token not yet used, so the first one has to be
    // loaded before any test. The helpers below compare with it and step on once it has been
    // accepted.
    bool Run(Query& q) {
        if (!Advance()) return false;
        if (Keyword(L"SELECT")) return Select(q);
        if (Keyword(L"ASSOCIATORS")) return Associators(q);
        return false;
    }

private:
    bool Advance() { return lexer_.Next(token_); }
    bool IsWord(const wchar_t* w) const { return token_.kind == Token::Kind::Word && EqualNoCase(token_.text, w); }
    bool IsSymbol(const wchar_t* s) const { return token_.kind == Token::Kind::Symbol && token_.text == s; }
    bool Keyword(const wchar_t* w) { return IsWord(w) && Advance(); }
    bool Symbol(const wchar_t* s) { return IsSymbol(s) && Advance(); }
    // Reserved words are refused so that a missing name is noticed: in SELECT FROM C the word FROM
    // is not taken for a property.
    bool Name(std::wstring& out) {
        if (token_.kind != Token::Kind::Word || Reserved(token_.text)) return false;
        out = token_.text;
        return Advance();
    }
    // AssocClass and ResultClass are not in the list, as they have a meaning only after the path
    // of ASSOCIATORS OF; elsewhere they remain usable as names.
    static bool Reserved(const std::wstring& w) {
        for (const wchar_t* r : {L"SELECT", L"FROM", L"WHERE", L"AND", L"OR", L"NOT", L"IS", L"NULL", L"TRUE",
                                 L"FALSE", L"ASSOCIATORS", L"OF"})
            if (EqualNoCase(w, r)) return true;
        return false;
    }

    bool Select(Query& q) {
        if (IsSymbol(L"*")) {
            if (!Advance()) return false;
        } else {
            do {
                std::wstring name;
                if (!Name(name)) return false;
                q.properties.push_back(name);
            } while (Symbol(L","));
        }
        if (!Keyword(L"FROM") || !Name(q.class_name)) return false;
        if (Keyword(L"WHERE")) {
            q.where = Or(0);
            if (!q.where) return false;
        }
        return token_.kind == Token::Kind::End;
    }

    bool Associators(Query& q) {
        q.associators = true;
        if (!Keyword(L"OF") || token_.kind != Token::Kind::Path) return false;
        q.path = token_.text;
        if (!Advance()) return false;
        if (Keyword(L"WHERE")) {
            // Each clause at most once, in any order, without AND.
            do {
                std::wstring* target = IsWord(L"AssocClass") ? &q.assoc_class
                                       : IsWord(L"ResultClass") ? &q.result_class
                                                                : nullptr;
                // A target that is already filled means the clause was given before. Name stores
                // only non-empty words, so emptiness is enough to tell, and no separate flag is
                // needed.
                if (target == nullptr || !target->empty() || !Advance() || !Symbol(L"=") || !Name(*target))
                    return false;
            } while (token_.kind == Token::Kind::Word);
        }
        return token_.kind == Token::Kind::End;
    }

    // Gives And and Or nodes exactly two parts, which Matches relies on when it indexes them.
    // Longer chains lean left: a AND b AND c becomes (a AND b) AND c.
    std::unique_ptr<Expr> Join(Expr::Kind kind, std::unique_ptr<Expr> left, std::unique_ptr<Expr> right) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->parts.push_back(std::move(left));
        e->parts.push_back(std::move(right));
        return e;
    }

    // Or calls And, and And calls Factor, so AND binds tighter: a=1 OR b=2 AND c=3 is read as a=1
    // OR (b=2 AND c=3). The depth is passed on unchanged, because a chain adds no nesting.
    std::unique_ptr<Expr> Or(int depth) {
        auto left = And(depth);
        while (left && IsWord(L"OR")) {
            if (!Advance()) return nullptr;
            auto right = And(depth);
            if (!right) return nullptr;
            left = Join(Expr::Kind::Or, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<Expr> And(int depth) {
        auto left = Factor(depth);
        while (left && IsWord(L"AND")) {
            if (!Advance()) return nullptr;
            auto right = Factor(depth);
            if (!right) return nullptr;
            left = Join(Expr::Kind::And, std::move(left), std::move(right));
        }
        return left;
    }

    // NOT takes just the next factor, so NOT a=1 AND b=2 means (NOT a=1) AND b=2. The comparison
    // itself needs a level: 31 parentheses around it are accepted, a 32nd puts it at depth 32 and
    // the query is refused.
    std::unique_ptr<Expr> Factor(int depth) {
        if (depth >= kMaxDepth) return nullptr;
        if (Keyword(L"NOT")) {
            auto inner = Factor(depth + 1);
            if (!inner) return nullptr;
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Kind::Not;
            e->parts.push_back(std::move(inner));
            return e;
        }
        if (IsSymbol(L"(")) {
            if (!Advance()) return nullptr;
            auto inner = Or(depth + 1);
            if (!inner || !Symbol(L")")) return nullptr;
            // Parentheses leave no node of their own; they show only in the shape of the tree.
            return inner;
        }
        return Comparison();
    }

    bool Value(Literal& out) {
        switch (token_.kind) {
        case Token::Kind::Text: out.kind = Literal::Kind::Text; out.text = token_.text; return Advance();
        case Token::Kind::Number:
            out.kind = Literal::Kind::Number;
            out.number = token_.number;
            // The spelling is kept beside the number because Test compares it with properties that
            // hold text.
            out.text = token_.text;
            return Advance();
        case Token::Kind::Word:
            if (IsWord(L"TRUE") || IsWord(L"FALSE")) {
                out.kind = Literal::Kind::Bool;
                // The word must be read before Advance, which overwrites token_.
                out.boolean = IsWord(L"TRUE");
                return Advance();
            }
            if (IsWord(L"NULL")) {
                out.kind = Literal::Kind::Null;
                return Advance();
            }
            return false;
        default: return false;
        }
    }

    // The table's order does not matter here, since the lexer has already cut whole symbols and
    // IsSymbol compares them in full. Both <> and != become Ne.
    bool Operator(Compare& op) {
        static const std::pair<const wchar_t*, Compare> ops[] = {{L"=", Compare::Eq},  {L"<>", Compare::Ne},
                                                                 {L"!=", Compare::Ne}, {L"<", Compare::Lt},
                                                                 {L">", Compare::Gt},  {L"<=", Compare::Le},
                                                                 {L">=", Compare::Ge}};
        for (const auto& [text, value] : ops)
            if (IsSymbol(text)) {
                op = value;
                return Advance();
            }
        return false;
    }

    // The first token decides the form: a word that is not reserved is a property, all else must
    // be a literal. TRUE, FALSE and NULL are reserved and so reach the literal branch. A plain
    // comparison keeps the node's default kind, Test.
    std::unique_ptr<Expr> Comparison() {
        auto e = std::make_unique<Expr>();
        if (token_.kind == Token::Kind::Word && !Reserved(token_.text)) {
            if (!Name(e->property)) return nullptr;
            if (Keyword(L"IS")) {
                bool negated = Keyword(L"NOT");
                if (!Keyword(L"NULL")) return nullptr;
                e->kind = negated ? Expr::Kind::IsNotNull : Expr::Kind::IsNull;
                return e;
            }
            // Prop = NULL is accepted by the grammar, but Test answers false for it whatever the
            // operator; only IS NULL finds nulls.
            if (!Operator(e->op) || !Value(e->literal)) return nullptr;
            return e;
        }
        // literal op Prop: the same test with the operator turned round.
        if (!Value(e->literal) || !Operator(e->op) || !Name(e->property)) return nullptr;
        // The tree holds only the form with the property on the left, so 5 < Size is stored as
        // Size > 5. Eq and Ne read the same both ways and stay.
        switch (e->op) {
        case Compare::Lt: e->op = Compare::Gt; break;
        case Compare::Gt: e->op = Compare::Lt; break;
        case Compare::Le: e->op = Compare::Ge; break;
        case Compare::Ge: e->op = Compare::Le; break;
        default: break;
        }
        return e;
    }

    Lexer lexer_;
    Token token_;
};

// The order is negative, zero or positive for the property's value against the literal, so each
// kind of value needs just one three-way comparison.
bool Holds(int order, Compare op) {
    switch (op) {
    case Compare::Eq: return order == 0;
    case Compare::Ne: return order != 0;
    case Compare::Lt: return order < 0;
    case Compare::Gt: return order > 0;
    case Compare::Le: return order <= 0;
    case Compare::Ge: return order >= 0;
    }
    return false;
}

// The order is that of the upper-cased characters and not of any number they spell: "10" sorts
// before "9".
int CompareText(const std::wstring& a, const std::wstring& b) {
    std::wstring x = com::Upper(a), y = com::Upper(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Types left out here, other than booleans, are compared through their text in Test.
bool IsNumeric(CIMTYPE t) {
    switch (t) {
    case CIM_SINT8: case CIM_UINT8: case CIM_SINT16: case CIM_UINT16: case CIM_SINT32: case CIM_UINT32:
    case CIM_SINT64: case CIM_UINT64: case CIM_REAL32: case CIM_REAL64: return true;
    default: return false;
    }
}

// A 64-bit unsigned value is read back as unsigned before it is converted; otherwise one with its
// top bit set would compare as negative.
double NumberOf(const wmi::Value& v) {
    if (v.type == CIM_REAL32 || v.type == CIM_REAL64) return v.real;
    if (v.type == CIM_UINT64) return static_cast<double>(static_cast<std::uint64_t>(v.number));
    return static_cast<double>(v.number);
}

// Every pair that cannot be compared gives false, for Ne as well as for Eq: a null value is
// neither equal nor unequal to 5. The type of the property, not of the literal, chooses the way of
// comparing.
bool Test(const wmi::Value& v, Compare op, const Literal& lit) {
    if (v.null || (v.type & CIM_FLAG_ARRAY)) return false;
    if (lit.kind == Literal::Kind::Null) return false;
    if (v.type == CIM_BOOLEAN) {
        bool b = v.number != 0;
        bool other;
        if (lit.kind == Literal::Kind::Bool) other = lit.boolean;
        else if (lit.kind == Literal::Kind::Number) other = lit.number != 0;
        else return false;
        // True ranks above false, so Prop > FALSE holds for a true value.
        return Holds(b == other ? 0 : (b ? 1 : -1), op);
    }
    if (IsNumeric(v.type)) {
        double other;
        if (lit.kind == Literal::Kind::Number) other = lit.number;
        else if (lit.kind == Literal::Kind::Text) {
            wchar_t* stop = nullptr;
            other = std::wcstod(lit.text.c_str(), &stop);
            // The whole text has to be a number: '12' matches 12 and '12x' matches nothing. Empty
            // text needs its own check, because the conversion then stops at the terminator just
            // as it does after a good number.
            if (lit.text.empty() || *stop != 0) return false;
        } else return false;
        double mine = NumberOf(v);
        return Holds(mine < other ? -1 : mine > other ? 1 : 0, op);
    }
    // Texts compare without regard to case.
    std::wstring other = lit.kind == Literal::Kind::Text ? lit.text
                         : lit.kind == Literal::Kind::Bool ? std::wstring(lit.boolean ? L"TRUE" : L"FALSE")
                                                           : lit.text;
    // A number literal takes part with its spelling, so 5.0 does not equal the text "5".
    return Holds(CompareText(v.text, other), op);
}

// The lookup goes through the class because the values are keyed by the definition's own spelling
// of the name. Null means either that the class lacks the property or that the instance holds no
// value for it.
const wmi::Value* Find(const wmi::ClassDef& cls, const wmi::Instance& instance, const std::wstring& name) {
    const wmi::PropertyDef* p = cls.Find(name);
    if (p == nullptr) return nullptr;
    auto found = instance.values.find(p->name);
    return found == instance.values.end() ? nullptr : &found->second;
}

}  // namespace

HRESULT Parse(std::wstring_view text, Query& out) {
    out = Query{};
    // The length is checked before any token is read, which also bounds how long a chain of AND
    // and OR, and so the tree made from it, can grow.
    if (text.size() > kMaxQuery) return WBEM_E_INVALID_QUERY;
    Parser parser(text);
    if (!parser.Run(out)) {
        // The parser fills the query as it goes, so a failure has to clear what was already
        // stored.
        out = Query{};
        return WBEM_E_INVALID_QUERY;
    }
    return WBEM_S_NO_ERROR;
}

// Walks the tree from left to right and adds each condition's property as it was spelled in the
// query. A property tested twice is listed twice.
void Names(const Expr& expr, std::vector<std::wstring>& out) {
    if (expr.kind == Expr::Kind::Test || expr.kind == Expr::Kind::IsNull || expr.kind == Expr::Kind::IsNotNull)
        out.push_back(expr.property);
    for (const auto& part : expr.parts) Names(*part, out);
}

// Relies on the shape the parser builds, two parts for And and Or and one for Not, and does not
// check it. An unknown property counts as null for IS NULL and fails a comparison.
bool Matches(const Expr& expr, const wmi::ClassDef& cls, const wmi::Instance& instance) {
    switch (expr.kind) {
    case Expr::Kind::And: return Matches(*expr.parts[0], cls, instance) && Matches(*expr.parts[1], cls, instance);
    case Expr::Kind::Or: return Matches(*expr.parts[0], cls, instance) || Matches(*expr.parts[1], cls, instance);
    // There is no third, unknown result: Prop = 5 is false for a null, so NOT Prop = 5 is true for
    // it.
    case Expr::Kind::Not: return !Matches(*expr.parts[0], cls, instance);
    case Expr::Kind::IsNull:
    case Expr::Kind::IsNotNull: {
        const wmi::Value* v = Find(cls, instance, expr.property);
        bool null = v == nullptr || v->null;
        return expr.kind == Expr::Kind::IsNull ? null : !null;
    }
    case Expr::Kind::Test: {
        const wmi::Value* v = Find(cls, instance, expr.property);
        return v != nullptr && Test(*v, expr.op, expr.literal);
    }
    }
    return false;
}

bool ParsePath(std::wstring_view text, ObjectPath& out) {
    out = ObjectPath{};
    if (text.size() > kMaxQuery) return false;
    // The server and namespace, when given, end at the first colon outside
    // quotes; only the local machine's namespaces are reached here anyway.
    std::size_t colon = std::wstring_view::npos;
    // The search ends at the first quote, so the colon in Disk.ID="C:" is left to the key's value
    // and is not taken for the end of a namespace.
    for (std::size_t i = 0; i < text.size() && text[i] != L'"' && text[i] != L'\''; ++i)
        if (text[i] == L':') {
            colon = i;
            break;
        }
    std::wstring_view rest = colon == std::wstring_view::npos ? text : text.substr(colon + 1);
    while (!rest.empty() && iswspace(rest.front())) rest.remove_prefix(1);
    std::size_t name_end = 0;
    while (name_end < rest.size() && (iswalnum(rest[name_end]) || rest[name_end] == L'_')) ++name_end;
    if (name_end == 0) return false;
    out.class_name = rest.substr(0, name_end);
    rest.remove_prefix(name_end);
    if (rest.empty()) return true;
    if (rest.front() != L'.' && rest.front() != L'=') return false;
    bool single = rest.front() == L'=';
    // In the Class=value form the equals sign stays in front, so the loop below reads both forms
    // alike and skips only the name. In the other form the point is dropped and a name must
    // follow.
    std::wstring keys(single ? rest : rest.substr(1));
    Lexer lexer(keys);
    Token t;
    // For A="x",B=2 this runs twice and stores two pairs; the Class=value form runs once and
    // stores an empty name. Values may be texts or numbers only, as TRUE and NULL come out as
    // words.
    do {
        std::wstring name;
        if (!single) {
            if (!lexer.Next(t) || t.kind != Token::Kind::Word) return false;
            name = t.text;
        }
        if (!lexer.Next(t) || t.kind != Token::Kind::Symbol || t.text != L"=") return false;
        if (!lexer.Next(t)) return false;
        Literal lit;
        if (t.kind == Token::Kind::Text) lit.kind = Literal::Kind::Text, lit.text = t.text;
        else if (t.kind == Token::Kind::Number) lit.kind = Literal::Kind::Number, lit.number = t.number, lit.text = t.text;
        else return false;
        out.keys.push_back({name, lit});
        if (!lexer.Next(t)) return false;
    } while (!single && t.kind == Token::Kind::Symbol && t.text == L",");
    return t.kind == Token::Kind::End && !out.keys.empty();
}

bool Names(const ObjectPath& path, const wmi::ClassDef& cls, const wmi::Instance& instance) {
    if (!EqualNoCase(path.class_name, cls.name) || path.keys.size() != cls.keys.size()) return false;
    for (const auto& [name, lit] : path.keys) {
        // An empty name stands for the class's first key. The list cannot be empty here, because
        // both key counts were found equal and the path has at least this one.
        std::wstring key = name.empty() ? cls.keys.front() : name;
        const wmi::Value* v = Find(cls, instance, key);
        bool is_key = false;
        for (const std::wstring& k : cls.keys) is_key = is_key || EqualNoCase(k, key);
        // Keys are compared as in a query, so text ignores case and "5" matches a numeric 5. A
        // path without keys skips the loop and names an instance of a class that has none.
        if (!is_key || v == nullptr || !Test(*v, Compare::Eq, lit)) return false;
    }
    return true;
}

}  // namespace wql
