// The management instrumentation's client interfaces: the locator, a
// namespace's services, enumerators and class objects. Method order is
// the platform's (slots count from the three of IUnknown).
#pragma once

#include "objbase.h"

// Lays out the interfaces through which a client reaches management data. Control runs from the
// locator, whose ConnectServer yields a namespace's services, to a query or enumeration call
// there, then to an enumerator that hands out class objects, whose properties are read as
// VARIANTs. Each interface pointer returned on the way is a reference the caller must release.
// Calls go through the vtable, so the order of the declarations is part of the binary contract.
typedef long CIMTYPE;

// Many values equal the VARTYPE of the same kind: 3 is VT_I4, 8 is VT_BSTR, 11 is VT_BOOL and
// 0x2000 is VT_ARRAY. The ones from 101 to 103 have no such twin. The CIM type is not a substitute
// for the VARIANT's own tag: the platform delivers a CIM_UINT32 as VT_I4 and 64-bit integers as
// text, so read vt to choose the union member.
enum tag_CIMTYPE_ENUMERATION {
    CIM_ILLEGAL = 0xFFF,
    CIM_EMPTY = 0,
    CIM_SINT8 = 16,
    CIM_UINT8 = 17,
    CIM_SINT16 = 2,
    CIM_UINT16 = 18,
    CIM_SINT32 = 3,
    CIM_UINT32 = 19,
    CIM_SINT64 = 20,
    CIM_UINT64 = 21,
    CIM_REAL32 = 4,
    CIM_REAL64 = 5,
    CIM_BOOLEAN = 11,
    CIM_STRING = 8,
    CIM_DATETIME = 101,
    CIM_REFERENCE = 102,
    CIM_CHAR16 = 103,
    CIM_OBJECT = 13,
    CIM_FLAG_ARRAY = 0x2000
};

#define WBEM_S_NO_ERROR ((HRESULT)0)
// This and the two codes after it are positive, so SUCCEEDED accepts them. A loop that tests for
// failure alone does not notice the end of the data or a timeout; compare with the exact code.
#define WBEM_S_FALSE ((HRESULT)1)
#define WBEM_S_TIMEDOUT ((HRESULT)0x40004)
#define WBEM_S_NO_MORE_DATA ((HRESULT)0x40005)
#define WBEM_E_FAILED ((HRESULT)0x80041001)
#define WBEM_E_NOT_FOUND ((HRESULT)0x80041002)
#define WBEM_E_ACCESS_DENIED ((HRESULT)0x80041003)
#define WBEM_E_TYPE_MISMATCH ((HRESULT)0x80041005)
#define WBEM_E_OUT_OF_MEMORY ((HRESULT)0x80041006)
#define WBEM_E_INVALID_PARAMETER ((HRESULT)0x80041008)
#define WBEM_E_NOT_SUPPORTED ((HRESULT)0x8004100C)
#define WBEM_E_INVALID_NAMESPACE ((HRESULT)0x8004100E)
#define WBEM_E_INVALID_CLASS ((HRESULT)0x80041010)
#define WBEM_E_INITIALIZATION_FAILURE ((HRESULT)0x80041014)
#define WBEM_E_INVALID_OPERATION ((HRESULT)0x80041016)
#define WBEM_E_INVALID_QUERY ((HRESULT)0x80041017)
#define WBEM_E_INVALID_QUERY_TYPE ((HRESULT)0x80041018)
#define WBEM_E_INVALID_OBJECT_PATH ((HRESULT)0x8004103A)
#define WBEM_E_QUOTA_VIOLATION ((HRESULT)0x8004106C)

// Becomes -1 when passed as the long timeout of the enumerator's Next or Skip.
#define WBEM_INFINITE 0xFFFFFFFF
#define WBEM_NO_WAIT 0

