/* A stand-in DLL of the bed has no code of its own: its exports forward to
   winbed.dll (see its .def file). */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
