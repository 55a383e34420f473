/*
 * Counts inits against releases; the last release closes the object namespace.
 */
#pragma once
#include "ResultCodes.h"

WBRESULT InitSupportLibrary();
int ReleaseSupportLibrary();
int GetSupportLibraryCount();
