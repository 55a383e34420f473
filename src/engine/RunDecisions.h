#pragma once
#include "SetupEngine.h"

// Whether a failed action ends the run: deleting an absent registry entry and
// trusted-site failures are tolerated, every other failure stops the run.
bool IsToleratedFailure(const CActionProgress& progress);
