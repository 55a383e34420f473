#include "TrustedSiteActions.h"
#include "../services/ShellServices.h"

WBRESULT CAddTrustedSiteAction::Run(CSetupContext*) {
    const WBRESULT r = AddTrustedSiteMapping(m_strUrl.Wide());
    return r == 0x80070050u ? WB_OK : r;  // already in the zone
}

WBRESULT CDelTrustedSiteAction::Run(CSetupContext*) { return RemoveTrustedSiteMapping(m_strUrl.Wide()); }
