// A module loaded at run time by the run-time class tests.
#include "mfc_object.h"

class CModuleGadget : public CObject {
    DECLARE_DYNCREATE(CModuleGadget)
};

IMPLEMENT_DYNCREATE(CModuleGadget, CObject)
