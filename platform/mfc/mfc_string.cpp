/*
 * Implements a string that owns its heap block: a header with length and capacity, then the text
 * and a terminating zero, with m_pchData pointing at the text. A string without a buffer points at
 * one shared static block instead, which must not be written or freed; the EmptyData comparisons
 * and several early returns exist for that. Assign, Append and Reserve obtain buffers, SetLength
 * records the new length, and Release gives the block back. Operations such as Replace,
 * InsertChars and FormatV build their result apart and move it in, since their arguments may lie
 * in this string.
 */
#include "mfc_string.h"

#include <algorithm>
#include <atomic>
#include <limits.h>
#include <stddef.h>
#include <new>
#include <stdio.h>
#include <string.h>
#include <string_view>
#include <utility>

namespace {

// Atomic, so that SetStringResourceLoader on one thread and LoadString on another do not race.
// While it is null, LoadString fails.
std::atomic<mfc::StringResourceLoader> stringLoader{nullptr};

// A string resource is at most 65535 characters long.
constexpr int kMaxResourceBuffer = 65536;

bool IsBlank(TCHAR ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Just the ASCII letters change, whatever the locale; other bytes, accented letters among them,
// pass through.
TCHAR ToUpper(TCHAR ch) { return ch >= 'a' && ch <= 'z' ? static_cast<TCHAR>(ch - 'a' + 'A') : ch; }
TCHAR ToLower(TCHAR ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<TCHAR>(ch - 'A' + 'a') : ch; }

// Membership in a zero-terminated set; the terminator is not a member.
bool InSet(LPCTSTR set, TCHAR ch) {
    return set != nullptr && ch != '\0' && strchr(set, ch) != nullptr;
}

int LengthOf(LPCTSTR lpsz) { return lpsz != nullptr ? static_cast<int>(strlen(lpsz)) : 0; }

}  // namespace

namespace mfc {

StringResourceLoader SetStringResourceLoader(StringResourceLoader pfnLoader) {
    return stringLoader.exchange(pfnLoader);
}

}  // namespace mfc

// ---- storage

LPTSTR CString::EmptyData() {
    // Comparing m_pchData with this block's text tells whether a string has a buffer. Constant
    // initialisation lets strings in other static constructors use it, and its header of zeros
    // lets GetLength work without a special case.
    static constinit struct {
        Header header;
        TCHAR terminator;
    } block = {{0, 0}, '\0'};
    static_assert(offsetof(decltype(block), terminator) == sizeof(Header), "text follows its header");
    return &block.terminator;
}

LPTSTR CString::Allocate(int nCapacity) {
    // The bound leaves room for the header and the terminator, which capacity does not count, so
    // the size sum stays within int.
    if (nCapacity < 0 || nCapacity > INT_MAX - static_cast<int>(sizeof(Header)) - 1) throw std::bad_alloc();
    char* block = static_cast<char*>(::operator new(sizeof(Header) + nCapacity + 1));
    new (block) Header{0, nCapacity};
    LPTSTR data = block + sizeof(Header);
    data[0] = '\0';
    return data;
}

CString::Header* CString::GetHeader() const {
    return reinterpret_cast<Header*>(m_pchData - sizeof(Header));
}

void CString::Release() noexcept {
    if (m_pchData != EmptyData()) ::operator delete(m_pchData - sizeof(Header));
    m_pchData = EmptyData();
}

// Afterwards the string has a buffer of its own, even for capacity 0, so callers may write to it.
// The text is kept: at least the present length is allocated, and copying length + 1 bytes brings
// the terminator along.
void CString::Reserve(int nCapacity) {
    if (m_pchData != EmptyData() && GetHeader()->capacity >= nCapacity) return;
    int length = GetLength();
    LPTSTR fresh = Allocate(std::max(nCapacity, length));
    memcpy(fresh, m_pchData, length + 1);
    Release();
    m_pchData = fresh;
    GetHeader()->length = length;
}

// Only on a buffer of its own, with nLength within its capacity.
void CString::SetLength(int nLength) {
    GetHeader()->length = nLength;
    m_pchData[nLength] = '\0';
}

// An empty source gives the buffer up, whereas a text that fits is copied into the present buffer,
// which keeps its capacity.
void CString::Assign(LPCTSTR lpch, int nLength) {
    if (nLength <= 0 || lpch == nullptr) {
        Empty();
        return;
    }
    if (m_pchData == EmptyData() || GetHeader()->capacity < nLength) {
        // The source may lie in the old buffer: copy before freeing it.
        LPTSTR fresh = Allocate(nLength);
        memcpy(fresh, lpch, nLength);
        Release();
        m_pchData = fresh;
    } else {
        // The source may be a part of this same text, so the ranges can overlap.
        memmove(m_pchData, lpch, nLength);
    }
    SetLength(nLength);
}

void CString::Append(LPCTSTR lpch, int nLength) {
    if (nLength <= 0 || lpch == nullptr) return;
    int length = GetLength();
    // Tested by subtraction, since length + nLength could itself overflow.
    if (nLength > INT_MAX - length) throw std::bad_alloc();
    int needed = length + nLength;
    int capacity = m_pchData == EmptyData() ? 0 : GetHeader()->capacity;
    if (capacity < needed) {
        // Grow by half again, so that appending in a loop stays linear.
        int grown = capacity <= INT_MAX / 3 * 2 ? capacity + capacity / 2 : INT_MAX;
        // With capacity 100 and length 98, adding 10 characters needs 108 and gets 150; adding 100
        // needs 198 and gets exactly that. Both copies come before Release because lpch may point
        // into the old buffer.
        LPTSTR fresh = Allocate(std::max(needed, std::min(grown, INT_MAX - 64)));
        memcpy(fresh, m_pchData, length);
        memcpy(fresh + length, lpch, nLength);
        Release();
        m_pchData = fresh;
    } else {
        memmove(m_pchData + length, lpch, nLength);
    }
    SetLength(needed);
}

// ---- construction and assignment

CString::CString() noexcept : m_pchData(EmptyData()) {}
CString::CString(const CString& stringSrc) : m_pchData(EmptyData()) {
    Assign(stringSrc.m_pchData, stringSrc.GetLength());
}
CString::CString(CString&& stringSrc) noexcept : m_pchData(std::exchange(stringSrc.m_pchData, EmptyData())) {}
CString::CString(LPCTSTR lpsz) : m_pchData(EmptyData()) { Assign(lpsz, LengthOf(lpsz)); }
CString::CString(LPCTSTR lpch, int nLength) : m_pchData(EmptyData()) { Assign(lpch, nLength); }
CString::CString(TCHAR ch, int nRepeat) : m_pchData(EmptyData()) {
    if (nRepeat <= 0) return;
    m_pchData = Allocate(nRepeat);
    memset(m_pchData, ch, nRepeat);
    SetLength(nRepeat);
}
CString::~CString() { Release(); }

CString& CString::operator=(const CString& stringSrc) {
    Assign(stringSrc.m_pchData, stringSrc.GetLength());
    return *this;
}
CString& CString::operator=(CString&& stringSrc) noexcept {
    // Without this test a move onto itself would free the buffer and leave the string empty.
    if (this != &stringSrc) {
        Release();
        m_pchData = std::exchange(stringSrc.m_pchData, EmptyData());
    }
    return *this;
}
CString& CString::operator=(LPCTSTR lpsz) {
    Assign(lpsz, LengthOf(lpsz));
    return *this;
}
CString& CString::operator=(TCHAR ch) {
    Assign(&ch, 1);
    return *this;
}

CString& CString::operator+=(const CString& string) {
    Append(string.m_pchData, string.GetLength());
    return *this;
}
CString& CString::operator+=(LPCTSTR lpsz) {
    Append(lpsz, LengthOf(lpsz));
    return *this;
}
CString& CString::operator+=(TCHAR ch) {
    Append(&ch, 1);
    return *this;
}

namespace {

template <class First, class Second>
CString Concatenate(const First& first, const Second& second) {
    CString result(first);
    result += second;
    return result;
}

}  // namespace

CString operator+(const CString& string1, const CString& string2) { return Concatenate(string1, string2); }
CString operator+(const CString& string, LPCTSTR lpsz) { return Concatenate(string, lpsz); }
CString operator+(LPCTSTR lpsz, const CString& string) { return Concatenate(lpsz, string); }
CString operator+(const CString& string, TCHAR ch) { return Concatenate(string, ch); }
CString operator+(TCHAR ch, const CString& string) { return Concatenate(ch, string); }

// ---- access

int CString::GetLength() const { return GetHeader()->length; }
BOOL CString::IsEmpty() const { return GetLength() == 0; }
void CString::Empty() { Release(); }

// An index outside the text, the terminator's included, reads as zero. SetAt ignores such an
// index, which also keeps it off the shared empty block.
TCHAR CString::GetAt(int nIndex) const {
    return nIndex >= 0 && nIndex < GetLength() ? m_pchData[nIndex] : '\0';
}
TCHAR CString::operator[](int nIndex) const { return GetAt(nIndex); }
void CString::SetAt(int nIndex, TCHAR ch) {
    if (nIndex >= 0 && nIndex < GetLength()) m_pchData[nIndex] = ch;
}

int CString::Compare(LPCTSTR lpsz) const { return strcmp(m_pchData, lpsz != nullptr ? lpsz : ""); }

// Letters fold to lower case and bytes compare as unsigned, which fixes the order: '_' (95)
// against 'A' (folded to 97) gives -2, so '_' comes first. Equal strings leave the loop at their
// common zero; null counts as empty.
int CString::CompareNoCase(LPCTSTR lpsz) const {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(m_pchData);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(lpsz != nullptr ? lpsz : "");
    for (;; ++a, ++b) {
        int ca = static_cast<unsigned char>(ToLower(static_cast<TCHAR>(*a)));
        int cb = static_cast<unsigned char>(ToLower(static_cast<TCHAR>(*b)));
        if (ca != cb || ca == 0) return ca - cb;
    }
}

// ---- parts

CString CString::Mid(int nFirst) const { return Mid(nFirst, INT_MAX); }

// Out-of-range requests shrink instead of failing: on a text of 5, Mid(3, INT_MAX) is cut to 2
// characters. nFirst is clamped first so that length - nFirst, the upper bound for nCount, cannot
// be negative.
CString CString::Mid(int nFirst, int nCount) const {
    int length = GetLength();
    nFirst = std::clamp(nFirst, 0, length);
    nCount = std::clamp(nCount, 0, length - nFirst);
    return CString(m_pchData + nFirst, nCount);
}

CString CString::Left(int nCount) const { return CString(m_pchData, std::clamp(nCount, 0, GetLength())); }

CString CString::Right(int nCount) const {
    nCount = std::clamp(nCount, 0, GetLength());
    return CString(m_pchData + GetLength() - nCount, nCount);
}

CString CString::SpanIncluding(LPCTSTR lpszCharSet) const {
    if (lpszCharSet == nullptr) return CString();
    return Left(static_cast<int>(strspn(m_pchData, lpszCharSet)));
}

// ---- changes in place

CString& CString::MakeUpper() {
    for (int i = 0; i < GetLength(); ++i) m_pchData[i] = ToUpper(m_pchData[i]);
    return *this;
}

CString& CString::MakeLower() {
    for (int i = 0; i < GetLength(); ++i) m_pchData[i] = ToLower(m_pchData[i]);
    return *this;
}

namespace {

template <class Pred>
int CountLeading(LPCTSTR data, int length, Pred trimmed) {
    int n = 0;
    while (n < length && trimmed(data[n])) ++n;
    return n;
}

template <class Pred>
int CountTrailing(LPCTSTR data, int length, Pred trimmed) {
    int n = 0;
    while (n < length && trimmed(data[length - 1 - n])) ++n;
    return n;
}

}  // namespace

CString& CString::TrimLeft() {
    Delete(0, CountLeading(m_pchData, GetLength(), IsBlank));
    return *this;
}
CString& CString::TrimLeft(TCHAR chTarget) {
    Delete(0, CountLeading(m_pchData, GetLength(), [=](TCHAR ch) { return ch == chTarget; }));
    return *this;
}
CString& CString::TrimLeft(LPCTSTR lpszTargets) {
    Delete(0, CountLeading(m_pchData, GetLength(), [=](TCHAR ch) { return InSet(lpszTargets, ch); }));
    return *this;
}

// INT_MAX means up to the end, as Delete cuts the count down. For "ab" and two spaces, Delete(2,
// INT_MAX) leaves length 2; with nothing to trim, the index equals the length and Delete returns
// at once.
CString& CString::TrimRight() {
    Delete(GetLength() - CountTrailing(m_pchData, GetLength(), IsBlank), INT_MAX);
    return *this;
}
CString& CString::TrimRight(TCHAR chTarget) {
    Delete(GetLength() - CountTrailing(m_pchData, GetLength(), [=](TCHAR ch) { return ch == chTarget; }),
           INT_MAX);
    return *this;
}
CString& CString::TrimRight(LPCTSTR lpszTargets) {
    Delete(GetLength() - CountTrailing(m_pchData, GetLength(), [=](TCHAR ch) { return InSet(lpszTargets, ch); }),
           INT_MAX);
    return *this;
}

int CString::Replace(TCHAR chOld, TCHAR chNew) {
    if (chOld == chNew) return 0;
    int count = 0;
    for (int i = 0; i < GetLength(); ++i) {
        if (m_pchData[i] == chOld) {
            m_pchData[i] = chNew;
            ++count;
        }
    }
    return count;
}

int CString::Replace(LPCTSTR lpszOld, LPCTSTR lpszNew) {
    std::string_view text(m_pchData, GetLength());
    std::string_view from(lpszOld != nullptr ? lpszOld : "");
    // An empty pattern would match without moving start forward, and the loop below would not end.
    if (from.empty()) return 0;
    std::string_view to(lpszNew != nullptr ? lpszNew : "");
    CString result;
    int count = 0;
    size_t start = 0;
    // The search resumes after the matched text, so matches do not overlap and inserted text is
    // not searched again: in "aaa", replacing "aa" with "b" gives "ba" and a count of 1.
    for (size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
        result.Append(text.data() + start, static_cast<int>(at - start));
        result.Append(to.data(), static_cast<int>(to.size()));
        ++count;
    }
    if (count == 0) return 0;
    result.Append(text.data() + start, static_cast<int>(text.size() - start));
    *this = std::move(result);
    return count;
}

int CString::Remove(TCHAR chRemove) {
    int length = GetLength();
    int kept = 0;
    for (int i = 0; i < length; ++i) {
        if (m_pchData[i] != chRemove) m_pchData[kept++] = m_pchData[i];
    }
    // The length is left alone when nothing was removed, so an empty string's shared block is not
    // written.
    if (kept != length) SetLength(kept);
    return length - kept;
}

// The index is clamped, so a negative one inserts at the front and one beyond the end appends. The
// result is the length after the insertion.
int CString::InsertChars(int nIndex, LPCTSTR lpch, int nLength) {
    int length = GetLength();
    if (nLength <= 0) return length;
    nIndex = std::clamp(nIndex, 0, length);
    // Built apart, so that the inserted text may come from this string.
    CString result;
    if (nLength > INT_MAX - length) throw std::bad_alloc();
    result.Reserve(length + nLength);
    result.Append(m_pchData, nIndex);
    result.Append(lpch, nLength);
    result.Append(m_pchData + nIndex, length - nIndex);
    *this = std::move(result);
    return GetLength();
}

int CString::Insert(int nIndex, TCHAR ch) { return InsertChars(nIndex, &ch, 1); }
int CString::Insert(int nIndex, LPCTSTR pstr) { return InsertChars(nIndex, pstr, LengthOf(pstr)); }

int CString::Delete(int nIndex, int nCount) {
    int length = GetLength();
    nIndex = std::max(nIndex, 0);
    // This return also covers the empty string, so the lines below write just to a buffer the
    // string owns.
    if (nCount <= 0 || nIndex >= length) return length;
    nCount = std::min(nCount, length - nIndex);
    memmove(m_pchData + nIndex, m_pchData + nIndex + nCount, length - nIndex - nCount);
    SetLength(length - nCount);
    return length - nCount;
}

// ---- searching

namespace {

int FoundAt(size_t at) { return at == std::string_view::npos ? -1 : static_cast<int>(at); }

}  // namespace

int CString::Find(TCHAR ch) const { return Find(ch, 0); }

int CString::Find(TCHAR ch, int nStart) const {
    if (nStart < 0 || nStart > GetLength()) return -1;
    return FoundAt(std::string_view(m_pchData, GetLength()).find(ch, nStart));
}

int CString::Find(LPCTSTR lpszSub) const { return Find(lpszSub, 0); }

int CString::Find(LPCTSTR lpszSub, int nStart) const {
    // A start at the very end is valid: nothing but an empty lpszSub is found there, and the
    // result is then nStart.
    if (lpszSub == nullptr || nStart < 0 || nStart > GetLength()) return -1;
    return FoundAt(std::string_view(m_pchData, GetLength()).find(lpszSub, nStart));
}

int CString::ReverseFind(TCHAR ch) const { return FoundAt(std::string_view(m_pchData, GetLength()).rfind(ch)); }

int CString::FindOneOf(LPCTSTR lpszCharSet) const {
    if (lpszCharSet == nullptr) return -1;
    return FoundAt(std::string_view(m_pchData, GetLength()).find_first_of(lpszCharSet));
}

// ---- formatting and resources

void CString::Format(LPCTSTR lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    FormatV(lpszFormat, args);
    va_end(args);
}

void CString::FormatV(LPCTSTR lpszFormat, va_list argList) {
    if (lpszFormat == nullptr) {
        Empty();
        return;
    }
    va_list measure;
    // vsnprintf uses up the list it is given, so the measuring pass gets a copy and argList is
    // left for the writing pass.
    va_copy(measure, argList);
    int length = vsnprintf(nullptr, 0, lpszFormat, measure);
    va_end(measure);
    if (length < 0) {
        Empty();
        return;
    }
    // Written apart: an argument may be this string's own text.
    CString result;
    LPTSTR buffer = result.GetBuffer(length);
    vsnprintf(buffer, static_cast<size_t>(length) + 1, lpszFormat, argList);
    result.ReleaseBuffer(length);
    *this = std::move(result);
}

BOOL CString::LoadString(UINT nID) {
    mfc::StringResourceLoader load = stringLoader.load();
    if (load != nullptr) {
        // A reader that fills the whole buffer may have cut the text: try a
        // larger one, up to the longest a resource can be.
        for (int size = 256; size <= kMaxResourceBuffer; size *= 2) {
            CString text;
            LPTSTR buffer = text.GetBuffer(size - 1);
            buffer[0] = '\0';
            int copied = load(nID, buffer, size);
            if (copied <= 0) break;
            // A count of 255 in the 256-character buffer may be a cut text, so the size doubles to
            // 512, while 254 is taken as complete. At the largest size a full buffer is accepted
            // too.
            if (copied < size - 1 || size == kMaxResourceBuffer) {
                text.ReleaseBuffer(std::min(copied, size - 1));
                *this = std::move(text);
                return TRUE;
            }
        }
    }
    // Failure leaves the string empty, not with its former text.
    Empty();
    return FALSE;
}

// The stored length stays as it was while the caller writes, so ReleaseBuffer must follow to set
// it. The pointer holds until a change that reallocates or frees the buffer.
LPTSTR CString::GetBuffer(int nMinBufLength) {
    Reserve(std::max(nMinBufLength, 0));
    return m_pchData;
}

LPTSTR CString::GetBufferSetLength(int nNewLength) {
    nNewLength = std::max(nNewLength, 0);
    GetBuffer(nNewLength);
    SetLength(nNewLength);
    return m_pchData;
}

// A negative length means the text is measured up to its zero, looking no further than the
// capacity. A length given by the caller is cut to the capacity as well.
void CString::ReleaseBuffer(int nNewLength) {
    if (m_pchData == EmptyData()) return;
    int capacity = GetHeader()->capacity;
    if (nNewLength < 0) nNewLength = static_cast<int>(strnlen(m_pchData, capacity));
    SetLength(std::min(nNewLength, capacity));
}