// Flags of the services' calls.
#define WBEM_FLAG_DEEP 0
#define WBEM_FLAG_SHALLOW 1
// With this flag a call returns before its work is done, so an error in a query may first show at
// the enumerator's Next rather than at ExecQuery.
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
// The enumerator lets go of objects once it has delivered them, which saves memory but rules out
// Reset.
#define WBEM_FLAG_FORWARD_ONLY 0x20
// Flags of a class object's property enumeration.
#define WBEM_FLAG_KEYS_ONLY 0x4
#define WBEM_FLAG_REFS_ONLY 0x8
// From here to WBEM_FLAG_NONSYSTEM_ONLY the values form one field, not separate bits: 0x30 for
// system properties equals 0x10 | 0x20. They also repeat the numbers of the services' flags above
// (0x10, 0x20), so the meaning depends on which call receives them.
#define WBEM_FLAG_LOCAL_ONLY 0x10
#define WBEM_FLAG_PROPAGATED_ONLY 0x20
#define WBEM_FLAG_SYSTEM_ONLY 0x30
#define WBEM_FLAG_NONSYSTEM_ONLY 0x40
// Where a property's value comes from.
#define WBEM_FLAVOR_ORIGIN_LOCAL 0
// Origin values are numbered apart from the enumeration flags: 0x40 means system here, while the
// same number as an enumeration flag excludes system properties.
#define WBEM_FLAVOR_ORIGIN_PROPAGATED 0x20
#define WBEM_FLAVOR_ORIGIN_SYSTEM 0x40

// These four are used here through pointers alone, so naming them is enough and no layout is
// needed.
struct IWbemQualifierSet;
struct IWbemContext;
struct IWbemCallResult;
struct IWbemObjectSink;

// One object stands for either a class definition or an instance. Slots count from IUnknown's
// three, so GetQualifierSet is slot 3, Get is 4 and Next is 9; inserting or moving a declaration
// would send callers that use the platform's layout to the wrong method. Names go in as plain wide
// text, while names that come out are BSTRs the caller frees.
struct IWbemClassObject : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet** ppQualSet) = 0;
    // The value is copied out, so the caller clears pVal with VariantClear. Null may be passed for
    // pType and plFlavor when they are not wanted.
    virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE* pType,
                                          long* plFlavor) = 0;
    // Changes this local object alone; the namespace sees the new value after PutInstance or
    // PutClass. Type matters when a class gains a property, and is 0 when an existing one is set.
    virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR wszName) = 0;
    // The array holds BSTRs, and SafeArrayDestroy on it frees the names as well.
    virtual HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR wszQualifierName, long lFlags, VARIANT* pQualifierVal,
                                               SAFEARRAY** pNames) = 0;
    // Starts or restarts the walk that Next continues and EndEnumeration closes. The position
    // lives in the object, so two walks over one object disturb each other; use Clone for a second
    // one.
    virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(long lEnumFlags) = 0;
    // Steps to the next property and answers WBEM_S_NO_MORE_DATA, a success code, after the last.
    // Free strName and clear pVal on every round, or each property leaks.
    virtual HRESULT STDMETHODCALLTYPE Next(long lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType,
                                           long* plFlavor) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR wszProperty, IWbemQualifierSet** ppQualSet) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** ppCopy) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObjectText(long lFlags, BSTR* pstrObjectText) = 0;
    virtual HRESULT STDMETHODCALLTYPE SpawnDerivedClass(long lFlags, IWbemClassObject** ppNewClass) = 0;
    virtual HRESULT STDMETHODCALLTYPE SpawnInstance(long lFlags, IWbemClassObject** ppNewInstance) = 0;
    virtual HRESULT STDMETHODCALLTYPE CompareTo(long lFlags, IWbemClassObject* pCompareTo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR wszName, BSTR* pstrClassName) = 0;
    // "No" is answered with WBEM_S_FALSE, so compare with WBEM_S_NO_ERROR instead of using
    // SUCCEEDED.
    virtual HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR strAncestor) = 0;
    // Works on a class definition. A method without input or output parameters gives a null
    // signature, so check before calling SpawnInstance on it.
    virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, long lFlags, IWbemClassObject** ppInSignature,
                                                IWbemClassObject** ppOutSignature) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR wszName, long lFlags, IWbemClassObject* pInSignature,
                                                IWbemClassObject* pOutSignature) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR wszName) = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(long lEnumFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE NextMethod(long lFlags, BSTR* pstrName, IWbemClassObject** ppInSignature,
                                                 IWbemClassObject** ppOutSignature) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndMethodEnumeration() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR wszMethod, IWbemQualifierSet** ppQualSet) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR wszMethodName, BSTR* pstrClassName) = 0;
};

