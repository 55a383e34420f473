#include "FileActions.h"
#include "RegistryActions.h"
#include "../script/ActionRegistry.h"
#include <new>

namespace {

template <typename Action>
CSetupAction* Create(CScriptNode* node) {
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
}
