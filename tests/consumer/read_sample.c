/* A host built outside this project against its installed package. It loads the plug-in by the
 * path the package gives (QXGIF_PLUGIN), reads a GIF and writes the packed bitmap it receives,
 * byte for byte, to a file; when the read fails, it says the result and the code the plug-in
 * left.
 *
 *   read_sample IN.gif OUT.dib */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "qxgif.h"

#if QXGIF_VERSION_MAJOR != 1
#error "built against another major version of the header"
#endif

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: read_sample IN.gif OUT.dib\n");
    return 2;
  }
  /* The test's file names are ASCII, which widens unit for unit. */
  WCHAR path[4096];
  const size_t length = strlen(argv[1]);
  if (length >= sizeof path / sizeof path[0]) return 2;
  for (size_t at = 0; at <= length; ++at) path[at] = (WCHAR)(unsigned char)argv[1][at];

  void* module = dlopen(QXGIF_PLUGIN, RTLD_NOW);
  if (module == NULL) {
    fprintf(stderr, "read_sample: %s\n", dlerror());
    return 1;
  }
  /* ISO C turns dlsym's object pointer into a function pointer only by way of an integer. */
  qxReadImageW_fn read = (qxReadImageW_fn)(uintptr_t)dlsym(module, "qxReadImageW");
  HGLOBAL dib = NULL;
  int32_t resolutionX = 0;
  int32_t resolutionY = 0;
  if (read == NULL) {
    fprintf(stderr, "read_sample: the plug-in has no qxReadImageW\n");
    return 1;
  }
  const HRESULT result = read(path, &dib, &resolutionX, &resolutionY);
  if (result != S_OK) {
    /* The thread's last-error value says why, with Windows' numbers. */
    const DWORD why = GetLastError();
    fprintf(stderr, "read_sample: %s: the read failed with 0x%08lx (error %lu%s)\n", argv[1],
            (unsigned long)(uint32_t)result, (unsigned long)why,
            why == ERROR_FILE_NOT_FOUND ? ", ERROR_FILE_NOT_FOUND" : "");
    return 1;
  }
  /* The block belongs to the host and outlives the module. */
  dlclose(module);

  const void* bytes = GlobalLock(dib);
  FILE* output = fopen(argv[2], "wb");
  const int written = bytes != NULL && output != NULL &&
                      fwrite(bytes, 1, GlobalSize(dib), output) == GlobalSize(dib);
  if (output != NULL && fclose(output) != 0) return 1;
  GlobalUnlock(dib);
  GlobalFree(dib);
  return written ? 0 : 1;
}