// Position is kept per enumerator, and Next moves it by the number of objects delivered.
struct IEnumWbemClassObject : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    // May deliver fewer objects than uCount: asking for 10 with 3 left gives WBEM_S_FALSE and
    // *puReturned of 3. Those 3 still have to be used and released, so go by the count before the
    // code.
    virtual HRESULT STDMETHODCALLTYPE Next(long lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                           ULONG* puReturned) = 0;
    virtual HRESULT STDMETHODCALLTYPE NextAsync(ULONG uCount, IWbemObjectSink* pSink) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(long lTimeout, ULONG nCount) = 0;
};

// Most operations come in pairs, a call that gives its result back directly and an Async one that
// reports to a sink. Slots start at 3 with OpenNamespace, which puts ExecQuery at 20 and
// ExecMethod at 24. A const BSTR parameter is a constant pointer, not a pointer to constant text,
// and the argument should be a real BSTR because its length is read from the prefix.
struct IWbemServices : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR strNamespace, long lFlags, IWbemContext* pCtx,
                                                    IWbemServices** ppWorkingNamespace,
                                                    IWbemCallResult** ppResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* pSink) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryObjectSink(long lFlags, IWbemObjectSink** ppResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, long lFlags, IWbemContext* pCtx,
                                                IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR strObjectPath, long lFlags, IWbemContext* pCtx,
                                                     IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject* pObject, long lFlags, IWbemContext* pCtx,
                                               IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject* pObject, long lFlags, IWbemContext* pCtx,
                                                    IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR strClass, long lFlags, IWbemContext* pCtx,
                                                  IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR strClass, long lFlags, IWbemContext* pCtx,
                                                       IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR strSuperclass, long lFlags, IWbemContext* pCtx,
                                                      IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR strSuperclass, long lFlags,
                                                           IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) = 0;
    // Stores an object that was made with SpawnInstance or changed with Put; until then the edits
    // exist in the caller's copy.
    virtual HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* pInst, long lFlags, IWbemContext* pCtx,
                                                  IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* pInst, long lFlags, IWbemContext* pCtx,
                                                       IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR strObjectPath, long lFlags, IWbemContext* pCtx,
                                                     IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR strObjectPath, long lFlags, IWbemContext* pCtx,
                                                          IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR strFilter, long lFlags, IWbemContext* pCtx,
                                                         IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR strFilter, long lFlags, IWbemContext* pCtx,
                                                              IWbemObjectSink* pResponseHandler) = 0;
    // The language argument is "WQL". The enumerator in ppEnum belongs to the caller.
    virtual HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, long lFlags,
                                                IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, long lFlags,
                                                     IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) = 0;
    // Event queries have no natural end, so the platform wants both WBEM_FLAG_RETURN_IMMEDIATELY
    // and WBEM_FLAG_FORWARD_ONLY here, and the caller waits in the enumerator's Next.
    virtual HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery,
                                                            long lFlags, IWbemContext* pCtx,
                                                            IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery,
                                                                 long lFlags, IWbemContext* pCtx,
                                                                 IWbemObjectSink* pResponseHandler) = 0;
    // Input parameters travel as one object: take the class with GetObject, its input signature
    // with GetMethod, an instance of that with SpawnInstance, fill it with Put and pass it as
    // pInParams. Results come back as properties of ppOutParams.
    virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, long lFlags,
                                                 IWbemContext* pCtx, IWbemClassObject* pInParams,
                                                 IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, long lFlags,
                                                      IWbemContext* pCtx, IWbemClassObject* pInParams,
                                                      IWbemObjectSink* pResponseHandler) = 0;
};

// The entry point, created with CoCreateInstance from CLSID_WbemLocator. Null user and password
// mean the caller's own identity.
struct IWbemLocator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                                    const BSTR strPassword, const BSTR strLocale, long lSecurityFlags,
                                                    const BSTR strAuthority, IWbemContext* pCtx,
                                                    IWbemServices** ppNamespace) = 0;
};

WIN32_BEGIN_DECLS
WIN32_EXPORT extern const CLSID CLSID_WbemLocator;
WIN32_EXPORT extern const IID IID_IWbemLocator;
WIN32_EXPORT extern const IID IID_IWbemServices;
WIN32_EXPORT extern const IID IID_IEnumWbemClassObject;
WIN32_EXPORT extern const IID IID_IWbemClassObject;
WIN32_END_DECLS
