#pragma once
#include <windows.h>
#include "ResultCodes.h"

// Windows release as one number that reads as the version in hexadecimal.
int MapOsVersion(DWORD major, DWORD minor, DWORD platformId, BYTE productType);
int GetOsVersionCode();
bool IsNative64BitOs();
bool IsWow64Process32();
// Off (true) or back to what it was (false), for the calling thread: a pair,
// as the guards below use it; nested pairs keep the outermost state.
void SetWow64FsRedirection(bool disable);

// The calling thread's file-system redirection as the guards keep it. Off
// inside any CWow64RedirectionOff; back on inside a CWow64RedirectionOn
// nested in one, and off again after it. The switch functions are passed in,
// so that the bookkeeping is the same whatever the system provides.
struct Wow64Switch {
    BOOL(WINAPI* disable)(PVOID*) = nullptr;
    BOOL(WINAPI* revert)(PVOID) = nullptr;
};
struct Wow64ThreadState {
    int offDepth = 0;      // CWow64RedirectionOff scopes open
    int onDepth = 0;       // CWow64RedirectionOn scopes open inside them
    bool off = false;      // redirection is off now
    PVOID saved = nullptr; // what the system's disable call returned
};
void EnterRedirectionOff(Wow64ThreadState* state, const Wow64Switch& fns);
void LeaveRedirectionOff(Wow64ThreadState* state, const Wow64Switch& fns);
void EnterRedirectionOn(Wow64ThreadState* state, const Wow64Switch& fns);
void LeaveRedirectionOn(Wow64ThreadState* state, const Wow64Switch& fns);

// Turns redirection off for a scope on the calling thread (64-bit Windows only).
class CWow64RedirectionOff {
public:
    CWow64RedirectionOff() { SetWow64FsRedirection(true); }
    ~CWow64RedirectionOff() { SetWow64FsRedirection(false); }
    CWow64RedirectionOff(const CWow64RedirectionOff&) = delete;
    CWow64RedirectionOff& operator=(const CWow64RedirectionOff&) = delete;
};

// Turns redirection back on for a call that may load a DLL (COM, the shell,
// crypt32, the task scheduler, a process start): loading fails while it is
// off. Off again after; nothing to do outside a CWow64RedirectionOff.
class CWow64RedirectionOn {
public:
    CWow64RedirectionOn();
    ~CWow64RedirectionOn();
    CWow64RedirectionOn(const CWow64RedirectionOn&) = delete;
    CWow64RedirectionOn& operator=(const CWow64RedirectionOn&) = delete;
};

unsigned LanguageIndexFromLangId(LANGID langId);
WBRESULT GetSystemLanguageIndex(unsigned* out);
void CreateUuidString(char* buffer, size_t capacity);

// Coordinate sizes in bytes of the curve sets the certificate reader names.
enum CurveId { CURVE_SM2, CURVE_P192, CURVE_P224, CURVE_P256, CURVE_P384, CURVE_P521,
               CURVE_SECP192K1, CURVE_SECP224K1, CURVE_SECP256K1, CURVE_COUNT };
unsigned GetCurveCoordinateSize(CurveId curve);

// System DLLs other than the always-known ones are loaded from the system
// folder only, never from the setup's own (download) folder.
HMODULE GetSystemModule(const wchar_t* dllName);
FARPROC GetSystemProc(const wchar_t* dllName, const char* procName);
void HardenDllSearch();
// Full path of a program in the system folder (taskkill, regedit, ...).
bool GetSystemProgramPath(const wchar_t* exeName, wchar_t* out, size_t capacity);
bool IsRunningUnderWine();
// A number from the system's secure random source (for names in shared folders).
uint32_t SecureRandom32();
