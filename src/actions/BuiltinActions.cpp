#include "../script/ActionRegistry.h"

// The action element names the program carries out, in registration order.
// Each action family adds its classes here as it is built.
void RegisterBuiltinActions(CActionRegistry& /*registry*/) {}
