// The class library's string: a counted, zero-terminated ANSI text that owns
// its buffer. The object is one pointer to the characters (the length and
// capacity sit just before them), so `operator LPCTSTR` costs nothing.
//
// Out-of-range arguments never touch memory outside the text: positions and
// counts are clipped to the text, GetAt past the end answers 0 and SetAt past
// the end changes nothing. Case operations fold ASCII letters only.
#pragma once

#include "mfc_types.h"

#include <stdarg.h>

class CString {
public:
    CString() noexcept;
    CString(const CString& stringSrc);
    CString(CString&& stringSrc) noexcept;
    CString(LPCTSTR lpsz);  // NULL gives the empty text
    CString(LPCTSTR lpch, int nLength);
    explicit CString(TCHAR ch, int nRepeat = 1);
    ~CString();

    CString& operator=(const CString& stringSrc);
    CString& operator=(CString&& stringSrc) noexcept;
    CString& operator=(LPCTSTR lpsz);
    CString& operator=(TCHAR ch);

    CString& operator+=(const CString& string);
    CString& operator+=(LPCTSTR lpsz);
    CString& operator+=(TCHAR ch);

    int GetLength() const;
    BOOL IsEmpty() const;
    void Empty();

    TCHAR GetAt(int nIndex) const;
    TCHAR operator[](int nIndex) const;
    void SetAt(int nIndex, TCHAR ch);
    operator LPCTSTR() const { return m_pchData; }

    int Compare(LPCTSTR lpsz) const;
    int CompareNoCase(LPCTSTR lpsz) const;

    CString Mid(int nFirst) const;
    CString Mid(int nFirst, int nCount) const;
    CString Left(int nCount) const;
    CString Right(int nCount) const;
    CString SpanIncluding(LPCTSTR lpszCharSet) const;

    CString& MakeUpper();
    CString& MakeLower();

    // Without argument: white space; else the character or any of the set.
    CString& TrimLeft();
    CString& TrimLeft(TCHAR chTarget);
    CString& TrimLeft(LPCTSTR lpszTargets);
    CString& TrimRight();
    CString& TrimRight(TCHAR chTarget);
    CString& TrimRight(LPCTSTR lpszTargets);

    // The number of replacements / removals made.
    int Replace(TCHAR chOld, TCHAR chNew);
    int Replace(LPCTSTR lpszOld, LPCTSTR lpszNew);
    int Remove(TCHAR chRemove);
    // The new length. A position past the end inserts at the end.
    int Insert(int nIndex, TCHAR ch);
    int Insert(int nIndex, LPCTSTR pstr);
    int Delete(int nIndex, int nCount = 1);

    // -1 when not found, also for a start outside the text.
    int Find(TCHAR ch) const;
    int Find(TCHAR ch, int nStart) const;
    int Find(LPCTSTR lpszSub) const;
    int Find(LPCTSTR lpszSub, int nStart) const;
    int ReverseFind(TCHAR ch) const;
    int FindOneOf(LPCTSTR lpszCharSet) const;

    // printf-style, any length; a NULL or invalid format gives the empty text.
    void Format(LPCTSTR lpszFormat, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(LPCTSTR lpszFormat, va_list argList) __attribute__((format(printf, 2, 0)));

    // The text of a string resource of the current resource module; a
    // missing resource gives the empty text and FALSE.
    BOOL LoadString(UINT nID);

    // A writable buffer of at least nMinBufLength characters plus the
    // terminator, holding the current text. ReleaseBuffer ends the writing:
    // -1 takes the length up to the first 0 (never past the buffer), any
    // other length is clipped to the buffer.
    LPTSTR GetBuffer(int nMinBufLength);
    LPTSTR GetBufferSetLength(int nNewLength);
    void ReleaseBuffer(int nNewLength = -1);

private:
    struct Header {
        int length;
        int capacity;  // characters, not counting the terminator
    };

    static LPTSTR EmptyData();  // shared by every empty string, never written
    static LPTSTR Allocate(int nCapacity);
    Header* GetHeader() const;
    void Reserve(int nCapacity);  // a buffer of its own, keeping the text
    void SetLength(int nLength);
    void Assign(LPCTSTR lpch, int nLength);
    void Append(LPCTSTR lpch, int nLength);
    int InsertChars(int nIndex, LPCTSTR lpch, int nLength);
    void Release() noexcept;

    LPTSTR m_pchData;
};

// The string resource reader the platform installs: copies the text of
// resource nID of the current resource module into lpBuffer (at most
// nBufferMax characters with the terminator) and answers the number of
// characters copied, 0 when there is no such string. Until one is set,
// every resource reads as missing.
namespace mfc {
typedef int (*StringResourceLoader)(UINT nID, LPSTR lpBuffer, int nBufferMax);
// Answers the loader it replaces.
StringResourceLoader SetStringResourceLoader(StringResourceLoader pfnLoader);
}  // namespace mfc

CString operator+(const CString& string1, const CString& string2);
CString operator+(const CString& string, LPCTSTR lpsz);
CString operator+(LPCTSTR lpsz, const CString& string);
CString operator+(const CString& string, TCHAR ch);
CString operator+(TCHAR ch, const CString& string);

// Byte order comparisons; a NULL text compares as the empty text.
inline bool operator==(const CString& s1, const CString& s2) { return s1.Compare(s2) == 0; }
inline bool operator==(const CString& s1, LPCTSTR s2) { return s1.Compare(s2) == 0; }
inline bool operator==(LPCTSTR s1, const CString& s2) { return s2.Compare(s1) == 0; }
inline bool operator!=(const CString& s1, const CString& s2) { return s1.Compare(s2) != 0; }
inline bool operator!=(const CString& s1, LPCTSTR s2) { return s1.Compare(s2) != 0; }
inline bool operator!=(LPCTSTR s1, const CString& s2) { return s2.Compare(s1) != 0; }
inline bool operator<(const CString& s1, const CString& s2) { return s1.Compare(s2) < 0; }
inline bool operator<(const CString& s1, LPCTSTR s2) { return s1.Compare(s2) < 0; }
inline bool operator<(LPCTSTR s1, const CString& s2) { return s2.Compare(s1) > 0; }
inline bool operator>(const CString& s1, const CString& s2) { return s1.Compare(s2) > 0; }
inline bool operator>(const CString& s1, LPCTSTR s2) { return s1.Compare(s2) > 0; }
inline bool operator>(LPCTSTR s1, const CString& s2) { return s2.Compare(s1) < 0; }
inline bool operator<=(const CString& s1, const CString& s2) { return s1.Compare(s2) <= 0; }
inline bool operator<=(const CString& s1, LPCTSTR s2) { return s1.Compare(s2) <= 0; }
inline bool operator<=(LPCTSTR s1, const CString& s2) { return s2.Compare(s1) >= 0; }
inline bool operator>=(const CString& s1, const CString& s2) { return s1.Compare(s2) >= 0; }
inline bool operator>=(const CString& s1, LPCTSTR s2) { return s1.Compare(s2) >= 0; }
inline bool operator>=(LPCTSTR s1, const CString& s2) { return s2.Compare(s1) <= 0; }

static_assert(sizeof(CString) == 4, "a string object is one pointer");
