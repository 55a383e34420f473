#pragma once
#include "SetupEngine.h"

// Whether a failed action ends the run: deleting an absent registry entry and
// trusted-site failures are tolerated, every other failure stops the run.
bool IsToleratedFailure(const CActionProgress& progress);

// The progress bar's position for a report: 100 from the moment the
// second-to-last action has run, else the share of actions done.
uint32_t ProgressPosition(uint32_t index, uint32_t total);
