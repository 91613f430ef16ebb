/* A binary that calls one function of libqxplatform, CALLED, for the check of the dependency
 * that the symbols file gives it. It is linked, never run: the declaration need not match. */
void CALLED(void);

int main(void) {
  CALLED();
  return 0;
}
