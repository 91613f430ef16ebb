/* A library planted where no program should look for one: loaded, it ends the process with a
   code of its own before anything of it could be called. */
enum { kPlantedLibraryLoaded = 97 };

#ifdef _WIN32
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) ExitProcess(kPlantedLibraryLoaded);
  return TRUE;
}

/* As version.dll: the functions a program that imports it at load takes from it. */
__declspec(dllexport) DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR name, LPDWORD handle) {
  (void)name;
  (void)handle;
  return 0;
}
__declspec(dllexport) BOOL WINAPI
    GetFileVersionInfoW(LPCWSTR name, DWORD handle, DWORD size, LPVOID data) {
  (void)name;
  (void)handle;
  (void)size;
  (void)data;
  return FALSE;
}
__declspec(dllexport) BOOL WINAPI
    VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* found, PUINT length) {
  (void)block;
  (void)subBlock;
  (void)found;
  (void)length;
  return FALSE;
}
#else
#include <unistd.h>

__attribute__((constructor)) static void EndTheProcess(void) { _exit(kPlantedLibraryLoaded); }
#endif
