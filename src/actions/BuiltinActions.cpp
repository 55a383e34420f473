/*
 * Ties the element names of a setup script to the classes that carry them out.
 * RegisterBuiltinActions gives the registry a name and a factory function for each action, and the
 * factory builds the action from a script node. Registering creates no action; that waits until a
 * factory is called.
 */
#include "CertificateActions.h"
#include "FileActions.h"
#include "ProcessActions.h"
#include "RegistryActions.h"
#include "ShortcutAction.h"
#include "TaskSchedulerAction.h"
#include "TrustedSiteActions.h"
#include "../script/ActionRegistry.h"
#include <new>

namespace {

// Gives each action class a function of the same signature, so all fit Register.
template <typename Action>
CSetupAction* Create(CScriptNode* node) {
    // A failed allocation yields null instead of an exception.
    return new (std::nothrow) Action(node);
}

}  // namespace

// The action element names the program carries out, in registration order.
void RegisterBuiltinActions(CActionRegistry& registry) {
    registry.Register("File", Create<CFileAction>);
    registry.Register("DelFile", Create<CDelFileAction>);
    registry.Register("DelDir", Create<CDelDirAction>);
    registry.Register("AddRegister", Create<CAddRegisterAction>);
    registry.Register("RunRegFile", Create<CRunRegFileAction>);
    registry.Register("DelRegister", Create<CDelRegisterAction>);
    registry.Register("KillProcess", Create<CKillProcessAction>);
    registry.Register("StartProcess", Create<CStartProcessAction>);
    registry.Register("CreateShortcut", Create<CCreateShortcutAction>);
    registry.Register("AddTrustedSite", Create<CAddTrustedSiteAction>);
    registry.Register("DelTrustedSite", Create<CDelTrustedSiteAction>);
    registry.Register("SetAppTaskScheduler", Create<CSetAppTaskSchedulerAction>);
    registry.Register("RegCertFile", Create<CRegCertFileAction>);
    registry.Register("UnRegCert", Create<CUnRegCertAction>);
}
