#pragma once
#include <windows.h>
#include "../support/ResultCodes.h"

// Writes folder\subFolder\name(.lnk) pointing at target. The result is 0, the
// folder's creation failure, or the HRESULT of the COM step that failed (COM,
// the link object, a property, the save).
WBRESULT CreateShellLink(const wchar_t* folder, const wchar_t* subFolder, const wchar_t* name, const wchar_t* target,
                         const wchar_t* icon, int iconIndex, const wchar_t* arguments);

// The Trusted sites zone (2) of the current user. 0x80070050 when the site is
// already mapped; a zone that requires verified servers keeps that requirement.
WBRESULT SetTrustedZoneMapping(const wchar_t* site, bool remove);
WBRESULT AddTrustedSiteMapping(const wchar_t* site);
WBRESULT RemoveTrustedSiteMapping(const wchar_t* site);

// Where the security manager cannot map sites (E_NOTIMPL), the mapping is
// written where Windows keeps it: HKCU ...\Internet Settings\ZoneMap\Domains.
// Exposed for its tests; splits "scheme://host" into the domain key, the
// sub-key below it (may be empty) and the value name. False when the pattern
// has no form there (no scheme, an address, a single label).
bool SplitZoneMapPattern(const wchar_t* site, wchar_t* domain, wchar_t* subKey, wchar_t* scheme, size_t capacity);
WBRESULT SetZoneMapInRegistry(const wchar_t* site, DWORD zone, bool remove);

enum ScheduledTaskOp { TASK_OP_CREATE = 0, TASK_OP_DELETE = 1, TASK_OP_RUN = 2, TASK_OP_END = 3 };

// Task Scheduler 1.0: create (replacing a task of that name, daily from today
// at 00:01, repeating every interval minutes for 1440 minutes, only while the
// current user is logged on), delete (a missing task is success), run, end.
WBRESULT ManageScheduledTask(const wchar_t* name, const wchar_t* program, const wchar_t* parameters, int interval,
                             int operation, const wchar_t* comment);

const wchar_t kZoneMapDomainsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Domains";
