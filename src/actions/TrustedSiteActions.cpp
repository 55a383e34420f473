#include "TrustedSiteActions.h"
#include "../services/ShellServices.h"
#include "../services/ChangeJournal.h"

namespace {

// A mapping changed in a run that can be rolled back is recorded first; when
// nothing changed after all (already so, or refused), the record is voided.
template <typename Change>
WBRESULT JournaledMapping(const wchar_t* site, bool add, Change change) {
    IChangeJournal* journal = ChangeJournal();
    if (journal) {
        const WBRESULT r = journal->NoteZoneMapping(site, add);
        if (r != WB_OK) return r;
    }
    const WBRESULT r = change(site);
    if (journal && r != WB_OK) {
        const WBRESULT voided = journal->VoidLast();
        if (voided != WB_OK) return voided;
    }
    return r;
}

}  // namespace

WBRESULT CAddTrustedSiteAction::Run(CSetupContext*) {
    const WBRESULT r = JournaledMapping(m_strUrl.Wide(), true, AddTrustedSiteMapping);
    return r == 0x80070050u ? WB_OK : r;  // already in the zone
}

WBRESULT CDelTrustedSiteAction::Run(CSetupContext*) {
    return JournaledMapping(m_strUrl.Wide(), false, RemoveTrustedSiteMapping);
}
