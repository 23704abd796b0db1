/*
 * Checks the run-time class records behind CObject: their fields, the walk along base classes, and
 * creation by record or by name. A small family of classes covers the cases of a record without a
 * factory, a record with one, a constructor that throws and no record at all. The last test loads
 * a module to see its class become findable by name and disappear again on unloading.
 */
#include "mfc_object.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

// Has a record but no factory, so it can be found by name and tested with IsKindOf but not
// created.
class CDevice : public CObject {
    DECLARE_DYNAMIC(CDevice)
};

class CDrive : public CDevice {
    DECLARE_DYNCREATE(CDrive)
public:
    int m_nUnit = 7;
};

class CNtDrive : public CDrive {
    DECLARE_DYNCREATE(CNtDrive)
protected:
    CNtDrive() = default;  // creatable through the factory only
};

// Declares nothing: it answers the run-time class of its base.
class CWmiDrive : public CNtDrive {};

// Its constructor always throws, which lets a test see what the factory makes of a failed
// construction.
class CFaulty : public CObject {
    DECLARE_DYNCREATE(CFaulty)
public:
    CFaulty() { throw std::runtime_error("no resources"); }
};

// Declares no record, so its objects answer with that of CObject.
class CPlain : public CObject {};

}  // namespace

// Each line names the direct base, and that link is what IsKindOf follows: CNtDrive to CDrive to
// CDevice to CObject. A wrong base here would break the chain for every class below it.
IMPLEMENT_DYNAMIC(CDevice, CObject)
IMPLEMENT_DYNCREATE(CDrive, CDevice)
IMPLEMENT_DYNCREATE(CNtDrive, CDrive)
IMPLEMENT_DYNCREATE(CFaulty, CObject)

TEST(RuntimeClass, RecordsNameSizeAndBase) {
    const CRuntimeClass* c = RUNTIME_CLASS(CNtDrive);
    EXPECT_STREQ("CNtDrive", c->m_lpszClassName);
    EXPECT_EQ(static_cast<int>(sizeof(CNtDrive)), c->m_nObjectSize);
    EXPECT_EQ(RUNTIME_CLASS(CDrive), c->m_pBaseClass);
    EXPECT_EQ(RUNTIME_CLASS(CObject), RUNTIME_CLASS(CDevice)->m_pBaseClass);
    EXPECT_EQ(nullptr, RUNTIME_CLASS(CObject)->m_pBaseClass);
    EXPECT_STREQ("CObject", RUNTIME_CLASS(CObject)->m_lpszClassName);
}

TEST(RuntimeClass, IsKindOfFollowsTheWholeChain) {
    CDrive drive;
    // The protected constructor rules out a local object like the ones beside it, so this one
    // comes from the factory and is owned by the pointer.
    std::unique_ptr<CObject> nt(RUNTIME_CLASS(CNtDrive)->CreateObject());
    ASSERT_NE(nullptr, nt);
    CPlain plain;

    struct Row {
        const char* name;
        const CObject* object;
        const CRuntimeClass* cls;
        BOOL expected;
    } rows[] = {
        {"drive is a drive", &drive, RUNTIME_CLASS(CDrive), TRUE},
        {"drive is a device", &drive, RUNTIME_CLASS(CDevice), TRUE},
        {"drive is an object", &drive, RUNTIME_CLASS(CObject), TRUE},
        {"drive is not an NT drive", &drive, RUNTIME_CLASS(CNtDrive), FALSE},
        {"NT drive is a device", nt.get(), RUNTIME_CLASS(CDevice), TRUE},
        {"NT drive is not unrelated", nt.get(), RUNTIME_CLASS(CFaulty), FALSE},
        {"undeclared class is only an object", &plain, RUNTIME_CLASS(CObject), TRUE},
        {"undeclared class is no device", &plain, RUNTIME_CLASS(CDevice), FALSE},
        {"NULL class", &drive, nullptr, FALSE},
    };
    // The trace adds the row's name to a failure, since the expectation's line is the same for all
    // rows.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, row.object->IsKindOf(row.cls));
    }
}

TEST(RuntimeClass, UndeclaredSubclassAnswersItsBasesClass) {
    CWmiDrive wmi;
    EXPECT_EQ(RUNTIME_CLASS(CNtDrive), wmi.GetRuntimeClass());
    EXPECT_TRUE(wmi.IsKindOf(RUNTIME_CLASS(CDrive)));
}

TEST(RuntimeClass, CreateObjectByName) {
    std::unique_ptr<CObject> drive(CRuntimeClass::CreateObject("CDrive"));
    ASSERT_NE(nullptr, drive);
    EXPECT_EQ(RUNTIME_CLASS(CDrive), drive->GetRuntimeClass());
    // The value 7 comes from the member initializer, so it shows that the constructor ran and the
    // memory was not merely allocated.
    EXPECT_EQ(7, static_cast<CDrive*>(drive.get())->m_nUnit);

    EXPECT_EQ(RUNTIME_CLASS(CNtDrive), CRuntimeClass::FromName("CNtDrive"));
    EXPECT_EQ(RUNTIME_CLASS(CObject), CRuntimeClass::FromName("CObject"));

    // Names that exist but cannot be created, and names that do not exist.
    for (const char* name : {"CDevice", "CObject", "cdrive", "CDrive ", "", "CUnknown"}) {
        // The near misses differ from CDrive only in case or by a trailing space, so a lookup that
        // folds case or trims would fail here.
        SCOPED_TRACE(name);
        EXPECT_EQ(nullptr, CRuntimeClass::CreateObject(name));
    }
    EXPECT_EQ(nullptr, CRuntimeClass::FromName("cdrive")) << "names are compared exactly";
    EXPECT_EQ(nullptr, CRuntimeClass::FromName(nullptr));
    EXPECT_EQ(nullptr, CRuntimeClass::CreateObject(static_cast<LPCSTR>(nullptr)));
}

TEST(RuntimeClass, FailingConstructorGivesNoObject) {
    // The exception must not leave the factory; creation by record and by name both answer null
    // instead.
    EXPECT_EQ(nullptr, RUNTIME_CLASS(CFaulty)->CreateObject());
    EXPECT_EQ(nullptr, CRuntimeClass::CreateObject("CFaulty"));
}

// A class from another module is found by name while that module is loaded,
// shares our CObject class record, and is gone once the module is unloaded.
TEST(RuntimeClass, ClassesOfALoadedModule) {
    // Looked up before loading, so that the later find can only come from the module.
    ASSERT_EQ(nullptr, CRuntimeClass::FromName("CModuleGadget"));
    void* module = dlopen(MFC_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();

    CRuntimeClass* gadgetClass = CRuntimeClass::FromName("CModuleGadget");
    ASSERT_NE(nullptr, gadgetClass);
    EXPECT_EQ(RUNTIME_CLASS(CObject), gadgetClass->m_pBaseClass);
    CObject* gadget = CRuntimeClass::CreateObject("CModuleGadget");
    ASSERT_NE(nullptr, gadget);
    EXPECT_TRUE(gadget->IsKindOf(RUNTIME_CLASS(CObject)));
    EXPECT_FALSE(gadget->IsKindOf(RUNTIME_CLASS(CDevice)));
    // This has to come before dlclose, because the gadget's destructor is code inside the module.
    delete gadget;

    ASSERT_EQ(0, dlclose(module));
    EXPECT_EQ(nullptr, CRuntimeClass::FromName("CModuleGadget"));
    // Unloading must take out only the module's own record and leave the others findable.
    EXPECT_EQ(RUNTIME_CLASS(CDrive), CRuntimeClass::FromName("CDrive"));
}
