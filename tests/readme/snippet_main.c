/* Drives the README's C snippet: OpenFirstKey on the one virtual key attached, with the
 * device-authentication key given in KORVEX_README_AUTH (the settings' development value),
 * then with that key changed in one bit, which the key must refuse. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvex/skf.h>

ULONG OpenFirstKey(BYTE devAuthKey[16], DEVHANDLE* phDev);

int main(void) {
  const char* auth = getenv("KORVEX_README_AUTH");
  BYTE key[16];
  DEVHANDLE dev = NULL;
  ULONG rv;
  if (auth == NULL || strlen(auth) != 16) {
    fprintf(stderr, "KORVEX_README_AUTH must hold the 16-character device-authentication key\n");
    return 2;
  }
  memcpy(key, auth, 16);
  rv = OpenFirstKey(key, &dev);
  if (rv != SAR_OK) {
    printf("OpenFirstKey with the key's own device-authentication key: 0x%08lX\n", (unsigned long)rv);
    return 1;
  }
  SKF_DisConnectDev(dev);
  key[0] ^= 1;
  dev = NULL;
  rv = OpenFirstKey(key, &dev);
  if (rv == SAR_OK) {
    printf("OpenFirstKey accepted a wrong device-authentication key\n");
    return 1;
  }
  printf("OpenFirstKey: SAR_OK with the key's own device-authentication key, 0x%08lX with a wrong one\n",
         (unsigned long)rv);
  return 0;
}
