/* A library planted where no program should look for one: it ends the process that loads it
   with a code of its own before the program's main runs. */
#include <unistd.h>

enum { kPlantedLibraryLoaded = 97 };

__attribute__((constructor)) static void EndTheProcess(void) { _exit(kPlantedLibraryLoaded); }
