/* A program that uses the library and prints nothing of its own, for the tests of what the
 * library writes to a program's standard output and error:
 *   quiet_client SERIAL FILE   connect, draw 32 random bytes into FILE, disconnect
 * Exits 0 when every call succeeded, else the number of the step that failed. */
#include <stdio.h>
#include <string.h>

#include "korvex/skf.h"

int main(int argc, char **argv) {
  char names[1024];
  ULONG size = sizeof names;
  DEVHANDLE dev = NULL;
  BYTE random[32];
  FILE *out;
  if (argc != 3) return 10;
  if (SKF_EnumDev(TRUE, names, &size) != SAR_OK) return 1;
  if (SKF_ConnectDev(argv[1], &dev) != SAR_OK) return 2;
  if (SKF_GenRandom(dev, random, sizeof random) != SAR_OK) return 3;
  if (SKF_DisConnectDev(dev) != SAR_OK) return 4;
  out = fopen(argv[2], "wb");
  if (out == NULL || fwrite(random, 1, sizeof random, out) != sizeof random) return 5;
  return fclose(out) == 0 ? 0 : 5;
}
