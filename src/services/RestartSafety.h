#pragma once
#include <windows.h>

// Work left for the next restart (MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT)
// is done by path, as SYSTEM, before anyone logs on. Whoever can replace a
// folder on that path (a junction in its place) chooses what SYSTEM then
// deletes or moves, so such work is left only below folders that nobody but
// Administrators, SYSTEM and TrustedInstaller can change.

// True when an ordinary user could rename, delete or re-permission a folder
// with this descriptor, or delete or replace its entries. Every SID but those
// three counts as ordinary, the process's own user included: an elevated
// administrator's unelevated programs run as that user.
bool DescriptorLetsOrdinaryUsersReplace(PSECURITY_DESCRIPTOR sd);

// True when every folder from the volume root down to the one holding `path`
// was read through its handle, is no link, and lets no ordinary user replace
// it. False for a volume that cannot show who may write (Wine keeps no
// descriptors: every folder there is owned by the process's own user).
bool RestartOperationIsSafeFor(const wchar_t* path);

// The same for a program taken from a folder by name: an ordinary user could
// also have added a file there (FILE_ADD_FILE) or written this one.
bool DescriptorLetsOrdinaryUsersPlant(PSECURITY_DESCRIPTOR sd);

// True when the folders down to the file's pass RestartOperationIsSafeFor,
// and neither the file's own folder nor the file lets an ordinary user put
// or change a program there. False wherever descriptors say nothing (Wine).
bool ProgramPlaceIsProtected(const wchar_t* file);
