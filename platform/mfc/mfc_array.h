// The class library's arrays: the array template and the named arrays built
// on it (pointers, strings, bytes, words).
//
// An array grows by its grow-by step (SetSize's second argument) or, when no
// step is set, by an eighth of its size (at least 4, at most 1024 elements).
//
// Indexes outside the array never reach memory outside it: GetAt answers a
// default element, SetAt and RemoveAt do nothing, and ElementAt / operator[]
// answer a scratch element of the calling thread that the array does not
// hold, reset to the default at every such call.
#pragma once

#include "mfc_object.h"
#include "mfc_string.h"

#include <algorithm>
#include <iterator>
#include <limits.h>
#include <utility>
#include <vector>

template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray : public CObject {
public:
    CArray() = default;

    INT_PTR GetSize() const { return static_cast<INT_PTR>(m_data.size()); }
    INT_PTR GetCount() const { return GetSize(); }
    INT_PTR GetUpperBound() const { return GetSize() - 1; }
    BOOL IsEmpty() const { return m_data.empty(); }

    // A negative size is ignored; nGrowBy -1 keeps the current step. New
    // elements are value-initialised (zero for plain types). Size 0 frees
    // the storage.
    void SetSize(INT_PTR nNewSize, INT_PTR nGrowBy = -1) {
        if (nGrowBy >= 0) m_nGrowBy = nGrowBy;
        if (nNewSize < 0) return;
        if (nNewSize == 0) {
            std::vector<TYPE>().swap(m_data);
            return;
        }
        Grow(nNewSize);
        m_data.resize(static_cast<size_t>(nNewSize));
    }

    void FreeExtra() { m_data.shrink_to_fit(); }
    void RemoveAll() { SetSize(0); }

    const TYPE& GetAt(INT_PTR nIndex) const { return IsValid(nIndex) ? m_data[nIndex] : DefaultElement(); }
    void SetAt(INT_PTR nIndex, ARG_TYPE newElement) {
        if (IsValid(nIndex)) m_data[nIndex] = newElement;
    }
    TYPE& ElementAt(INT_PTR nIndex) { return IsValid(nIndex) ? m_data[nIndex] : ScratchElement(); }
    const TYPE& operator[](INT_PTR nIndex) const { return GetAt(nIndex); }
    TYPE& operator[](INT_PTR nIndex) { return ElementAt(nIndex); }

    // Sets the element, growing the array to hold the index first.
    void SetAtGrow(INT_PTR nIndex, ARG_TYPE newElement) {
        if (nIndex < 0) return;
        if (nIndex >= GetSize()) {
            TYPE copy(newElement);  // the argument may be one of our elements
            SetSize(nIndex + 1);
            m_data[nIndex] = std::move(copy);
            return;
        }
        m_data[nIndex] = newElement;
    }

    INT_PTR Add(ARG_TYPE newElement) {
        TYPE copy(newElement);  // the argument may be one of our elements
        Grow(GetSize() + 1);
        m_data.push_back(std::move(copy));
        return GetSize() - 1;
    }

    // Answers the index of the first element appended.
    INT_PTR Append(const CArray& src) {
        INT_PTR oldSize = GetSize();
        std::vector<TYPE> copy(src.m_data);  // src may be this array
        Grow(oldSize + static_cast<INT_PTR>(copy.size()));
        m_data.insert(m_data.end(), std::make_move_iterator(copy.begin()), std::make_move_iterator(copy.end()));
        return oldSize;
    }

    void Copy(const CArray& src) {
        if (this != &src) m_data = src.m_data;
    }

    // An index past the end grows the array up to it first.
    void InsertAt(INT_PTR nIndex, ARG_TYPE newElement, INT_PTR nCount = 1) {
        if (nIndex < 0 || nCount <= 0 || nIndex > INT_MAX - nCount) return;
        TYPE copy(newElement);  // the argument may be one of our elements
        if (nIndex >= GetSize()) {
            SetSize(nIndex + nCount);
            std::fill(m_data.begin() + nIndex, m_data.end(), copy);
            return;
        }
        Grow(GetSize() + nCount);
        m_data.insert(m_data.begin() + nIndex, static_cast<size_t>(nCount), copy);
    }

    // The count is cut at the end of the array.
    void RemoveAt(INT_PTR nIndex, INT_PTR nCount = 1) {
        if (!IsValid(nIndex) || nCount <= 0) return;
        nCount = std::min(nCount, GetSize() - nIndex);
        m_data.erase(m_data.begin() + nIndex, m_data.begin() + nIndex + nCount);
    }

private:
    bool IsValid(INT_PTR nIndex) const { return nIndex >= 0 && nIndex < GetSize(); }

    // Makes room for nSize elements, in steps rather than one at a time.
    void Grow(INT_PTR nSize) {
        INT_PTR capacity = static_cast<INT_PTR>(m_data.capacity());
        if (nSize <= capacity) return;
        INT_PTR step = m_nGrowBy > 0 ? m_nGrowBy : std::clamp<INT_PTR>(GetSize() / 8, 4, 1024);
        INT_PTR stepped = capacity <= INT_MAX - step ? capacity + step : INT_MAX;
        m_data.reserve(static_cast<size_t>(std::max(nSize, stepped)));
    }

    static const TYPE& DefaultElement() {
        static const TYPE element{};
        return element;
    }
    static TYPE& ScratchElement() {
        thread_local TYPE element{};
        element = TYPE{};
        return element;
    }

    std::vector<TYPE> m_data;
    INT_PTR m_nGrowBy = 0;
};

class CPtrArray : public CArray<void*, void*> {};
class CByteArray : public CArray<BYTE, BYTE> {};
class CWordArray : public CArray<WORD, WORD> {};
class CStringArray : public CArray<CString, const CString&> {};
