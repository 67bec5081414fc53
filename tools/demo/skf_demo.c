/* libKorvexSKF demo: loads the library like any application, calls a few exports and shows
 * the codes they return and the trace lines this process wrote. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "korvex/skf.h"

static void Show(const char* call, ULONG rv) { printf("  %-44s -> 0x%08X\n", call, (unsigned)rv); }

int main(void) {
  printf("libKorvexSKF demo\n\nCalls:\n");
  ULONG size = 0;
  Show("SKF_EnumDev(TRUE, NULL, &size)", SKF_EnumDev(TRUE, NULL, &size));
  Show("SKF_WaitForDevEvent(NULL, NULL, NULL)", SKF_WaitForDevEvent(NULL, NULL, NULL));
  int notAHandle = 0;
  Show("SKF_CloseHandle(<an address never handed out>)", SKF_CloseHandle(&notAHandle));
  DEVHANDLE dev = NULL;
  Show("SKF_ConnectDev(NULL, &dev)", SKF_ConnectDev(NULL, &dev));

  /* The trace file of today beside this program, this process's lines only. */
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 0;
  exe[n] = 0;
  char* slash = strrchr(exe, '/');
  if (slash) slash[1] = 0;
  time_t now = time(NULL);
  struct tm tm;
  localtime_r(&now, &tm);
  char path[4200];
  snprintf(path, sizeof path, "%s_Log/diroziREV_%04d%02d%02d_0001.log", exe, tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday);
  FILE* f = fopen(path, "r");
  if (!f) {
    printf("\n(no trace file at %s)\n", path);
    return 0;
  }
  char me[32];
  snprintf(me, sizeof me, " %ld ", (long)getpid());
  printf("\nTrace lines of this process (%s):\n", path);
  char line[8192];
  while (fgets(line, sizeof line, f))
    if (strlen(line) > 23 && strncmp(line + 23, me, strlen(me)) == 0) printf("  %s", line);
  fclose(f);
  return 0;
}
