#include <windows.h>
/* A DLL that only carries a version resource, for the file-version tests. */
BOOL WINAPI DllMain(HINSTANCE h, DWORD reason, LPVOID reserved) { return TRUE; }
__declspec(dllexport) int VerDllMarker(void) { return 1; }
