/* A program built against the installed library, as a user's would be: it lists the attached
 * keys (none is fine) and reads the header's names. */
#include <stdio.h>

#include <korvex/skf.h>

int main(void) {
  char names[4096];
  ULONG size = sizeof names;
  const ULONG rv = SKF_EnumDev(TRUE, names, &size);
  if (rv != SAR_OK) {
    printf("SKF_EnumDev failed: %08lX\n", (unsigned long)rv);
    return 1;
  }
  printf("consumer: SKF_EnumDev listed %lu bytes of names\n", (unsigned long)size);
  return 0;
}
